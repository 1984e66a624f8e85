// Notification batches built by hand and run on a sink of an unwatched folder (the contacts),
// over a contents table that counts the deletion searches: the scan mode of each table event,
// one deletion search per batch, a re-added row under a new ID and its later deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "advise_sink.h"
#include "change_finder.h"
#include "folder.h"
#include "item.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "mapi/table_view.h"
#include "mapi_objects.h"
#include "message_helpers.h"

namespace {

using namespace mapi_test;

// Forwards to a real table; counts the reads of the deletion search.
class CountingTable final : public ComObject<CountingTable, IMAPITable> {
  public:
    CountingTable(ComPtr<IMAPITable> table, int* deletionReads)
        : table_(std::move(table)), deletionReads_(deletionReads) {}

    HRESULT QueryRows(LONG count, ULONG flags, SRowSet** rows) override {
        if (count == korrel::kDeletionSearchBatch) ++*deletionReads_;
        if (count != korrel::kChangeScanBatch || !aroundChangeRead)
            return table_->QueryRows(count, flags, rows);
        // Once: the first read of a change scan.
        return std::exchange(aroundChangeRead,
                             nullptr)([&] { return table_->QueryRows(count, flags, rows); });
    }
    // Wraps the first read of a change scan (it is given the read).
    std::function<HRESULT(const std::function<HRESULT()>&)> aroundChangeRead;
    HRESULT GetLastError(HRESULT r, ULONG f, MAPIERROR** e) override {
        return table_->GetLastError(r, f, e);
    }
    HRESULT Advise(ULONG m, IMAPIAdviseSink* s, ULONG* c) override {
        return table_->Advise(m, s, c);
    }
    HRESULT Unadvise(ULONG c) override { return table_->Unadvise(c); }
    HRESULT GetStatus(ULONG* s, ULONG* t) override { return table_->GetStatus(s, t); }
    HRESULT SetColumns(SPropTagArray* c, ULONG f) override { return table_->SetColumns(c, f); }
    HRESULT QueryColumns(ULONG f, SPropTagArray** c) override { return table_->QueryColumns(f, c); }
    HRESULT GetRowCount(ULONG f, ULONG* c) override { return table_->GetRowCount(f, c); }
    HRESULT SeekRow(BOOKMARK o, LONG r, LONG* s) override { return table_->SeekRow(o, r, s); }
    HRESULT SeekRowApprox(ULONG n, ULONG d) override { return table_->SeekRowApprox(n, d); }
    HRESULT QueryPosition(ULONG* r, ULONG* n, ULONG* d) override {
        return table_->QueryPosition(r, n, d);
    }
    HRESULT FindRow(SRestriction* r, BOOKMARK o, ULONG f) override {
        return table_->FindRow(r, o, f);
    }
    HRESULT Restrict(SRestriction* r, ULONG f) override { return table_->Restrict(r, f); }
    HRESULT CreateBookmark(BOOKMARK* p) override { return table_->CreateBookmark(p); }
    HRESULT FreeBookmark(BOOKMARK p) override { return table_->FreeBookmark(p); }
    HRESULT SortTable(SSortOrderSet* o, ULONG f) override { return table_->SortTable(o, f); }
    HRESULT QuerySortOrder(SSortOrderSet** o) override { return table_->QuerySortOrder(o); }
    HRESULT Abort() override { return table_->Abort(); }
    HRESULT ExpandRow(ULONG cb, BYTE* k, ULONG n, ULONG f, SRowSet** r, ULONG* m) override {
        return table_->ExpandRow(cb, k, n, f, r, m);
    }
    HRESULT CollapseRow(ULONG cb, BYTE* k, ULONG f, ULONG* n) override {
        return table_->CollapseRow(cb, k, f, n);
    }
    HRESULT WaitForCompletion(ULONG f, ULONG t, ULONG* s) override {
        return table_->WaitForCompletion(f, t, s);
    }
    HRESULT GetCollapseState(ULONG f, ULONG cb, BYTE* k, ULONG* n, BYTE** s) override {
        return table_->GetCollapseState(f, cb, k, n, s);
    }
    HRESULT SetCollapseState(ULONG f, ULONG n, BYTE* s, BOOKMARK* l) override {
        return table_->SetCollapseState(f, n, s, l);
    }

