// Store events: changes made by another process reach the subscriber's thread through its
// apartment, one event per change, never after unsubscribing and never from before a
// subscription.
#include <atomic>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "com/connection.h"
#include "mapi/mapi.h"
#include "mapi/session.h"
#include "mapi/table_view.h"
#include "rdo_fixture.h"

namespace rdo_test {
namespace {

using com::Bstr;
using com::Variant;

struct Event {
    com::DISPID id;
    std::u16string entryId;
    std::thread::id thread;
};

// The subscriber's sink. Runs on the subscribing thread only; its handler always fails, as a
// careless handler might, which must not stop later events.
class Sink final : public com::ComObject<Sink, IDispatch> {
  public:
    Sink() : arrived_(win::CreateEvent(win::FALSE, win::FALSE, nullptr)) {}
    ~Sink() override { win::CloseHandle(arrived_); }
    void* QueryExtra(com::REFIID iid) {
        return iid == IRDOStoreEvents::kIid ? static_cast<IDispatch*>(this) : nullptr;
    }
    HRESULT GetTypeInfoCount(com::UINT*) override { return com::E_NOTIMPL; }
    HRESULT GetTypeInfo(com::UINT, com::LCID, com::ITypeInfo**) override { return com::E_NOTIMPL; }
    HRESULT GetIDsOfNames(com::REFIID, com::LPCOLESTR*, com::UINT, com::LCID,
                          com::DISPID*) override {
        return com::E_NOTIMPL;
    }
    HRESULT Invoke(com::DISPID id, com::REFIID, com::LCID, com::WORD, com::DISPPARAMS* params,
                   VARIANT*, com::EXCEPINFO*, com::UINT*) override {
        events.push_back({id, std::u16string(com::BstrView(params->rgvarg[0].bstrVal)),
                          std::this_thread::get_id()});
        win::SetEvent(arrived_);
        return com::E_FAIL;
    }
    // Serves the apartment until `count` events have arrived (or 20 s passed).
    bool WaitFor(size_t count) {
        while (events.size() < count) {
            com::DWORD index = 0;
            if (com::CoWaitForMultipleHandles(0, 20000, 1, &arrived_, &index) != S_OK) return false;
        }
        return true;
    }

    std::vector<Event> events;  // on the subscriber's thread only

  private:
    win::HANDLE arrived_;
};

// A plain MAPI sink, called on the store service's thread: it tells the test that a change
// has gone through the service (and so has been queued for the RDO subscribers, which
// subscribed before it).
class Probe final : public com::ComObject<Probe, mapi::IMAPIAdviseSink> {
  public:
    Probe() : seen_(win::CreateEvent(win::FALSE, win::FALSE, nullptr)) {}
    ~Probe() override { win::CloseHandle(seen_); }
    com::ULONG OnNotify(com::ULONG, mapi::NOTIFICATION*) override {
        win::SetEvent(seen_);
        return 0;
    }
    // A plain wait, serving nothing: what is queued for this thread stays queued.
    bool Wait() { return win::WaitForSingleObject(seen_, 20000) == win::WAIT_OBJECT_0; }

  private:
    win::HANDLE seen_;
};

class StoreEventsTest : public RdoFixture {
  protected:
    void SetUp() override {
        RdoFixture::SetUp();
        ComPtr<IRDOStores> stores;
        ASSERT_EQ(session_->get_Stores(stores.Put()), S_OK);
        ASSERT_EQ(stores->get_DefaultStore(store_.Put()), S_OK);
        auto container = com::QueryTo<com::IConnectionPointContainer>(store_.Get());
        ASSERT_TRUE(container);
        ASSERT_EQ(container->FindConnectionPoint(IRDOStoreEvents::kIid, point_.Put()), S_OK);
    }
    void TearDown() override {
        if (probeStore_) probeStore_->Unadvise(probeConnection_);
        probeStore_.Reset();
        probeSession_.Reset();
        point_.Reset();
        store_.Reset();
        RdoFixture::TearDown();
    }
    // Starts the probe; call it after the RDO subscriptions it is to follow.
    void StartProbe() {
        ASSERT_EQ(
            mapi::MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_USE_DEFAULT,
                              probeSession_.Put()),
            S_OK);
        ComPtr<mapi::IMAPITable> table;
        ASSERT_EQ(probeSession_->GetMsgStoresTable(0, table.Put()), S_OK);
        mapi::SRowSet* raw = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &raw), S_OK);
        mapi::RowsPtr rows(raw);
        const mapi::SPropValue* id =
            mapi::PpropFindProp(raw->aRow[0].lpProps, raw->aRow[0].cValues, mapi::PR_ENTRYID);
        ASSERT_EQ(probeSession_->OpenMsgStore(0, id->Value.bin.cb,
                                              reinterpret_cast<mapi::ENTRYID*>(id->Value.bin.lpb),
                                              nullptr, mapi::MDB_NO_MAIL, probeStore_.Put()),
                  S_OK);
        ASSERT_EQ(
            probeStore_->Advise(0, nullptr, mapi::fnevObjectCreated | mapi::fnevObjectModified,
                                probe_.Get(), &probeConnection_),
            S_OK);
    }
    static void PutFromChild(const char* subject) {
        testing_support::ChildProcess child(
            STORE_TOOL, {"put", "\\\\Mailbox - Ann\\Calendar", "--subject", subject, "--start",
                         "2026-12-15 10:00", "--end", "2026-12-15 11:00"});
        ASSERT_EQ(child.Wait(), 0);
    }
    std::u16string SubjectOf(const std::u16string& entryId) {
        ComPtr<IRDOMail> item;
        Bstr id(entryId);
        EXPECT_EQ(session_->GetMessageFromID(id.get(), Variant::Missing().get(), item.Put()), S_OK);
        return item ? Text(item.Get(), &IRDOMail::get_Subject) : u"(none)";
    }

    ComPtr<IRDOStore> store_;
    ComPtr<com::IConnectionPoint> point_;
    ComPtr<Probe> probe_ = com::MakeObject<Probe>();
    ComPtr<mapi::IMAPISession> probeSession_;
    ComPtr<mapi::IMsgStore> probeStore_;
    com::ULONG probeConnection_ = 0;
};

