// An automation object whose members are functions: what desk serves to other processes
// (Application, Explorer, folders) is built from these, so each class is a short list of
// named getters, setters and methods. Members are found by name without regard to case;
// events go to the sinks advised on the object's connection points. Every failure reaches
// the caller with a description through the error-information interface (the member's own,
// given with Fail, or one made from the result), and a call with more or fewer arguments
// than the member takes is refused (DISP_E_BADPARAMCOUNT).
//
// Created, called and released on desk's user-interface thread (its single-threaded
// apartment): calls of other processes are queued into it and run when the event loop pumps.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "com/automation.h"
#include "com/connection.h"
#include "com/variant.h"

namespace desk {

// A call's arguments, first argument first, by-reference ones already read through; an
// optional argument left out is VT_ERROR / DISP_E_PARAMNOTFOUND.
using Arguments = std::vector<com::Variant>;
using MemberFunction = std::function<com::HRESULT(Arguments& args, com::VARIANT* result)>;

// How many arguments a member takes, optional ones included (a put counts its value).
struct Arity {
    int least = 0;
    int most = 0;
};

class DispatchObject final
    : public com::ComObject<DispatchObject, com::IDispatch, com::IConnectionPointContainer> {
  public:
    // `eventSources`: the event interfaces whose sinks may be advised.
    explicit DispatchObject(std::vector<com::IID> eventSources = {});

    // A property read (also callable as a method, as script hosts do for Item(1)); without
    // an arity it takes no arguments.
    DispatchObject& Get(const char* name, MemberFunction get) {
        return Get(name, {0, 0}, std::move(get));
    }
    DispatchObject& Get(const char* name, Arity arity, MemberFunction get);
    // A property write: the new value is the last argument (without an arity, the only one).
    DispatchObject& Put(const char* name, MemberFunction put) {
        return Put(name, {1, 1}, std::move(put));
    }
    DispatchObject& Put(const char* name, Arity arity, MemberFunction put);
    DispatchObject& Method(const char* name, MemberFunction method) {
        return Method(name, {0, 0}, std::move(method));
    }
    DispatchObject& Method(const char* name, Arity arity, MemberFunction method);

    // Calls member `id` of every sink of `source` with `args` (first argument first; a
    // by-reference argument lets the sink write back). Stops at the first failure; a sink
    // of another process that does not answer in time is dropped (ConnectionPoints::Fire).
    com::HRESULT Fire(const com::IID& source, com::DISPID id, std::vector<com::VARIANT> args);

    com::HRESULT GetTypeInfoCount(com::UINT* count) override;
    com::HRESULT GetTypeInfo(com::UINT, com::LCID, com::ITypeInfo**) override { return com::E_NOTIMPL; }
    com::HRESULT GetIDsOfNames(com::REFIID, com::LPCOLESTR* names, com::UINT count, com::LCID,
                               com::DISPID* ids) override;
    com::HRESULT Invoke(com::DISPID id, com::REFIID, com::LCID, com::WORD flags,
                        com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* exception,
                        com::UINT* argumentError) override;
    com::HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
    com::HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override;

  private:
    struct Member {
        std::string name;
        com::DISPID id;
        com::WORD flags;
        MemberFunction call;
        Arity arity;
    };
    DispatchObject& Add(const char* name, com::WORD flags, MemberFunction call, Arity arity);
    const Member* Find(com::DISPID id, com::WORD flags) const;

    std::vector<Member> members_;
    com::ConnectionPoints points_;
};

// Sets `description` as the calling thread's error information and returns `hr`: a member
// function's failure in words.
com::HRESULT Fail(com::HRESULT hr, const QString& description);

// Argument and result helpers for member functions.
bool IsMissing(const Arguments& args, size_t index);
QString TextArgument(const Arguments& args, size_t index);
com::LONG LongArgument(const Arguments& args, size_t index, com::LONG fallback = 0);
bool BoolArgument(const Arguments& args, size_t index, bool fallback = false);
com::HRESULT ReturnText(const QString& text, com::VARIANT* result);
com::HRESULT ReturnLong(com::LONG value, com::VARIANT* result);
com::HRESULT ReturnBool(bool value, com::VARIANT* result);
com::HRESULT ReturnObject(com::IDispatch* object, com::VARIANT* result);
// Entry identifiers travel as upper-case hexadecimal text, as Outlook's EntryID does.
QString HexText(const QByteArray& bytes);
QByteArray FromHexText(const QString& text);

}  // namespace desk