  private:
    ComPtr<IMAPITable> table_;
    int* deletionReads_;
};

class NotifyBatchTest : public korrel_test::LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        store_ = OpenFirstStore();
        const Binary entry = BinaryProp(store_.Get(), PR_IPM_CONTACT_ENTRYID);
        contactsHex_ = HexOf(entry);
        contacts_ = Open<IMAPIFolder>(entry, MAPI_FOLDER);
        folder_ = MakeObject<korrel::Folder>(korrel::Module(), session_.Get());
        folder_->SetCheckedId(u"{CONTACTS}");
        sink_ = MakeObject<korrel::AdviseSink>(korrel::Module());
        stop_ = win::UniqueHandle(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
        client_->onReport = [](korrel3::IItem*, VARIANT_BOOL* ignore) { *ignore = VARIANT_TRUE; };
    }
    void TearDown() override {
        sink_->Detach();
        sink_.Reset();
        folder_.Reset();
        contacts_.Reset();
        store_.Reset();
        LoggedOnTest::TearDown();
    }
    static std::string HexOf(const Binary& bytes) { return HexFromBin(bytes.data(), bytes.size()); }
    size_t Count(const char* name) const {
        const auto calls = client_->calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
    }
    // One batch of table events; a row is given for the events that carry one. The sink
    // reads a fresh contents table (one not advised does not follow later changes), or
    // `table` when given.
    void RunBatch(std::vector<std::pair<ULONG, const Binary*>> events,
                  ComPtr<CountingTable> table = {}) {
        if (!table) table = Counted(FreshTable());
        const std::string storeHex = HexOf(BinaryProp(store_.Get(), PR_STORE_ENTRYID));
        sink_->Attach({session_.Get(), folder_.Get(), store_, table, Utf8ToUtf16(contactsHex_),
                       Utf8ToUtf16(storeHex), u"{CONTACTS}"});
        std::vector<NOTIFICATION> batch(events.size());
        std::vector<RowsPtr> rows;
        for (size_t i = 0; i < events.size(); ++i) {
            batch[i].ulEventType = fnevTableModified;
            batch[i].info.tab.ulTableEvent = events[i].first;
            if (events[i].second != nullptr) {
                rows.push_back(RowOf(*events[i].second));
                batch[i].info.tab.row = rows.back()->aRow[0];
            }
        }
        sink_->ProcessBatch(static_cast<ULONG>(batch.size()), batch.data(), stop_.get());
    }
    ComPtr<IMAPITable> FreshTable() {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(contacts_->GetContentsTable(0, table.Put()), S_OK);
        return table;
    }
    ComPtr<CountingTable> Counted(ComPtr<IMAPITable> table) {
        return MakeObject<CountingTable>(std::move(table), &deletionReads_);
    }
    // The contents-table row of a message, with the values a notification carries.
    RowsPtr RowOf(const Binary& entry) {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(contacts_->GetContentsTable(0, table.Put()), S_OK);
        SizedSPropTagArray<5> columns{5,
                                      {PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME,
                                       PR_MESSAGE_FLAGS, PR_SUBJECT_W}};
        EXPECT_EQ(table->SetColumns(columns.get(), 0), S_OK);
        for (;;) {
            SRowSet* raw = nullptr;
            EXPECT_EQ(table->QueryRows(1, 0, &raw), S_OK);
            RowsPtr row(raw);
            if (!row || row->cRows == 0) return {};
            const SBinary& id = row->aRow[0].lpProps[0].Value.bin;
            if (Binary(id.lpb, id.lpb + id.cb) == entry) return row;
        }
    }
    void Delete(const Binary& entry) {
        SBinary binary{static_cast<ULONG>(entry.size()), const_cast<BYTE*>(entry.data())};
        ENTRYLIST list{1, &binary};
        ASSERT_EQ(contacts_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    }
    // The record's ID for an entry ("" without a record).
    std::string RecordId(const Binary& entry) {
        auto item = MakeObject<korrel::Item>(korrel::Module(), session_.Get());
        item->put_EntryID(Bstr(HexOf(entry)).get());
        if (item->DBRead() != S_OK) return "";
        Bstr id;
        item->get_ID(id.Put());
        return id.utf8();
    }

    ComPtr<IMsgStore> store_;
    ComPtr<IMAPIFolder> contacts_;
    std::string contactsHex_;
    int deletionReads_ = 0;
    ComPtr<korrel::Folder> folder_;
    ComPtr<korrel::AdviseSink> sink_;
    win::UniqueHandle stop_;
};

// A full scan finds messages new to the item table as changes, not additions; two deletions
// in one batch are found by one search.
TEST_F(NotifyBatchTest, AFullScanReportsNewMessagesAsChangedAndDeletionsAreSearchedOnce) {
    const Binary first = SaveMessage(contacts_.Get(), u"First");
    const Binary second = SaveMessage(contacts_.Get(), u"Second");
    RunBatch({{TABLE_CHANGED, nullptr}});
    EXPECT_EQ(Count("onItemChanged"), 2u);
    EXPECT_EQ(Count("onItemAdded"), 0u);
    EXPECT_FALSE(RecordId(first).empty());
    EXPECT_FALSE(RecordId(second).empty());

    Delete(first);
    Delete(second);
    deletionReads_ = 0;
    RunBatch({{TABLE_ROW_DELETED, nullptr}, {TABLE_ROW_DELETED, nullptr}});
    EXPECT_EQ(deletionReads_, 1);
    EXPECT_EQ(Count("onItemDeleted"), 2u);
    EXPECT_EQ(RecordId(first), "");
    EXPECT_EQ(RecordId(second), "");
}

// A row added again under an entry that has a record is reported as added with a new ID;
// its deletion later is reported once and forgets the replacement and the record.
TEST_F(NotifyBatchTest, ARowAddedAgainGetsANewIdAndItsDeletionForgetsIt) {
    ComPtr<IMessage> message;
    ASSERT_EQ(contacts_->CreateMessage(nullptr, 0, message.Put()), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const Binary entry = BinaryProp(message.Get(), PR_ENTRYID);
    RunBatch({{TABLE_ROW_MODIFIED, &entry}});
    ASSERT_EQ(Count("onItemChanged"), 1u);
    const std::string firstId = RecordId(entry);
    ASSERT_FALSE(firstId.empty());

    std::string reportedId;
    client_->onReport = [&](korrel3::IItem* item, VARIANT_BOOL* ignore) {
        Bstr id;
        item->get_ID(id.Put());
        reportedId = id.utf8();
        *ignore = VARIANT_TRUE;
    };
    SetText(message.Get(), PR_SUBJECT_W, u"Added again");
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    RunBatch({{TABLE_ROW_ADDED, &entry}});
    ASSERT_EQ(Count("onItemAdded"), 1u);
    EXPECT_NE(reportedId, firstId);
    EXPECT_EQ(reportedId.size(), 38u);
    EXPECT_TRUE(session_->IsReplaced(HexOf(entry)));

    message.Reset();
    Delete(entry);
    RunBatch({{TABLE_ROW_DELETED, nullptr}});
    EXPECT_EQ(Count("onItemDeleted"), 1u);
    EXPECT_FALSE(session_->IsReplaced(HexOf(entry)));
    EXPECT_EQ(RecordId(entry), "");
}

// Each deletion is reported once and leaves no record and no fingerprint behind, so a second
// deletion search finds nothing: an entry added again under a new ID (reported once), and an
// entry whose record the client forgot (DeleteItem; not reported, as it has no record).
TEST_F(NotifyBatchTest, EachDeletionIsReportedOnceAcrossTwoSearches) {
    korrel::HashDb& hashes = session_->HashDatabase("{CONTACTS}");
    const struct {
        const char* name;
        bool addedAgain;  // else the record is forgotten
        size_t reported;
    } cases[] = {{"added again under a new ID", true, 1}, {"without a record", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> message;
        ASSERT_EQ(contacts_->CreateMessage(nullptr, 0, message.Put()), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const Binary entry = BinaryProp(message.Get(), PR_ENTRYID);
        RunBatch({{TABLE_ROW_MODIFIED, &entry}});
        const std::string id = RecordId(entry);
        ASSERT_FALSE(id.empty());
        if (c.addedAgain) {
            SetText(message.Get(), PR_SUBJECT_W, u"Added again");
            ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
            RunBatch({{TABLE_ROW_ADDED, &entry}});
            ASSERT_TRUE(session_->IsReplaced(HexOf(entry)));
        } else {
            ASSERT_EQ(session_->DeleteItem(Bstr(id).get()), S_OK);
            ASSERT_EQ(RecordId(entry), "");
        }
        ASSERT_FALSE(hashes.GetHash(HexOf(entry)).hash.empty());
        message.Reset();
        Delete(entry);
        const size_t before = Count("onItemDeleted");
        for (int search = 0; search < 2; ++search)
            RunBatch({{TABLE_ROW_DELETED, nullptr}});
        EXPECT_EQ(Count("onItemDeleted"), before + c.reported);
        EXPECT_EQ(RecordId(entry), "");
        EXPECT_FALSE(session_->IsReplaced(HexOf(entry)));
        const korrel::HashRecord left = hashes.GetHash(HexOf(entry));
        EXPECT_TRUE(left.hash.empty() && left.flags == -1) << "the fingerprint is still there";
    }
}

// A restriction that waits for a writer of the library (which takes the submit lock, as a
// receive job's write does) does not hold the batch up: the scan calls the client's
// restriction without that lock.
class WaitingForAWriter final
    : public ComObject<WaitingForAWriter, korrel3::Dual<korrel3::IKorrelRestrict>> {
  public:
    explicit WaitingForAWriter(korrel::Session2* session) : session_(session) {}
    ~WaitingForAWriter() override {
        if (writer_.joinable()) writer_.join();
    }
    HRESULT RestrictTable(IDispatch*) override {
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this] {
            std::lock_guard lock(session_->submitLock());
            win::SetEvent(written_.get());
        });
        // Generous: the writer needs only the lock. On failure the writer ends (and is
        // joined by the destructor) once the scan lets the lock go.
        wrote_ = win::WaitForSingleObject(written_.get(), 20000) == win::WAIT_OBJECT_0;
        return S_OK;  // the table stays as it is
    }
    bool wrote() const { return wrote_; }

  private:
    korrel::Session2* session_;
    win::UniqueHandle written_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
    std::thread writer_;
    bool wrote_ = false;
};

TEST_F(NotifyBatchTest, ARestrictionWaitingForAWriterOfTheLibraryDoesNotDeadlock) {
    auto restriction = MakeObject<WaitingForAWriter>(session_.Get());
    ASSERT_EQ(folder_->put_Restriction(restriction.Get()), S_OK);
    SaveMessage(contacts_.Get(), u"Restricted scan");
    RunBatch({{TABLE_CHANGED, nullptr}});
    EXPECT_TRUE(restriction->wrote());
    EXPECT_EQ(Count("onItemChanged"), 1u);
    folder_->put_Restriction(nullptr);
}

// Signals when its table has added a row (the table is then up to date).
class RowAddedSink final : public ComObject<RowAddedSink, IMAPIAdviseSink> {
  public:
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        for (ULONG i = 0; i < count; ++i)
            if (notifications[i].info.tab.ulTableEvent == TABLE_ROW_ADDED)
                win::SetEvent(added_.get());
        return S_OK;
    }
    win::HANDLE added() const { return added_.get(); }

  private:
    win::UniqueHandle added_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
};

// The scan runs without the submit lock, so it can read a message the library has just
// saved before the writer (holding the lock from its save on, as item submission does)
// stores its fingerprint. Such a write is not reported: the batch takes the lock after its
// scan, sees that a write was counted meanwhile and reads what it found again.
TEST_F(NotifyBatchTest, AnOwnWriteTheScanSawBeforeItsFingerprintIsNotReported) {
    ComPtr<IMAPITable> live = FreshTable();
    auto added = MakeObject<RowAddedSink>();
    ULONG connection = 0;
    ASSERT_EQ(live->Advise(fnevTableModified, added.Get(), &connection), S_OK);
    ComPtr<CountingTable> table = Counted(live);
    korrel::HashDb& hashes = session_->HashDatabase("{CONTACTS}");
    win::UniqueHandle saved(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle read(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    Binary written;
    std::thread writer;
    table->aroundChangeRead = [&](const std::function<HRESULT()>& scanRead) {
        writer = std::thread([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                korrel::MapiThreadInit mapi;
                mapi.Init();
                std::lock_guard lock(session_->submitLock());
                ComPtr<IMessage> message;
                EXPECT_EQ(contacts_->CreateMessage(nullptr, 0, message.Put()), S_OK);
                EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
                written = BinaryProp(message.Get(), PR_ENTRYID);
                win::SetEvent(saved.get());
                EXPECT_EQ(win::WaitForSingleObject(read.get(), 20000), win::WAIT_OBJECT_0);
                EXPECT_EQ(hashes.SetHash(HexOf(written), message.Get()), S_OK);
                session_->NoteOwnWrite();
            }
            CoUninitialize();
        });
        EXPECT_EQ(win::WaitForSingleObject(saved.get(), 20000), win::WAIT_OBJECT_0);
        EXPECT_EQ(win::WaitForSingleObject(added->added(), 20000), win::WAIT_OBJECT_0);
        const HRESULT hr = scanRead();
        win::SetEvent(read.get());
        return hr;
    };
    RunBatch({{TABLE_CHANGED, nullptr}}, table);
    if (writer.joinable()) writer.join();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(Count("onItemChanged") + Count("onItemAdded"), 0u);
    EXPECT_EQ(RecordId(written), "");
    live->Unadvise(connection);
}

}  // namespace
