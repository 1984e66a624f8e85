// Item locks, jobs and item records of the session.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "folder.h"
#include "item.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "trace_log.h"
#include "win/guid.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::HRESULT;
using com::S_OK;
using com::Variant;
using com::VARIANT_BOOL;
using com::VARIANT_FALSE;
using com::VARIANT_TRUE;

// Fixture over the logged-on session with four helpers. Locked reads the lock flag, Run executes
// one SQL statement, Count counts a table's rows, and Get looks an item up by ID and/or entry ID.
// All of them go through `session_`, so they see exactly what the session itself reads and writes.
class RecordsTest : public korrel_test::LoggedOnTest {
  protected:
    // The flag starts at VARIANT_FALSE, so a failed IsItemLocked call reads as unlocked. The
    // EXPECT still reports the failure. Any nonzero VARIANT_BOOL counts as locked, not only
    // VARIANT_TRUE.
    bool Locked(const char* entry, const char* store) {
        VARIANT_BOOL locked = VARIANT_FALSE;
        EXPECT_EQ(session_->IsItemLocked(Bstr(entry).get(), Bstr(store).get(), &locked), S_OK);
        return locked != VARIANT_FALSE;
    }
    // The ASSERTs inside a void helper return from Run only. A failed prepare or execute is
    // reported, but the calling test keeps running.
    void Run(const char* sql) {
        korrel::LibraryStatement statement(session_->database(), "Test::Run");
        ASSERT_EQ(statement.Prepare(sql), S_OK);
        ASSERT_EQ(statement.Execute(), S_OK);
    }
    // Counts by stepping through every row of a SELECT *, since no COUNT query is used. If Execute
    // leaves `rows` null, the loop never runs and the result is 0. The table name is spliced into
    // the SQL unquoted, so only fixed names are passed.
    long Count(const char* table) {
        korrel::LibraryStatement select(session_->database(), "Test::Count");
        std::unique_ptr<db::oledb::Rowset> rows;
        EXPECT_EQ(select.Prepare(std::string("SELECT * FROM ") + table), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        long count = 0;
        while (rows && rows->MoveNext() == S_OK)
            ++count;
        return count;
    }
    // The third GetItemFromID argument is always passed as Missing, so callers choose only between
    // ID, entry ID or both.
    HRESULT Get(const Variant& id, const Variant& entry, ComPtr<korrel3::IItem>* item) {
        return session_->GetItemFromID(id.get(), entry.get(), Variant::Missing().get(),
                                       item->Put());
    }
};

// A lock is keyed by the pair of entry and store. The same entry in store 00S2 stays unlocked
// while 00S1 holds it.
TEST_F(RecordsTest, LocksFollowTheirAutoUnlockFlag) {
    const Bstr e("00E1"), s("00S1");
    ASSERT_EQ(session_->LockItem(e.get(), s.get(), VARIANT_TRUE), S_OK);
    EXPECT_TRUE(Locked("00E1", "00S1"));
    EXPECT_FALSE(Locked("00E1", "00S2"));
    // DropLock removes a lock that was taken with AutoUnlock TRUE.
    EXPECT_EQ(session_->DropLock(e.get(), s.get()), S_OK);
    EXPECT_FALSE(Locked("00E1", "00S1"));

    // AutoUnlock FALSE stays through DropLock and a second LockItem keeps it FALSE.
    ASSERT_EQ(session_->LockItem(e.get(), s.get(), VARIANT_FALSE), S_OK);
    // Relocking with TRUE does not switch the lock to auto-unlock. That is why the DropLock below
    // leaves it locked.
    ASSERT_EQ(session_->LockItem(e.get(), s.get(), VARIANT_TRUE), S_OK);
    EXPECT_EQ(session_->DropLock(e.get(), s.get()), S_OK);
    EXPECT_TRUE(Locked("00E1", "00S1"));
    // UnlockItem removes the lock whatever its flag. A second UnlockItem finds nothing and returns
    // E_FAIL, so a missing lock is not silently accepted.
    EXPECT_EQ(session_->UnlockItem(e.get(), s.get()), S_OK);
    EXPECT_FALSE(Locked("00E1", "00S1"));
    EXPECT_EQ(session_->UnlockItem(e.get(), s.get()), E_FAIL);

    // Called by name with two arguments, AutoUnlock is TRUE.
    com::Variant ignored;
    // Arguments go in declaration order, entry then store. The AutoUnlock argument is left out so
    // the dispatch default applies.
    std::vector<Variant> args;
    args.emplace_back("00E2");
    args.emplace_back("00S2");
    ASSERT_EQ(com::InvokeByName(static_cast<korrel3::ISession2*>(session_.Get()), u"LockItem",
                                com::DISPATCH_METHOD, args, ignored.Put(), nullptr),
              S_OK);
    // DropLock's result is not checked. The proof of the default is that the lock is gone
    // afterwards, which DropLock only does for AutoUnlock TRUE locks.
    session_->DropLock(Bstr("00E2").get(), Bstr("00S2").get());
    EXPECT_FALSE(Locked("00E2", "00S2"));
}

// The two receive rows are inserted in order: first.krl, then second.krl. Neither file exists on
// disk.
TEST_F(RecordsTest, ResumeJobsQueuesRecordedReceivesInTheirOrderAndCancelClearsResends) {
    Run("INSERT INTO tblUnfinishedReceiveJob (Path,Tag) VALUES ('first.krl','a')");
    Run("INSERT INTO tblUnfinishedReceiveJob (Path,Tag) VALUES ('second.krl','b')");
    Run("INSERT INTO tblUnfinishedResendJob (JobID,FolderID,Recipients) VALUES ('J','F','R')");
    EXPECT_EQ(session_->ResumeJobs(korrel3::kr_rs_Receive), S_OK);
    EXPECT_EQ(session_->ResumeJobs(korrel3::kr_rs_Resend), S_OK);
    // The trace file is read back whole after each step, because the resumed jobs report only
    // through this process-wide log.
    const std::string trace = korrel::TraceLog::Process().path();
    // Binary mode keeps the offsets returned by find exact, so the two "Resuming" lines can be
    // compared by position.
    auto text = [&] {
        std::ifstream in(trace, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // After the two single-kind calls the log holds no "Resuming" line at all. The receive lines
    // only appear once kr_rs_Both is passed.
    EXPECT_EQ(text().find("Resuming"), std::string::npos);
    ASSERT_EQ(session_->ResumeJobs(korrel3::kr_rs_Both), S_OK);
    const std::string after = text();
    // Each find returns the offset of the first match. first.krl being found before second.krl
    // shows the jobs were queued in row order.
    const size_t first = after.find("Resuming first.krl"),
                 second = after.find("Resuming second.krl");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // A job whose file is gone ends at once and takes its row with it.
    ASSERT_EQ(session_->receivePool().WaitIdle(), S_OK);
    EXPECT_EQ(Count("tblUnfinishedReceiveJob"), 0);

    // With Missing as its argument, CancelResend clears the one resend row inserted above.
    EXPECT_EQ(session_->CancelResend(Variant::Missing().get()), S_OK);
    EXPECT_EQ(Count("tblUnfinishedResendJob"), 0);
}

// Registers the calendar, imports one real message and one unknown entry, then checks lookups, bad
// arguments and forgetting.
TEST_F(RecordsTest, ImportedRecordsAreFoundByIdOrEntryIdAndForgotten) {
    // A record of a message in a registered folder carries that folder's ID.
    ComPtr<mapi::IMsgStore> store = OpenFirstStore();
    // Both IDs are taken as raw binary from the first store's properties, then hex-encoded for the
    // string API.
    const auto storeBytes = BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID);
    const std::string storeHex = mapi::HexFromBin(storeBytes.data(), storeBytes.size());
    const auto calendarBytes = BinaryProp(store.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID);
    ComPtr<korrel3::IFolders> folders;
    ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);
    ComPtr<korrel3::IFolder> calendar;
    // The calendar is registered as {CALENDAR}, so records of messages inside it pick up that
    // folder ID.
    ASSERT_EQ(folders->Add(Bstr(mapi::HexFromBin(calendarBytes.data(), calendarBytes.size())).get(),
                           Bstr(storeHex).get(), Variant("{CALENDAR}").get(),
                           Variant::Missing().get(), calendar.Put()),
              S_OK);
    const auto message = SaveMessage(OpenCalendar().Get(), u"lunch");
    const std::string entryHex = mapi::HexFromBin(message.data(), message.size());
    ASSERT_EQ(
        session_->ImportItem(Bstr("{LUNCH}").get(), Bstr(entryHex).get(), Bstr(storeHex).get()),
        S_OK);
    // ImportItem accepts an entry ID that opens no message. The record is still written.
    ASSERT_EQ(
        session_->ImportItem(Bstr("{GONE}").get(), Bstr("00DEAD").get(), Bstr(storeHex).get()),
        S_OK);

    ComPtr<korrel3::IItem> item;
    ASSERT_EQ(Get(Variant("{LUNCH}"), Variant::Missing(), &item), S_OK);
    Bstr entry;
    item->get_EntryID(entry.Put());
    EXPECT_EQ(entry.utf8(), entryHex);
    // The static_cast relies on GetItemFromID handing back the concrete korrel::Item, which is
    // where folderId is read.
    EXPECT_EQ(static_cast<korrel::Item*>(item.Get())->folderId().utf8(), "{CALENDAR}");
    // A lookup by entry ID alone finds the same record and returns its ID, {LUNCH}.
    ASSERT_EQ(Get(Variant::Missing(), Variant(entryHex.c_str()), &item), S_OK);
    Bstr id;
    item->get_ID(id.Put());
    EXPECT_EQ(id.utf8(), "{LUNCH}");
    ASSERT_EQ(Get(Variant("{GONE}"), Variant::Missing(), &item), S_OK);  // its message is gone
    // With no message to open, no folder is attached to the record, so the folder ID is empty.
    EXPECT_EQ(static_cast<korrel::Item*>(item.Get())->folderId().length(), 0u);

    // Not found in three cases: an ID paired with a foreign entry ID (when both are given, both
    // must match), an unknown ID, and a 50-character ID. A call with neither key, or with
    // non-string keys, is E_INVALIDARG.
    const struct {
        Variant id, entry;
        HRESULT expected;
    } misses[] = {
        {Variant("{LUNCH}"), Variant("00BEEF"), com::DISP_E_MEMBERNOTFOUND},
        {Variant("{NOBODY}"), Variant::Missing(), com::DISP_E_MEMBERNOTFOUND},
        {Variant(std::u16string(50, u'x')), Variant::Missing(), com::DISP_E_MEMBERNOTFOUND},
        {Variant::Missing(), Variant::Missing(), E_INVALIDARG},
        {Variant(5), Variant(6), E_INVALIDARG}};
    for (const auto& miss : misses) {
        ComPtr<korrel3::IItem> none;
        EXPECT_EQ(Get(miss.id, miss.entry, &none), miss.expected);
    }
    // An over-long ID is rejected by ImportItem with E_INVALIDARG, while the same ID in a lookup
    // is only reported as not found.
    EXPECT_EQ(session_->ImportItem(Bstr(std::u16string(50, u'x')).get(), Bstr("00").get(),
                                   Bstr("00").get()),
              E_INVALIDARG);

    // After DeleteItem the record is gone, and the same lookup that succeeded before now misses.
    ASSERT_EQ(session_->DeleteItem(Bstr("{LUNCH}").get()), S_OK);
    EXPECT_EQ(Get(Variant("{LUNCH}"), Variant::Missing(), &item), com::DISP_E_MEMBERNOTFOUND);
}

// ImportItem opens a message for its fingerprint only where a registered folder may hold it:
// in a store with a registered folder, or when an identifier does not tell its store.
TEST_F(RecordsTest, OnlyAStoreWithARegisteredFolderHasMessagesOpenedForFingerprints) {
    ComPtr<mapi::IMsgStore> store = OpenFirstStore();
    const auto storeBytes = BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID);
    const auto calendarBytes = BinaryProp(store.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID);
    const auto message = SaveMessage(OpenCalendar().Get(), u"Lunch");
    mapi::EntryId elsewhere;
    ASSERT_EQ(
        mapi::EntryId::Decode(message.data(), static_cast<mapi::ULONG>(message.size()), &elsewhere),
        S_OK);
    elsewhere.provider = win::NewGuid();  // the same message key in another store
    const auto other = elsewhere.Encode();
    ComPtr<korrel3::IFolders> folders;
    ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);
    auto* registered = static_cast<korrel::Folders*>(folders.Get());
    // Before any folder is registered, even the calendar's own message is not in the store of a
    // registered folder.
    EXPECT_FALSE(registered->AnyInStoreOf(mapi::HexFromBin(message.data(), message.size())));
    ComPtr<korrel3::IFolder> calendar;
    ASSERT_EQ(folders->Add(Bstr(mapi::HexFromBin(calendarBytes.data(), calendarBytes.size())).get(),
                           Bstr(mapi::HexFromBin(storeBytes.data(), storeBytes.size())).get(),
                           Variant("{CALENDAR}").get(), Variant::Missing().get(), calendar.Put()),
              S_OK);
    // The three cases: a message in the registered store is opened; the same key under a new
    // provider GUID is not; and "00DEAD", too short to name a store, is opened.
    const struct {
        std::string entryId;
        bool opened;
    } cases[] = {{mapi::HexFromBin(message.data(), message.size()), true},
                 {mapi::HexFromBin(other.data(), other.size()), false},
                 {"00DEAD", true}};
    for (const auto& c : cases)
        EXPECT_EQ(registered->AnyInStoreOf(c.entryId), c.opened) << c.entryId;
}

