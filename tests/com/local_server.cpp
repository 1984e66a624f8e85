// A local server for the tests of calls between processes: offers Echo while it runs.
//
//   local_server -RegServer      registers Echo (ProgID "ComTest.Echo") under LocalServer32
//   local_server -Embedding      serves Echo until the last reference of its clients goes
//   local_server -Hold <event>   a client: creates an Echo, signals the named event, waits
//   local_server -FireActive     a client: fires Click at the sinks of the published Echo
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/enumerator.h"
#include "com/registrar.h"
#include "com/remote.h"
#include "echo.h"
#include "win/guid.h"

namespace {

using namespace com;
using comtest::IEcho;

// Raised by each EchoObject constructor and lowered by its destructor, so get_LiveObjects lets a
// client watch references from a killed client being released, e.g. 2 while another client holds
// an Echo and back to 1 once it is cleaned up.
std::atomic<LONG> g_live{0};  // Echo objects alive in this process

// Each server-side Echo: the IEcho members are reached through IDispatch using comtest::EchoTable,
// and both IConnectionPointContainer methods forward to points_.
class EchoObject final : public ComObject<EchoObject, DispatchImpl<IEcho, &comtest::EchoTable>,
                                          IConnectionPointContainer> {
  public:
    EchoObject() { ++g_live; }
    ~EchoObject() override { --g_live; }

    HRESULT Echo(VARIANT value, VARIANT* result) override { return VariantCopy(result, &value); }
    HRESULT Bump(LONG* value) override {
        ++*value;
        return S_OK;
    }
    HRESULT Swap(VARIANT* first, VARIANT* second) override {
        // std::swap exchanges the VARIANT structs as they are, so each BSTR or interface changes
        // owner along with its value; the by-reference arguments then carry both back to the
        // caller.
        std::swap(*first, *second);
        return S_OK;
    }
    HRESULT Fail(BSTR description) override {
        return ReportError(u"EchoServer", BstrView(description), IEcho::kIid, E_FAIL);
    }
    HRESULT Keep(IDispatch* object) override {
        // Replaces whatever was kept before, so Keep with a null IDispatch empties kept_ again.
        kept_ = ComPtr<IDispatch>(object);
        return S_OK;
    }
    HRESULT get_Kept(IDispatch** object) override { return kept_.CopyTo(object); }
    HRESULT get_Items(IUnknown** items) override {
        // Detach leaves the new enumerator's reference in *items instead of giving it up at the
        // end of this scope; the enumerator starts at index 0.
        std::vector<Variant> texts{Variant("one"), Variant("two"), Variant("three")};
        *items = MakeObject<VariantEnumerator>(texts, size_t{0}).Detach();
        return S_OK;
    }
    HRESULT FireClick(VARIANT_BOOL* cancelled) override {
        // Sinks write through arguments[0].pboolVal into this local. If Fire fails, *cancelled is
        // left unchanged; otherwise it gets the last value written, e.g. VARIANT_TRUE from a sink
        // that cancels.
        VARIANT_BOOL cancel = VARIANT_FALSE;
        VARIANT arguments[2];
        arguments[0].vt = VT_BYREF | VT_BOOL;  // cancelDefault (last argument first)
        arguments[0].pboolVal = &cancel;
        arguments[1].vt = VT_DISPATCH;
        arguments[1].pdispVal = static_cast<IDispatch*>(static_cast<IEcho*>(this));
        // No named arguments: rgdispidNamedArgs is null, cArgs is 2 and cNamedArgs is 0.
        DISPPARAMS params{arguments, nullptr, 2, 0};
        HRESULT hr = points_.Fire(comtest::DIID_EchoEvents, comtest::kClickId, &params);
        if (FAILED(hr)) return hr;
        *cancelled = cancel;
        return S_OK;
    }
    HRESULT get_LiveObjects(LONG* count) override {
        *count = g_live.load();
        return S_OK;
    }
    HRESULT get_Name(BSTR* name) override {
        *name = name_.Copy();
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override {
        name_ = Bstr(BstrView(name));
        return S_OK;
    }
    HRESULT get_Pid(LONG* pid) override {
        *pid = static_cast<LONG>(getpid());
        return S_OK;
    }
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    HRESULT get_HeldBackPeers(LONG* count) override {
        *count = static_cast<LONG>(CoHeldBackPeers());
        return S_OK;
    }
    // Signals the named event created from `started` so the client knows the call is running. It
    // then sleeps in 1 ms steps without serving until CoHeldBackPeers reports at least one
    // held-back peer or 30 s pass, and *seen reports which of the two happened.
    HRESULT BusyUntilHeldBack(BSTR started, VARIANT_BOOL* seen) override {
        win::UniqueHandle event(
            win::CreateEvent(win::TRUE, win::FALSE, Utf16ToUtf8(BstrView(started)).c_str()));
        win::SetEvent(event.get());
        // Deliberately blind to incoming calls: they pile up for this apartment meanwhile.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (CoHeldBackPeers() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *seen = CoHeldBackPeers() > 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Publish() override {
        // The cookie is dropped after the call, so nothing here ever revokes the strong
        // registration.
        DWORD registration = 0;  // held until the server ends
        return RegisterActiveObject(static_cast<IDispatch*>(static_cast<IEcho*>(this)),
                                    comtest::CLSID_Echo, ACTIVEOBJECT_STRONG, &registration);
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return points_.EnumConnectionPoints(points);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        return points_.FindConnectionPoint(iid, point);
    }

  private:
    ConnectionPoints points_{this, {comtest::DIID_EchoEvents}};
    ComPtr<IDispatch> kept_;
    Bstr name_;
};

// A new EchoObject is made for every CreateInstance call, and aggregation is refused. LockServer
// ignores its argument and always succeeds.
class EchoFactory final : public ComObject<EchoFactory, IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // The temporary from MakeObject is released after QueryInterface returns, so the reference
        // added by QueryInterface is what keeps the object alive.
        return MakeObject<EchoObject>()->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

int Register() {
    // The address of a function in this program makes ModulePath name this executable, and that
    // path is written as the class's LocalServer32 command.
    const std::string program = ModulePath(reinterpret_cast<const void*>(&Register));
    return FAILED(RegisterLocalServer("ComTest.Echo", comtest::CLSID_Echo, "Echo Class", program, true)) ? 1 : 0;
}

int Serve() {
    HRESULT hr = CoServeClassUntilReleased(comtest::CLSID_Echo, MakeObject<EchoFactory>().Get());
    return FAILED(hr) ? 1 : 0;
}

// The Echo is created in the running server so that server counts it. This process then signals
// the event and never returns or releases it, so only killing it ends the reference.
int Hold(const char* eventName) {
    ComPtr<IDispatch> echo;
    if (FAILED(CoCreateInstance(comtest::CLSID_Echo, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                                echo.PutVoid())))
        return 1;
    win::UniqueHandle held(win::CreateEvent(win::TRUE, win::FALSE, eventName));
    win::SetEvent(held.get());
    for (;;)
        pause();  // until killed
}

// 0 when the published Echo fired its Click event.
int FireActive() {
    ComPtr<IUnknown> active;
    // Finds the Echo registered by Publish in another process and invokes FireClick with no
    // arguments; the cancelled result is ignored, and any failure gives 1.
    if (FAILED(GetActiveObject(comtest::CLSID_Echo, nullptr, active.Put()))) return 1;
    auto echo = QueryTo<IDispatch>(active.Get());
    std::vector<Variant> none;
    Variant cancelled;
    if (!echo ||
        FAILED(InvokeByName(echo.Get(), u"FireClick", DISPATCH_METHOD, none, cancelled.ptr())))
        return 1;
    return 0;
}

// 0 when a running Echo is found, 3 when there is none (MK_E_UNAVAILABLE), 1 on another failure.
int FindActive() {
    ComPtr<IUnknown> active;
    HRESULT hr = GetActiveObject(comtest::CLSID_Echo, nullptr, active.Put());
    // Checked in order: MK_E_UNAVAILABLE gives 3, success with a non-null object gives 0, and
    // anything else gives 1, e.g. S_OK with a null object.
    return hr == MK_E_UNAVAILABLE ? 3 : SUCCEEDED(hr) && active ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Every mode runs in an STA and the result of this call is not checked. A missing or unknown
    // switch, or -Hold without an event name, ends up at IsEmbeddingLaunch and exits 2 if that
    // also fails.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = 2;
    if (argc > 1 && std::strcmp(argv[1], "-RegServer") == 0)
        result = Register();
    else if (argc > 2 && std::strcmp(argv[1], "-Hold") == 0)
        result = Hold(argv[2]);
    else if (argc > 1 && std::strcmp(argv[1], "-FireActive") == 0)
        result = FireActive();
    else if (argc > 1 && std::strcmp(argv[1], "-FindActive") == 0)
        result = FindActive();
    else if (IsEmbeddingLaunch(argc, argv))
        result = Serve();
    // Reached by every mode except Hold, which never returns.
    CoUninitialize();
    return result;
}
