// A stand-in for desk's object model, for the form tests: Outlook.Application with Session,
// NameSpace.GetItemFromID and items whose Display "opens an editor" (remembered), Close
// (ends it, firing Close) and the ItemEvents source. Members a test drives the editors with:
// Application.Editors (how many are open), EditorEntryID (the first one's), SaveEditors
// (fires Write on each), CloseEditors (fires Close on each, as a user closing them) and Pid.
//
//   fake_desk -RegServer      registers Outlook.Application in the current platform root
//   fake_desk -Embedding      serves until its clients have let go of every object
//
// Everything runs on the main thread (its single-threaded apartment).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "com/registrar.h"
#include "com/remote.h"
#include "win/guid.h"

namespace {

using namespace com;

// kApplicationClass is the class ID Register and Serve use; kItemEvents is the one connection
// point each Item offers; kWrite and kClose are the DISPIDs Fire invokes on each sink.
constexpr CLSID kApplicationClass = MakeGuid("0006F03A-0000-0000-C000-000000000046");
constexpr IID kItemEvents = MakeGuid("0006303A-0000-0000-C000-000000000046");
constexpr DISPID kWrite = 0xF002;
constexpr DISPID kClose = 0xF004;

// A custom dual interface with its own IID; the protected destructor allows no delete through the
// interface, so objects end through reference counting.
struct IFakeItem : IDispatch {
    static constexpr IID kIid = MakeGuid("3E1B8D27-5A4C-4F9E-8B21-6D7C0A9E4F31");
    using Base = IDispatch;
    virtual HRESULT get_EntryID(BSTR* text) = 0;
    virtual HRESULT Display(VARIANT modal) = 0;
    virtual HRESULT Close(LONG mode) = 0;

