#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "com/apartment.h"
#include "db/sqlite.h"
#include "mapi/entryid.h"
#include "mapi/util.h"
#include "mapi_fixture.h"
#include "store_writer.h"
#include "win/kernel.h"

namespace {

using namespace mapi_test;

// Records the table notifications it gets and signals each arrival.
class RecordingSink final : public ComObject<RecordingSink, IMAPIAdviseSink> {
  public:
    struct Seen {
        ULONG event;
        std::u16string subject;
        std::thread::id thread;
    };

    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        for (ULONG i = 0; i < count; ++i) {
            const TABLE_NOTIFICATION& table = notifications[i].info.tab;
            const SPropValue* subject =
                PpropFindProp(table.row.lpProps, table.row.cValues, PR_SUBJECT_W);
            std::lock_guard lock(mutex_);
            seen_.push_back({table.ulTableEvent, subject ? subject->Value.lpszW : u"",
                             std::this_thread::get_id()});
        }
        win::ReleaseSemaphore(arrived_.get(), 1, nullptr);
        if (holding_.exchange(false)) win::WaitForSingleObject(released_.get(), 10000);
        return 0;
    }
    // The next call returns only after LetGo(): the service's thread stays in it meanwhile.
    void HoldNext() { holding_ = true; }
    void LetGo() { win::SetEvent(released_.get()); }
    // Waits for the next notification (bounded, so that a missing one fails the test); an
    // apartment thread serves its calls meanwhile.
    bool Next(Seen* seen) {
        DWORD index = 0;
        win::HANDLE handles[] = {arrived_.get()};
        if (CoWaitForMultipleHandles(0, 10000, 1, handles, &index) != S_OK) return false;
        std::lock_guard lock(mutex_);
        *seen = seen_[taken_++];
        return true;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

  private:
    win::UniqueHandle arrived_{win::CreateSemaphore(0, 1000, nullptr)};
    win::UniqueHandle released_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
    std::atomic<bool> holding_{false};
    std::mutex mutex_;  // guards seen_ and taken_
    std::vector<Seen> seen_;
    size_t taken_ = 0;
};

class NotifyTest : public MapiFixture {
  protected:
    void SetUp() override {
        MapiFixture::SetUp();
        calendar_ = OpenCalendar();
        ASSERT_TRUE(calendar_);
        ASSERT_EQ(calendar_->GetContentsTable(0, table_.Put()), S_OK);
        ULONG columns[] = {2, PR_SUBJECT_W, PR_INSTANCE_KEY};
        ASSERT_EQ(table_->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0), S_OK);
        ASSERT_EQ(table_->Advise(fnevTableModified, sink_.Get(), &connection_), S_OK);
    }
    void TearDown() override {
        table_.Reset();
        calendar_.Reset();
        MapiFixture::TearDown();
    }

    ComPtr<IMAPIFolder> calendar_;
    ComPtr<IMAPITable> table_;
    ComPtr<RecordingSink> sink_ = MakeObject<RecordingSink>();
    ULONG connection_ = 0;
};

