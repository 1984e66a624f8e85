/*
 * Tests how the com library runs calls across apartments: an object registered in the global
 * interface table by a single-threaded apartment is reached from multithreaded workers through
 * CalculatorProxy, and its calls run only on the owning thread while that thread pumps, either
 * through CoWaitForMultipleHandles, CoRunPendingCalls or a host loop woken by the call notifier.
 * OwnerThread builds such an apartment and returns from its constructor only after the cookie is
 * registered, and OnWorker runs client code on a joined multithreaded thread. Further tests cover
 * nested initialisation, ended apartments, stream marshalling and per-thread error info.
 */
#include "com/apartment.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "calculator.h"
#include "com/errorinfo.h"
#include "com/marshal.h"

namespace {

using namespace com;
using comtest::Calculator;
using comtest::ICalculator;

// Each override forwards through DispatchProxy::Forward by member pointer, so the overrides must
// cover every pure virtual of ICalculator one for one, or the proxy class stays abstract and
// cannot be registered.
class CalculatorProxy final : public DispatchProxy<ICalculator> {
  public:
    using DispatchProxy::DispatchProxy;
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        return Forward(&ICalculator::Add, a, b, sum);
    }
    HRESULT get_Name(BSTR* name) override { return Forward(&ICalculator::get_Name, name); }
    HRESULT put_Name(BSTR name) override { return Forward(&ICalculator::put_Name, name); }
    HRESULT Flip(VARIANT_BOOL* value) override { return Forward(&ICalculator::Flip, value); }
    HRESULT CallerThread(LONG* id) override { return Forward(&ICalculator::CallerThread, id); }
    HRESULT Describe(VARIANT value, VARIANT optional, BSTR* text) override {
        return Forward(&ICalculator::Describe, value, optional, text);
    }
    HRESULT Scale(LONG value, LONG factor, LONG* result) override {
        return Forward(&ICalculator::Scale, value, factor, result);
    }
};
// Built at namespace scope, so the proxy type is registered before any test runs; the constant
// itself is never read.
const ProxyRegistration kCalculatorProxy = ProxyRegistration::Of<CalculatorProxy>();

// Hashes the thread id and masks it to 31 bits so it fits a non-negative LONG;
// Calculator::CallerThread computes the same value, so the two can be compared across threads.
LONG ThisThread() {
    return static_cast<LONG>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF);
}

// Fetches the table anew for each use; the temporary ComPtr releases it at the end of the full
// expression.
ComPtr<IGlobalInterfaceTable> Git() {
    ComPtr<IGlobalInterfaceTable> table;
    GetGlobalInterfaceTable(table.Put());
    return table;
}

// A thread in its own single-threaded apartment that owns a Calculator registered in the
// global interface table, and serves calls while it waits for `until` (or for Finish).
class OwnerThread {
  public:
    // The constructor blocks on ready_ so cookie_ and threadId_ are set before anyone reads them;
    // when `until` is given it replaces release_ as the wake handle, and the caller must then
    // signal it before Finish, or the join never returns.
    explicit OwnerThread(win::HANDLE until = nullptr) {
        thread_ = std::thread([this, until] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            threadId_ = ThisThread();
            {
                // Inner scope drops the thread's own reference, so only the global table keeps the
                // object alive from here on.
                auto object = MakeObject<Calculator>(module_);
                Git()->RegisterInterfaceInGlobal(static_cast<ICalculator*>(object.Get()),
                                                 ICalculator::kIid, &cookie_);
            }
            win::SetEvent(ready_.get());
            DWORD index = 0;
            win::HANDLE handles[] = {until != nullptr ? until : release_.get()};
            // The wait dispatches incoming calls while it blocks, which is what lets a worker's
            // calls run on this thread.
            waitResult_ = CoWaitForMultipleHandles(0, win::INFINITE, 1, handles, &index);
            // Revoking here releases the object inside its own apartment before that apartment
            // ends.
            if (revokeOnExit_) Git()->RevokeInterfaceFromGlobal(cookie_);
            CoUninitialize();
        });
        win::WaitForSingleObject(ready_.get(), win::INFINITE);
    }
    ~OwnerThread() { Finish(); }
    // Joins at most once, so the destructor after an explicit Finish does nothing more.
    void Finish() {
        win::SetEvent(release_.get());
        if (thread_.joinable()) thread_.join();
    }

    using HANDLE = win::HANDLE;
    DWORD cookie() const { return cookie_; }
    LONG threadId() const { return threadId_; }
    HANDLE release() const { return release_.get(); }
    HRESULT waitResult() const { return waitResult_; }
    // Must be called before Finish, since the thread reads the flag only after its wait ends.
    void KeepRegistration() { revokeOnExit_ = false; }
    ServerModule& module() { return module_; }

  private:
    ServerModule module_;
    // Manual-reset events that start unsignalled; both are initialised before the constructor body
    // starts the thread.
    win::UniqueHandle ready_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
    win::UniqueHandle release_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
    DWORD cookie_ = 0;
    LONG threadId_ = 0;
    HRESULT waitResult_ = E_FAIL;
    bool revokeOnExit_ = true;
    std::thread thread_;
};

