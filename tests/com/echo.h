// The local test server's class, Echo: shared by the server program and the tests.
#pragma once

#include "com/automation.h"
#include "com/connection.h"
#include "com/dispatch.h"

namespace comtest {

using namespace com;

inline constexpr CLSID CLSID_Echo = MakeGuid("0B7A3C51-2E4D-4F60-8A19-3C5D7E9F1A20");
inline constexpr IID DIID_EchoEvents = MakeGuid("0B7A3C51-2E4D-4F60-8A19-3C5D7E9F1A22");
inline constexpr DISPID kClickId = 1;  // Click(ctrl, cancelDefault)

struct IEcho : IDispatch {
    static constexpr IID kIid = MakeGuid("0B7A3C51-2E4D-4F60-8A19-3C5D7E9F1A21");
    using Base = IDispatch;
    virtual HRESULT Echo(VARIANT value, VARIANT* result) = 0;
    virtual HRESULT Bump(LONG* value) = 0;                      // in/out: +1
    virtual HRESULT Swap(VARIANT* first, VARIANT* second) = 0;  // in/out
    virtual HRESULT Fail(BSTR description) = 0;                 // reports an error
    virtual HRESULT Keep(IDispatch* object) = 0;
    virtual HRESULT get_Kept(IDispatch** object) = 0;
    virtual HRESULT get_Items(IUnknown** items) = 0;         // an IEnumVARIANT of three texts
    virtual HRESULT FireClick(VARIANT_BOOL* cancelled) = 0;  // Click to every sink
    virtual HRESULT get_LiveObjects(LONG* count) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_Pid(LONG* pid) = 0;
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT get_HeldBackPeers(LONG* count) = 0;  // CoHeldBackPeers of the server
    // Signals the named event `started`, then runs no other call until the server holds a
    // peer back (at most 30 s): an apartment busy with a long call.
    virtual HRESULT BusyUntilHeldBack(BSTR started, VARIANT_BOOL* seen) = 0;
    // Registers this object as the running Echo of the platform root (GetActiveObject), so
    // that another client process can reach it.
    virtual HRESULT Publish() = 0;

  protected:
    ~IEcho() = default;
};

inline const DispatchTable<IEcho>& EchoTable() {
    static const auto table =
        DispatchTable<IEcho>()
            .Add("Echo", 1, MemberKind::kMethod, &IEcho::Echo, {{"value"}})
            .Add("Bump", 2, MemberKind::kMethod, &IEcho::Bump, {{"value", ParamDir::kInOut}})
            .Add("Swap", 3, MemberKind::kMethod, &IEcho::Swap,
                 {{"first", ParamDir::kInOut}, {"second", ParamDir::kInOut}})
            .Add("Fail", 4, MemberKind::kMethod, &IEcho::Fail, {{"description"}})
            .Add("Keep", 5, MemberKind::kMethod, &IEcho::Keep, {{"object"}})
            .Add("Kept", 6, MemberKind::kGet, &IEcho::get_Kept)
            .Add("Items", 7, MemberKind::kGet, &IEcho::get_Items)
            .Add("FireClick", 8, MemberKind::kMethod, &IEcho::FireClick)
            .Add("LiveObjects", 9, MemberKind::kGet, &IEcho::get_LiveObjects)
            .Add("Name", 10, MemberKind::kGet, &IEcho::get_Name)
            .Add("Name", 10, MemberKind::kPut, &IEcho::put_Name, {{"value"}})
            .Add("Pid", 11, MemberKind::kGet, &IEcho::get_Pid)
            .Add("Add", 12, MemberKind::kMethod, &IEcho::Add, {{"a"}, {"b"}})
            .Add("HeldBackPeers", 13, MemberKind::kGet, &IEcho::get_HeldBackPeers)
            .Add("BusyUntilHeldBack", 14, MemberKind::kMethod, &IEcho::BusyUntilHeldBack,
                 {{"started"}})
            .Add("Publish", 15, MemberKind::kMethod, &IEcho::Publish);
    return table;
}

}  // namespace comtest