TEST_F(NotifyTest, AddModifyDeleteGiveRowEventsOnAServiceThread) {
    Binary id = SaveMessage(calendar_.Get(), u"First");
    RecordingSink::Seen seen;
    ASSERT_TRUE(sink_->Next(&seen));
    EXPECT_EQ(seen.event, TABLE_ROW_ADDED);
    EXPECT_EQ(seen.subject, u"First");
    EXPECT_NE(seen.thread, std::this_thread::get_id());

    auto message = Open<IMessage>(id, MAPI_MESSAGE);
    SPropValue value{};
    value.ulPropTag = PR_SUBJECT_W;
    value.Value.lpszW = const_cast<char16_t*>(u"Renamed");
    ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    ASSERT_TRUE(sink_->Next(&seen));
    EXPECT_EQ(seen.event, TABLE_ROW_MODIFIED);
    EXPECT_EQ(seen.subject, u"Renamed");

    SBinary item{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &item};
    ASSERT_EQ(calendar_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    ASSERT_TRUE(sink_->Next(&seen));
    EXPECT_EQ(seen.event, TABLE_ROW_DELETED);
    ULONG rows = 99;
    ASSERT_EQ(table_->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 0u);
}

TEST_F(NotifyTest, ChangesOfAnotherProcessAreNotifiedHere) {
    testing_support::ChildProcess child(
        STORE_TOOL, {"put", "\\\\Mailbox - Ann\\Calendar", "--subject", "From elsewhere", "--start",
                     "2026-12-15 10:00", "--end", "2026-12-15 11:00"});
    ASSERT_EQ(child.Wait(), 0);
    RecordingSink::Seen seen;
    ASSERT_TRUE(sink_->Next(&seen));
    EXPECT_EQ(seen.event, TABLE_ROW_ADDED);
    EXPECT_EQ(seen.subject, u"From elsewhere");
}

// While this process's sink holds the service's thread, the journal moves on without it: other
// processes' entries compacted away (the child keeps only its newest entry), or the journal
// emptied as a restored file would have it. The table reads its rows again and says so.
TEST_F(NotifyTest, ABreakInTheJournalGivesTableChangedOrTableReload) {
    RecordingSink::Seen seen;
    auto putFromChild = [](const char* subject) {
        testing_support::ChildProcess child(
            STORE_TOOL,
            {"put", "\\\\Mailbox - Ann\\Calendar", "--subject", subject, "--start",
             "2026-12-15 10:00", "--end", "2026-12-15 11:00"},
            {"STANDIN_JOURNAL_KEEP=1"});
        return child.Wait();
    };
    sink_->HoldNext();
    SaveMessage(calendar_.Get(), u"First");
    ASSERT_TRUE(sink_->Next(&seen));
    ASSERT_EQ(putFromChild("Second"), 0);
    ASSERT_EQ(putFromChild("Third"), 0);
    sink_->LetGo();
    ASSERT_TRUE(sink_->Next(&seen));
    EXPECT_EQ(seen.event, TABLE_CHANGED);
    ULONG rows = 0;
    ASSERT_EQ(table_->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 3u);

    {
        db::Connection raw;
        ASSERT_EQ(raw.Open(ann_, db::Connection::Mode::kReadWrite), SQLITE_OK);
        // One transaction, as a restored file arrives whole: the table must not read the
        // messages between the journal's emptying and the deletion.
        ASSERT_EQ(raw.Execute("BEGIN; DELETE FROM journal; DELETE FROM sqlite_sequence; "
                              "DELETE FROM messages WHERE id = (SELECT MIN(id) FROM messages); "
                              "COMMIT"),
                  SQLITE_OK);
    }
    ASSERT_TRUE(sink_->Next(&seen));
    EXPECT_EQ(seen.event, TABLE_RELOAD);
    ASSERT_EQ(table_->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 2u);
}

// A writer killed at any point of its saves leaves the message as one save wrote it (subject,
// property list and recipient rows agree), and the file sound for the next writer.
TEST_F(NotifyTest, AWriterKilledMidSaveLeavesOneWholeSave) {
    Binary id = SaveMessage(calendar_.Get(), u"0");
    RecordingSink::Seen seen;
    ASSERT_TRUE(sink_->Next(&seen));
    std::string hex = HexFromBin(id.data(), id.size());
    long next = 1;
    for (int round = 0; round < 3; ++round) {
        testing_support::ChildProcess writer(STORE_WRITER, {hex, std::to_string(next)});
        // Killed once this writer's second save was seen, somewhere in a later one.
        auto number = [](const std::u16string& text) {
            return std::stol(std::string(text.begin(), text.end()));
        };
        do {
            ASSERT_TRUE(sink_->Next(&seen));
        } while (seen.subject.empty() || number(seen.subject) < next + 1);
        writer.Kill();

        auto message = Open<IMessage>(id, MAPI_MESSAGE);
        SPropValue* subject = nullptr;
        ASSERT_EQ(HrGetOneProp(message.Get(), PR_SUBJECT_W, &subject), S_OK);
        std::u16string text = subject->Value.lpszW;
        MAPIFreeBuffer(subject);
        long n = number(text);
        ASSERT_GE(n, next + 1);
        Binary blob = BinaryProp(message.Get(), store_writer::kBlobTag);
        EXPECT_EQ(blob, Binary(store_writer::kBlobSize, store_writer::BlobByte(n)));
        ComPtr<IMAPITable> recipients;
        ASSERT_EQ(message->GetRecipientTable(0, recipients.Put()), S_OK);
        SRowSet* rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(recipients.Get(), nullptr, nullptr, nullptr, 0, &rows), S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        const SPropValue* name =
            PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_DISPLAY_NAME_W);
        EXPECT_EQ(std::u16string(name->Value.lpszW), store_writer::RecipientName(n));
        FreeProws(rows);
        next = n + 1;
    }
    db::Connection raw;
    ASSERT_EQ(raw.Open(ann_, db::Connection::Mode::kReadWrite), SQLITE_OK);
    db::Statement check;
    ASSERT_EQ(raw.Prepare("PRAGMA integrity_check", &check), SQLITE_OK);
    ASSERT_EQ(check.Step(), SQLITE_ROW);
    EXPECT_EQ(check.Text(0), "ok");
}