// Runs `body` on a new thread in the multithreaded apartment and waits for it.
void OnWorker(const std::function<void()>& body) {
    // Capturing by reference holds because the thread is joined before OnWorker returns; an ASSERT
    // in `body` returns only from `body`, so CoUninitialize still runs.
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        body();
        CoUninitialize();
    }).join();
}

// The first call gives S_OK, a repeat of the same kind S_FALSE, and a different kind
// RPC_E_CHANGED_MODE without adding to the count, so two CoUninitialize calls bring the count back
// to zero.
TEST(ApartmentTest, InitialisationIsBalancedAndKeepsItsKind) {
    std::thread([] {
        EXPECT_FALSE(CoIsInitialized());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        bool single = false;
        EXPECT_TRUE(CoIsInitialized(&single));
        EXPECT_TRUE(single);
        CoUninitialize();
        EXPECT_FALSE(CoIsInitialized());
        ComPtr<IGlobalInterfaceTable> table;
        void* out = nullptr;
        // Using the table after the last CoUninitialize must fail with CO_E_NOTINITIALIZED.
        EXPECT_EQ(Git()->GetInterfaceFromGlobal(1, IUnknown::kIid, &out), CO_E_NOTINITIALIZED);
    }).join();
}

TEST(ApartmentTest, CallFromAWorkerRunsOnTheOwnerThreadWhileTheOwnerWaits) {
    // The owner waits for an event that the worker sets only after its calls returned.
    win::UniqueHandle workerDone(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    OwnerThread owner(workerDone.get());
    OnWorker([&] {
        ComPtr<ICalculator> calculator;
        ASSERT_EQ(
            Git()->GetInterfaceFromGlobal(owner.cookie(), ICalculator::kIid, calculator.PutVoid()),
            S_OK);
        LONG thread = 0;
        ASSERT_EQ(calculator->CallerThread(&thread), S_OK);
        EXPECT_EQ(thread, owner.threadId());
        // A different id from the caller's proves the call went through the proxy instead of
        // reaching the object directly.
        EXPECT_NE(thread, ThisThread());
        VARIANT_BOOL flag = VARIANT_FALSE;
        ASSERT_EQ(calculator->Flip(&flag), S_OK);
        EXPECT_EQ(flag, VARIANT_TRUE);
        // Through IDispatch of the proxy as well.
        auto dispatch = QueryTo<IDispatch>(calculator.Get());
        ASSERT_TRUE(dispatch);
        std::vector<Variant> args{Variant(LONG{1}), Variant(LONG{2})};
        Variant sum;
        ASSERT_EQ(InvokeByName(dispatch.Get(), u"Add", DISPATCH_METHOD, args, sum.Put()), S_OK);
        EXPECT_EQ(sum.get().lVal, 3);
        win::SetEvent(workerDone.get());
    });
    // The owner waited on workerDone, already set, so release_ plays no part here and the join
    // returns at once.
    owner.Finish();
    EXPECT_EQ(owner.waitResult(), S_OK);
    // Zero means both the proxy's releases and the revoke reached the object before its apartment
    // ended.
    EXPECT_EQ(owner.module().objects(), 0);  // proxies released the object in its apartment
}

// KeepRegistration leaves the cookie in the table after the owner's apartment ends, so the proxy
// obtained earlier now points at a dead apartment.
TEST(ApartmentTest, CallIntoAnEndedApartmentFailsInsteadOfHanging) {
    OwnerThread owner;
    owner.KeepRegistration();
    ComPtr<ICalculator> calculator;
    OnWorker([&] {
        ASSERT_EQ(
            Git()->GetInterfaceFromGlobal(owner.cookie(), ICalculator::kIid, calculator.PutVoid()),
            S_OK);
    });
    owner.Finish();
    LONG sum = 0;
    EXPECT_EQ(calculator->Add(1, 2, &sum), RPC_E_DISCONNECTED);
    calculator.Reset();
    // The revoke is done on an initialised worker thread, since the table needs an initialised
    // caller.
    OnWorker([&] { EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(owner.cookie()), S_OK); });
}