TEST_F(StoreEventsTest, ChangesOfAnotherProcessArriveOnTheSubscribersThreadOnceEach) {
    auto sink = com::MakeObject<Sink>();
    com::DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(sink.Get(), &cookie), S_OK);

    PutFromChild("From elsewhere");
    ASSERT_TRUE(sink->WaitFor(1));
    const Event created = sink->events[0];
    EXPECT_EQ(created.id, IRDOStoreEvents::kOnMessageCreated);
    EXPECT_EQ(created.thread, std::this_thread::get_id());
    EXPECT_EQ(SubjectOf(created.entryId), u"From elsewhere");

    std::string hex = com::Utf16ToUtf8(created.entryId);
    testing_support::ChildProcess change(STORE_TOOL, {"set", hex, "--subject", "Changed"});
    ASSERT_EQ(change.Wait(), 0);
    ASSERT_TRUE(sink->WaitFor(2));  // the failing handler did not stop delivery
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[1].id, IRDOStoreEvents::kOnMessageModified);
    EXPECT_EQ(sink->events[1].entryId, created.entryId);
    EXPECT_EQ(sink->events[1].thread, std::this_thread::get_id());
    EXPECT_EQ(point_->Unadvise(cookie), S_OK);
    EXPECT_EQ(point_->Unadvise(cookie), com::CONNECT_E_NOCONNECTION);
}

TEST_F(StoreEventsTest, NothingArrivesAfterUnsubscribingEvenWhenAlreadyQueued) {
    auto leaving = com::MakeObject<Sink>(), staying = com::MakeObject<Sink>();
    com::DWORD leavingCookie = 0, stayingCookie = 0;
    ASSERT_EQ(point_->Advise(leaving.Get(), &leavingCookie), S_OK);
    ASSERT_EQ(point_->Advise(staying.Get(), &stayingCookie), S_OK);
    StartProbe();

    PutFromChild("Queued");
    ASSERT_TRUE(probe_->Wait());  // both subscribers' events are queued for this thread now
    ASSERT_EQ(point_->Unadvise(leavingCookie), S_OK);
    com::CoRunPendingCalls();
    EXPECT_TRUE(leaving->events.empty());
    ASSERT_TRUE(staying->WaitFor(1));  // the event was there to deliver
    EXPECT_EQ(SubjectOf(staying->events[0].entryId), u"Queued");
    ASSERT_EQ(point_->Unadvise(stayingCookie), S_OK);
}

TEST_F(StoreEventsTest, ANewSubscriptionDoesNotReplayOlderChanges) {
    auto sink = com::MakeObject<Sink>();
    com::DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(sink.Get(), &cookie), S_OK);
    StartProbe();
    PutFromChild("Old");
    ASSERT_TRUE(probe_->Wait());  // queued for the first subscription, not yet delivered
    ASSERT_EQ(point_->Unadvise(cookie), S_OK);
    ASSERT_EQ(point_->Advise(sink.Get(), &cookie), S_OK);

    PutFromChild("New");
    ASSERT_TRUE(probe_->Wait());
    ASSERT_TRUE(sink->WaitFor(1));
    com::CoRunPendingCalls();
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(SubjectOf(sink->events[0].entryId), u"New");
    ASSERT_EQ(point_->Unadvise(cookie), S_OK);
}

}  // namespace
}  // namespace rdo_test