  protected:
    ~IFakeItem() = default;
};

// Built once as a function-local static and shared by every Item; DISPIDs 1 to 3 name EntryID,
// Display and Close for IDispatch callers.
const DispatchTable<IFakeItem>& ItemTable() {
    static const auto table =
        DispatchTable<IFakeItem>()
            .Add("EntryID", 1, MemberKind::kGet, &IFakeItem::get_EntryID)
            .Add("Display", 2, MemberKind::kMethod, &IFakeItem::Display, {{"Modal", ParamDir::kIn, true}})
            .Add("Close", 3, MemberKind::kMethod, &IFakeItem::Close, {{"SaveMode"}});
    return table;
}

class Item;
// Holds a reference to each displayed item, so an open editor stays alive even after the client
// releases the item; no lock, since all calls run on the main thread.
std::vector<ComPtr<Item>> g_editors;  // items shown in an "editor" (main thread only)

class Item final : public ComObject<Item, DispatchImpl<IFakeItem, &ItemTable>,
                                   IConnectionPointContainer> {
  public:
    explicit Item(Bstr entry) : entry_(std::move(entry)) {}

    HRESULT get_EntryID(BSTR* text) override {
        *text = entry_.Copy();
        return S_OK;
    }
    // Adds this object only once, so a second Display of it changes nothing; GetItemFromID makes a
    // new Item on each call, so two lookups of one EntryID can give two editors.
    HRESULT Display(VARIANT) override {
        for (const auto& shown : g_editors)
            if (shown.Get() == this) return S_OK;
        g_editors.emplace_back(this);
        return S_OK;
    }
    // Fires Close before leaving the list, so sinks still see the item counted in Editors; Display
    // lets the item appear at most once, so the loop stops at the first match.
    HRESULT Close(LONG) override {
        Fire(kClose);
        for (auto it = g_editors.begin(); it != g_editors.end(); ++it) {
            if (it->Get() != this) continue;
            g_editors.erase(it);
            break;
        }
        return S_OK;
    }
    // Invokes id on each advised sink that answers IDispatch, passing one by-reference
    // VARIANT_BOOL that starts false for each sink; what a sink writes to it is not read back.
    void Fire(DISPID id) {
        for (const auto& sink : points_.Sinks(kItemEvents)) {
            VARIANT_BOOL cancel = VARIANT_FALSE;
            VARIANT argument{};
            argument.vt = VT_BYREF | VT_BOOL;
            argument.pboolVal = &cancel;
            // One positional argument and no named ones.
            DISPPARAMS params{&argument, nullptr, 1, 0};
            if (auto target = QueryTo<IDispatch>(sink.Get()))
                target->Invoke(id, IID{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        }
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return points_.EnumConnectionPoints(points);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        return points_.FindConnectionPoint(iid, point);
    }

  private:
    Bstr entry_;
    // Offers only the item-events connection point.
    ConnectionPoints points_{this, {kItemEvents}};
};

struct IFakeNameSpace : IDispatch {
    static constexpr IID kIid = MakeGuid("3E1B8D27-5A4C-4F9E-8B21-6D7C0A9E4F32");
    using Base = IDispatch;
    virtual HRESULT GetItemFromID(BSTR entry, VARIANT store, IDispatch** item) = 0;

  protected:
    ~IFakeNameSpace() = default;
};

const DispatchTable<IFakeNameSpace>& NameSpaceTable() {
    static const auto table = DispatchTable<IFakeNameSpace>().Add(
        "GetItemFromID", 1, MemberKind::kMethod, &IFakeNameSpace::GetItemFromID,
        {{"EntryIDItem"}, {"EntryIDStore", ParamDir::kIn, true}});
    return table;
}

class NameSpace final : public ComObject<NameSpace, DispatchImpl<IFakeNameSpace, &NameSpaceTable>> {
  public:
    // An empty EntryID fails with E_INVALIDARG; the store argument is not used.
    HRESULT GetItemFromID(BSTR entry, VARIANT, IDispatch** item) override {
        if (SysStringLen(entry) == 0) return E_INVALIDARG;
        *item = MakeObject<Item>(Bstr(BstrView(entry))).Detach();
        return S_OK;
    }
};

struct IFakeApplication : IDispatch {
    static constexpr IID kIid = MakeGuid("3E1B8D27-5A4C-4F9E-8B21-6D7C0A9E4F33");
    using Base = IDispatch;
    virtual HRESULT get_Session(IDispatch** session) = 0;
    virtual HRESULT get_Editors(LONG* count) = 0;
    virtual HRESULT get_EditorEntryID(BSTR* text) = 0;
    virtual HRESULT SaveEditors() = 0;
    virtual HRESULT CloseEditors() = 0;
    virtual HRESULT get_Pid(LONG* pid) = 0;

  protected:
    ~IFakeApplication() = default;
};

const DispatchTable<IFakeApplication>& ApplicationTable() {
    static const auto table =
        DispatchTable<IFakeApplication>()
            .Add("Session", 1, MemberKind::kGet, &IFakeApplication::get_Session)
            .Add("Editors", 2, MemberKind::kGet, &IFakeApplication::get_Editors)
            .Add("EditorEntryID", 3, MemberKind::kGet, &IFakeApplication::get_EditorEntryID)
            .Add("SaveEditors", 4, MemberKind::kMethod, &IFakeApplication::SaveEditors)
            .Add("CloseEditors", 5, MemberKind::kMethod, &IFakeApplication::CloseEditors)
            .Add("Pid", 6, MemberKind::kGet, &IFakeApplication::get_Pid);
    return table;
}

class Application final
    : public ComObject<Application, DispatchImpl<IFakeApplication, &ApplicationTable>> {
  public:
    // Each call returns a new NameSpace.
    HRESULT get_Session(IDispatch** session) override {
        *session = MakeObject<NameSpace>().Detach();
        return S_OK;
    }
    HRESULT get_Editors(LONG* count) override {
        *count = static_cast<LONG>(g_editors.size());
        return S_OK;
    }
    // E_FAIL when no editor is open; otherwise the EntryID of the oldest one still open.
    HRESULT get_EditorEntryID(BSTR* text) override {
        if (g_editors.empty()) return E_FAIL;
        return g_editors.front()->get_EntryID(text);
    }
    // Iterates a copy because a sink handling Write can call Display or Close and change
    // g_editors; the copy also keeps each item alive until its turn.
    HRESULT SaveEditors() override {
        for (auto editor : std::vector<ComPtr<Item>>(g_editors))
            editor->Fire(kWrite);
        return S_OK;
    }
    // Returns this server process's ID.
    HRESULT get_Pid(LONG* pid) override {
        *pid = static_cast<LONG>(getpid());
        return S_OK;
    }
    // Close removes each item from g_editors, so the loop walks a copy taken before the first
    // removal.
    HRESULT CloseEditors() override {
        for (auto editor : std::vector<ComPtr<Item>>(g_editors))
            editor->Close(1);
        return S_OK;
    }
};

// Creates a new Application for each request; aggregation is refused, and the lifetime of the
// server is left to CoServeClassUntilReleased, so LockServer does nothing.
class Factory final : public ComObject<Factory, IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return MakeObject<Application>()->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

int Register() {
    // The path of this executable is found from the address of one of its own functions.
    const std::string program = ModulePath(reinterpret_cast<const void*>(&Register));
    return FAILED(RegisterLocalServer("Outlook.Application", kApplicationClass, "Outlook Application", program, true)) ? 1 : 0;
}

int Serve() {
    // Blocks until clients have released every object; the leftover editors are then released
    // while the apartment still exists.
    HRESULT hr = CoServeClassUntilReleased(kApplicationClass, MakeObject<Factory>().Get());
    g_editors.clear();
    return FAILED(hr) ? 1 : 0;
}

}  // namespace

// Exit code 2 when neither -RegServer nor an embedding launch is given, 1 when registering or
// serving fails, 0 otherwise.
int main(int argc, char** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = 2;
    if (argc > 1 && std::strcmp(argv[1], "-RegServer") == 0)
        result = Register();
    else if (IsEmbeddingLaunch(argc, argv))
        result = Serve();
    CoUninitialize();
    return result;
}