// Work handed to an STA that has ended is refused, never run at once on whatever thread
// asks: neither on its former owner after CoUninitialize, nor on a later thread (which may
// carry the ended thread's id).
TEST(ApartmentTest, PostToAnEndedApartmentIsRefusedOnEveryThread) {
    // Captured while the apartment is alive; every Post after its CoUninitialize must return false
    // and leave the work unrun.
    ApartmentRef ended;
    bool ranOnOwner = true;
    std::thread owner([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ended = ApartmentRef::Current();
        CoUninitialize();
        // Reset just before Post, so a Post that ran the work at once on this thread would set the
        // flag back to true.
        ranOnOwner = false;
        EXPECT_FALSE(ended.Post([&] { ranOnOwner = true; }));
    });
    owner.join();
    EXPECT_FALSE(ranOnOwner);
    // Four fresh threads raise the chance that one reuses the ended thread's id.
    for (int i = 0; i < 4; ++i) {
        bool ran = false;
        std::thread later([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            EXPECT_FALSE(ended.Post([&] { ran = true; }));
            CoUninitialize();
        });
        later.join();
        EXPECT_FALSE(ran);
    }
}

// In the registering apartment the table hands back the raw pointer itself, while a stream gives a
// worker a proxy whose calls run here while this thread waits.
TEST(ApartmentTest, OwnApartmentGetsTheObjectItselfAndStreamsMarshalOnce) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ServerModule module;
    auto object = MakeObject<Calculator>(module);
    ICalculator* raw = object.Get();
    DWORD cookie = 0;
    ASSERT_EQ(Git()->RegisterInterfaceInGlobal(raw, ICalculator::kIid, &cookie), S_OK);
    ComPtr<ICalculator> same;
    ASSERT_EQ(Git()->GetInterfaceFromGlobal(cookie, ICalculator::kIid, same.PutVoid()), S_OK);
    EXPECT_EQ(same.Get(), raw);
    Git()->RevokeInterfaceFromGlobal(cookie);

    IStream* stream = nullptr;
    // The stream holds one marshalled reference; CoGetInterfaceAndReleaseStream consumes and
    // releases it, so it is used exactly once.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(ICalculator::kIid, raw, &stream), S_OK);
    win::UniqueHandle done(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    LONG seenOn = 0;
    std::thread worker([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<ICalculator> remote;
            EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, ICalculator::kIid, remote.PutVoid()),
                      S_OK);
            if (remote) remote->CallerThread(&seenOn);
        }
        CoUninitialize();
        win::SetEvent(done.get());
    });
    DWORD index = 0;
    win::HANDLE handles[] = {done.get()};
    // Pumping here lets the worker's CallerThread call run on this thread, so seenOn equals this
    // thread's id.
    EXPECT_EQ(CoWaitForMultipleHandles(0, win::INFINITE, 1, handles, &index), S_OK);
    worker.join();
    EXPECT_EQ(seenOn, ThisThread());
    // done is manual-reset and still signalled, so a zero timeout returns S_OK; after the reset
    // the same wait reports RPC_S_CALLPENDING.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 1, handles, &index), S_OK);
    win::ResetEvent(done.get());
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 1, handles, &index), RPC_S_CALLPENDING);
    same.Reset();
    object.Reset();
    CoRunPendingCalls();  // the proxy's release
    EXPECT_EQ(module.objects(), 0);
    CoUninitialize();
}