// The client's record calls share one kept database session: what they read is what the file
// holds now, also rows that other sessions wrote or removed after that session was opened,
// and what DeleteItem removes is gone for the others at once.
TEST_F(RecordsTest, RecordCallsReadWhatOtherSessionsWroteSince) {
    ComPtr<mapi::IMsgStore> store = OpenFirstStore();
    const auto storeBytes = BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID);
    const std::string storeHex = mapi::HexFromBin(storeBytes.data(), storeBytes.size());
    const auto first = SaveMessage(OpenCalendar().Get(), u"review");
    const auto second = SaveMessage(OpenCalendar().Get(), u"retro");
    const std::string firstHex = mapi::HexFromBin(first.data(), first.size());
    const std::string secondHex = mapi::HexFromBin(second.data(), second.size());
    ComPtr<korrel3::IItem> item;
    // {A} is written through ImportItem, while {B} is written with a raw INSERT that bypasses the
    // API. The lookup by entry ID must still find {B}.
    ASSERT_EQ(session_->ImportItem(Bstr("{A}").get(), Bstr(firstHex).get(), Bstr(storeHex).get()),
              S_OK);
    ASSERT_EQ(Get(Variant("{A}"), Variant::Missing(), &item), S_OK);
    Run(("INSERT INTO tblItem (ID,EntryID,StoreID) VALUES ('{B}','" + secondHex + "','" + storeHex +
         "')")
            .c_str());
    ASSERT_EQ(Get(Variant::Missing(), Variant(secondHex.c_str()), &item), S_OK);
    Bstr id;
    item->get_ID(id.Put());
    EXPECT_EQ(id.utf8(), "{B}");
    // {A} is removed behind the API's back, so the next lookup by its ID must miss.
    Run("DELETE * FROM tblItem WHERE ID='{A}'");
    EXPECT_EQ(Get(Variant("{A}"), Variant::Missing(), &item), com::DISP_E_MEMBERNOTFOUND);
    ASSERT_EQ(session_->DeleteItem(Bstr("{B}").get()), S_OK);
    // A count of zero shows DeleteItem removed {B}, and that the raw DELETE removed {A}.
    EXPECT_EQ(Count("tblItem"), 0);
}