TEST_F(NotifyTest, UnadviseStopsDelivery) {
    auto second = MakeObject<RecordingSink>();
    ULONG secondConnection = 0;
    ASSERT_EQ(table_->Advise(fnevTableModified, second.Get(), &secondConnection), S_OK);
    ASSERT_EQ(table_->Unadvise(connection_), S_OK);
    SaveMessage(calendar_.Get(), u"After");
    RecordingSink::Seen seen;
    ASSERT_TRUE(second->Next(&seen));  // the notification went out ...
    EXPECT_EQ(sink_->Count(), 0u);     // ... but not to the sink that left
    EXPECT_EQ(table_->Unadvise(connection_), MAPI_E_NOT_FOUND);
}

}  // namespace

namespace {

// Calls OnNotify of a sink made by HrThisThreadAdviseSink on its own (STA) thread.
TEST_F(NotifyTest, ThisThreadSinksAreCalledOnTheSubscribingThreadWithACopiedBatch) {
    win::UniqueHandle advised(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    std::thread::id subscriber;
    RecordingSink::Seen seen{};
    bool arrived = false;
    std::thread thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        subscriber = std::this_thread::get_id();
        auto recorder = MakeObject<RecordingSink>();
        ComPtr<IMAPIAdviseSink> wrapped;
        ULONG connection = 0;
        EXPECT_EQ(HrThisThreadAdviseSink(recorder.Get(), wrapped.Put()), S_OK);
        EXPECT_EQ(table_->Advise(fnevTableModified, wrapped.Get(), &connection), S_OK);
        win::SetEvent(advised.get());
        arrived = recorder->Next(&seen);  // serves the apartment until the notification came
        table_->Unadvise(connection);
        CoUninitialize();
    });
    ASSERT_EQ(win::WaitForSingleObject(advised.get(), 10000), win::WAIT_OBJECT_0);
    SaveMessage(calendar_.Get(), u"Queued");
    thread.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(seen.thread, subscriber);
    EXPECT_EQ(seen.subject, u"Queued");  // read from the copy, after the service's call returned
}

}  // namespace

namespace {

// Records store (object) notifications.
class ObjectSink final : public ComObject<ObjectSink, IMAPIAdviseSink> {
  public:
    struct Seen {
        ULONG event;
        Binary entryId, parentId, oldParentId;
    };
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        for (ULONG i = 0; i < count; ++i) {
            const OBJECT_NOTIFICATION& o = notifications[i].info.obj;
            auto bytes = [](const ENTRYID* id, ULONG size) {
                const auto* data = reinterpret_cast<const BYTE*>(id);
                return id ? Binary(data, data + size) : Binary();
            };
            std::lock_guard lock(mutex_);
            seen_.push_back({notifications[i].ulEventType, bytes(o.lpEntryID, o.cbEntryID),
                             bytes(o.lpParentID, o.cbParentID),
                             bytes(o.lpOldParentID, o.cbOldParentID)});
        }
        win::ReleaseSemaphore(arrived_.get(), 1, nullptr);
        return 0;
    }
    bool Next(Seen* seen) {
        if (win::WaitForSingleObject(arrived_.get(), 10000) != win::WAIT_OBJECT_0) return false;
        std::lock_guard lock(mutex_);
        *seen = seen_[taken_++];
        return true;
    }