// The host never calls a pumping wait: the notifier sets the auto-reset posted event, and the loop
// drains queued calls with CoRunPendingCalls whenever index 1 wakes it.
TEST(ApartmentTest, AHostEventLoopServesCallsThroughTheNotifier) {
    win::UniqueHandle posted(win::CreateEvent(win::FALSE, win::FALSE, nullptr));
    win::UniqueHandle registered(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle workerDone(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ServerModule module;
    size_t served = 0;
    DWORD cookie = 0;
    LONG ownerThread = 0;
    std::thread host([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ownerThread = ThisThread();
        // The host's own loop: it learns of queued calls from the notifier only.
        CoSetCallNotifier([&] { win::SetEvent(posted.get()); });
        auto object = MakeObject<Calculator>(module);
        Git()->RegisterInterfaceInGlobal(static_cast<ICalculator*>(object.Get()), ICalculator::kIid,
                                         &cookie);
        // From here the table holds the only reference.
        object.Reset();
        win::SetEvent(registered.get());
        win::HANDLE loop[] = {workerDone.get(), posted.get()};
        // WaitForMultipleObjects reports the lowest signalled index, so once workerDone is set the
        // loop ends even if posted is signalled too.
        while (win::WaitForMultipleObjects(2, loop, win::FALSE, win::INFINITE) ==
               win::WAIT_OBJECT_0 + 1)
            served += CoRunPendingCalls();
        Git()->RevokeInterfaceFromGlobal(cookie);
        CoUninitialize();
    });
    win::WaitForSingleObject(registered.get(), win::INFINITE);
    OnWorker([&] {
        ComPtr<ICalculator> calculator;
        ASSERT_EQ(Git()->GetInterfaceFromGlobal(cookie, ICalculator::kIid, calculator.PutVoid()),
                  S_OK);
        LONG seen = 0;
        EXPECT_EQ(calculator->CallerThread(&seen), S_OK);
        EXPECT_EQ(seen, ownerThread);
    });
    win::SetEvent(workerDone.get());
    host.join();
    EXPECT_GE(served, 2u);  // the interface query and the call
    EXPECT_EQ(module.objects(), 0);
}

// Error info is stored per thread: another thread finds none, and reading it here clears it, so a
// second read gives S_FALSE.
TEST(ApartmentTest, ErrorInfoBelongsToItsThread) {
    ReportError(u"korrel3.Library.1", u"Please login first.", GUID_NULL, DISP_E_EXCEPTION);
    IErrorInfo* elsewhere = nullptr;
    std::thread([&] { EXPECT_EQ(GetErrorInfo(0, &elsewhere), S_FALSE); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    Bstr description, source;
    info->GetDescription(description.Put());
    info->GetSource(source.Put());
    EXPECT_EQ(description.utf8(), "Please login first.");
    EXPECT_EQ(source.utf8(), "korrel3.Library.1");
    EXPECT_EQ(GetErrorInfo(0, info.Put()), S_FALSE);  // taken once
}

}  // namespace