// Only a deletion in this mailbox leaves a deletion record: not the replacement of a row,
// not the client's own forgetting of a record (the host re-registers items it rewrites).
TEST_F(RecordsTest, OnlyADeletionInThisMailboxIsRecordedAsOne) {
    ComPtr<mapi::IMsgStore> store = OpenFirstStore();
    const auto storeBytes = BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID);
    const Bstr storeHex(mapi::HexFromBin(storeBytes.data(), storeBytes.size()));
    using Item = korrel::Item;
    // Three ways of removing a record. Only the plain DBDelete, whose default removal kind is not
    // kReplaced, leaves a row in tblDeletedItem.
    const struct {
        const char* name;
        std::function<HRESULT(Item*, const Bstr& id)> remove;
        bool recorded;
    } cases[] = {
        {"deleted", [](Item* item, const Bstr&) { return item->DBDelete(); }, true},
        {"replaced",
         [](Item* item, const Bstr&) {
             return item->DBDelete(nullptr, Item::RowRemoval::kReplaced);
         },
         false},
        {"forgotten by the client",
         [this](Item*, const Bstr& id) { return session_->DeleteItem(id.get()); }, false},
    };
    for (const auto& c : cases) {
        const auto message = SaveMessage(OpenCalendar().Get(), u"standup");
        // Each case gets a fresh GUID, so a deletion row left by an earlier case cannot satisfy a
        // later query.
        const Bstr id(win::GuidToString(win::NewGuid()));
        ASSERT_EQ(session_->ImportItem(id.get(),
                                       Bstr(mapi::HexFromBin(message.data(), message.size())).get(),
                                       storeHex.get()),
                  S_OK);
        ComPtr<korrel3::IItem> item;
        ASSERT_EQ(Get(Variant(id.view()), Variant::Missing(), &item), S_OK);
        ASSERT_EQ(c.remove(static_cast<Item*>(item.Get()), id), S_OK) << c.name;
        korrel::LibraryStatement select(session_->database(), "Test::Deleted");
        std::unique_ptr<db::oledb::Rowset> rows;
        ASSERT_EQ(select.Prepare("SELECT Deleted FROM tblDeletedItem WHERE ID=?"), S_OK);
        // The ID is bound as parameter 1 with korrel::kItemIdSize as its length.
        select.command().SetString(1, id.utf8(), korrel::kItemIdSize);
        ASSERT_EQ(select.Execute(nullptr, &rows), S_OK);
        // Any row returned means the deletion was recorded. No rows means it was not.
        EXPECT_EQ(rows->MoveNext() == S_OK, c.recorded) << c.name;
    }
}