  private:
    win::UniqueHandle arrived_{win::CreateSemaphore(0, 1000, nullptr)};
    std::mutex mutex_;  // guards seen_ and taken_
    std::vector<Seen> seen_;
    size_t taken_ = 0;
};

TEST_F(NotifyTest, StoreSinksHearOfCreatedAndMovedObjects) {
    ComPtr<IMsgStore> store = OpenFirstStore();
    auto sink = MakeObject<ObjectSink>();
    ULONG connection = 0;
    ASSERT_EQ(
        store->Advise(0, nullptr, fnevObjectCreated | fnevObjectMoved, sink.Get(), &connection),
        S_OK);
    Binary calendarId = BinaryProp(calendar_.Get(), PR_ENTRYID);
    Binary id = SaveMessage(calendar_.Get(), u"Watched");
    ObjectSink::Seen seen;
    ASSERT_TRUE(sink->Next(&seen));
    EXPECT_EQ(seen.event, fnevObjectCreated);
    EXPECT_EQ(seen.entryId, id);
    EXPECT_EQ(seen.parentId, calendarId);

    auto outbox = Open<IMAPIFolder>(BinaryProp(store.Get(), PR_IPM_OUTBOX_ENTRYID), MAPI_FOLDER);
    SBinary item{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &item};
    ASSERT_EQ(calendar_->CopyMessages(&list, nullptr, outbox.Get(), 0, nullptr, MAPI_MOVE), S_OK);
    ASSERT_TRUE(sink->Next(&seen));
    EXPECT_EQ(seen.event, fnevObjectMoved);
    EXPECT_EQ(seen.oldParentId, calendarId);
    EXPECT_EQ(seen.parentId, BinaryProp(outbox.Get(), PR_ENTRYID));
    ASSERT_EQ(store->Unadvise(connection), S_OK);
}

// Holds the store's watcher thread in its first notification until released.
class HoldingSink final : public ComObject<HoldingSink, IMAPIAdviseSink> {
  public:
    ULONG OnNotify(ULONG, NOTIFICATION*) override {
        if (!held_.exchange(true)) {
            win::SetEvent(holding_.get());
            win::WaitForSingleObject(released_.get(), 10000);
        }
        return 0;
    }
    bool WaitHeld() { return win::WaitForSingleObject(holding_.get(), 10000) == win::WAIT_OBJECT_0; }
    void LetGo() { win::SetEvent(released_.get()); }

  private:
    std::atomic<bool> held_{false};
    win::UniqueHandle holding_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
    win::UniqueHandle released_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
};

// A subscriber hears only of changes made after it subscribed, also when the watcher reads
// the journal late (here it is held in another subscriber's sink meanwhile): a program that
// subscribes again after its own writes must not hear of them.
TEST_F(NotifyTest, AStoreSinkHearsOnlyOfChangesMadeAfterItSubscribed) {
    ComPtr<IMsgStore> store = OpenFirstStore();
    auto holder = MakeObject<HoldingSink>();
    ULONG holding = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, holder.Get(), &holding), S_OK);
    SaveMessage(calendar_.Get(), u"Holds the watcher");
    ASSERT_TRUE(holder->WaitHeld());
    SaveMessage(calendar_.Get(), u"Before");  // read by the watcher only after the release
    auto late = MakeObject<ObjectSink>();
    ULONG connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, late.Get(), &connection), S_OK);
    holder->LetGo();
    Binary after = SaveMessage(calendar_.Get(), u"After");
    ObjectSink::Seen seen;
    ASSERT_TRUE(late->Next(&seen));
    EXPECT_EQ(seen.entryId, after);
    ASSERT_EQ(store->Unadvise(connection), S_OK);
    ASSERT_EQ(store->Unadvise(holding), S_OK);
}

}  // namespace