// Two writers that both found no record for a new message (a notification batch and a
// resend meeting it together) give it one record: the second append takes the first's.
TEST_F(RecordsTest, AMessageGetsOneRecordWhenTwoWritersFoundNone) {
    ComPtr<mapi::IMsgStore> store = OpenFirstStore();
    const auto storeBytes = BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID);
    const auto message = SaveMessage(OpenCalendar().Get(), u"Board meeting");
    const Bstr entry(mapi::HexFromBin(message.data(), message.size()));
    const Bstr storeId(mapi::HexFromBin(storeBytes.data(), storeBytes.size()));
    // Both writers are built directly with the same entry and store IDs, imitating two paths that
    // each found no record.
    com::ComPtr<korrel::Item> writers[2];
    for (auto& writer : writers) {
        writer = com::MakeObject<korrel::Item>(korrel::Module(), session_.Get());
        writer->put_EntryID(entry.get());
        writer->setStoreId(storeId);
        // A missing record is a success code other than S_OK. Both reads run before either append.
        const HRESULT read = writer->DBRead();
        ASSERT_TRUE(com::SUCCEEDED(read) && read != S_OK);  // no record yet, for either
    }
    for (auto& writer : writers)
        ASSERT_EQ(writer->DBAppend(), S_OK);
    // After two appends there is one row, and the IDs below show the second append took over the
    // first's ID.
    EXPECT_EQ(Count("tblItem"), 1);
    Bstr first, second;
    writers[0]->get_ID(first.Put());
    writers[1]->get_ID(second.Put());
    EXPECT_EQ(second.utf8(), first.utf8());
    // 38 = 32 hex digits + 4 hyphens + 2 braces.
    EXPECT_EQ(first.length(), 38u);  // a braced GUID

    // A row appended under an ID it already has (a received item's) is written as it is.
    auto received = com::MakeObject<korrel::Item>(korrel::Module(), session_.Get());
    // A preset ID is kept on append, even though its entry ID already has a row.
    received->put_ID(Bstr("{00000007-0000-4000-8000-00000000BEEF}").get());
    received->put_EntryID(entry.get());
    received->setStoreId(storeId);
    ASSERT_EQ(received->DBAppend(), S_OK);
    // That gives a second row for the same entry ID, so the count rises from 1 to 2.
    EXPECT_EQ(Count("tblItem"), 2);
}

}  // namespace
