// The notification path: a message saved in a registered folder reaches the client (in its
// single-threaded apartment, the test's thread) from the batch thread, gets a record and a
// stored fingerprint, and is not reported again; a folder that ignores events reports nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "com/apartment.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "module.h"
#include "msg_stores.h"
#include "session.h"
#include "storage/storage.h"
#include "storage_file.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::S_OK;
using com::Variant;

// Each test gets a fixture that opens the first store and registers its calendar through the
// session's folder collection under the checked ID "{CALENDAR}". Reports reach the client in the
// test thread's apartment, so a test serves it with ServeUntil, and often with ServeForQuietPeriod
// after that, before it counts calls.
class NotifyThreadsTest : public korrel_test::LoggedOnTest {
  protected:
    // The base SetUp runs first because session_ and OpenFirstStore come from it; the folder is
    // added last, once the calendar's EntryID and the store's EntryID are both known.
    void SetUp() override {
        LoggedOnTest::SetUp();
        store_ = OpenFirstStore();
        const std::string storeHex = Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID));
        const mapi::Binary calendar = BinaryProp(store_.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID);
        calendarHex_ = Hex(calendar);
        calendar_ = Open<mapi::IMAPIFolder>(calendar, mapi::MAPI_FOLDER);
        ComPtr<korrel3::IFolders> folders;
        ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);
        // The fourth argument is passed as missing. The same "{CALENDAR}" string is later used to
        // pick the hash database that the tests read fingerprints from.
        ASSERT_EQ(
            folders->Add(Bstr(Hex(calendar)).get(), Bstr(storeHex).get(),
                         Variant("{CALENDAR}").get(), Variant::Missing().get(), folder_.Put()),
            S_OK);
    }
    // Releases are done in reverse order of SetUp: the registered folder first, then the calendar
    // and the store, and only then the session through the base TearDown.
    void TearDown() override {
        folder_.Reset();
        calendar_.Reset();
        store_.Reset();
        LoggedOnTest::TearDown();
    }
    // Works on a copy of the client's recorded calls, so the result is a count at the moment of
    // the call; a later report needs another call.
    size_t Count(const char* name) const {
        const auto calls = client_->calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
    }

    // The element names under "1.0"/"Items" of the package file of the calendar's EntryID
    // (empty when there is no such file).
    std::vector<std::u16string> PackedItems() {
        // An empty vector means either that there is no package file for the calendar or that the
        // "1.0"/"Items" storages are missing. Callers treat both the same way, as nothing packed.
        ComPtr<korrel3::IStorageFiles> files;
        EXPECT_EQ(session_->get_StorageFiles(files.Put()), S_OK);
        Variant file;
        // The file is looked up by the calendar's hex EntryID; any result other than S_OK is read
        // as no file.
        if (files->get_Item(Variant(calendarHex_.c_str()).get(), file.Put()) != S_OK) return {};
        Bstr path;
        com::QueryTo<korrel3::IStorageFile>(file.get().punkVal)->get_Path(path.Put());
        ComPtr<com::IStorage> root, version, items;
        const com::DWORD read = com::STGM_READ | com::STGM_SHARE_EXCLUSIVE;
        // This is EXPECT rather than ASSERT because the function returns a value; a failed open
        // leaves root null, and the next line returns empty.
        EXPECT_EQ(
            storage::StgOpenStorage(path.utf8().c_str(), nullptr, read, nullptr, 0, root.Put()),
            S_OK);
        if (!root) return {};
        root->OpenStorage(u"1.0", nullptr, read, nullptr, 0, version.Put());
        if (!version ||
            version->OpenStorage(u"Items", nullptr, read, nullptr, 0, items.Put()) != S_OK)
            return {};
        ComPtr<com::IEnumSTATSTG> elements;
        items->EnumElements(0, nullptr, 0, elements.Put());
        std::vector<std::u16string> names;
        com::STATSTG stat{};
        // Elements are read one at a time. Each name is copied into the vector and then its
        // task-memory allocation is freed, so the STATSTG can be reused for the next element.
        while (elements->Next(1, &stat, nullptr) == S_OK) {
            names.emplace_back(stat.pwcsName);
            com::CoTaskMemFree(stat.pwcsName);
        }
        return names;
    }
    // Reads under the mutex because the client's callback writes reportedId_ while the test thread
    // reads it.
    std::string ReportedId() const {
        std::lock_guard lock(reportedMutex_);
        return reportedId_;
    }

    std::string calendarHex_;
    mutable std::mutex reportedMutex_;  // guards reportedId_ (set in the client's callback)
    std::string reportedId_;
    ComPtr<mapi::IMsgStore> store_;
    ComPtr<mapi::IMAPIFolder> calendar_;
    ComPtr<korrel3::IFolder> folder_;
};

// The thread ID is taken before the save so it can be compared with the thread that was recorded
// for each report.
TEST_F(NotifyThreadsTest, ANewMessageIsReportedOnceOnTheClientsThreadAndRecorded) {
    const std::thread::id clientThread = std::this_thread::get_id();
    const mapi::Binary entry = SaveMessage(calendar_.Get(), u"Planning");
    // A new message may come as either added or changed, so both are counted. The quiet period
    // that follows lets a second, duplicate report arrive before the count is checked for exactly
    // one.
    ASSERT_TRUE(ServeUntil([&] { return Count("onItemAdded") + Count("onItemChanged") >= 1; }));
    ServeForQuietPeriod();
    EXPECT_EQ(Count("onItemAdded") + Count("onItemChanged"), 1u);
    const auto calls = client_->calls();
    const auto threads = client_->threads();
    // calls and threads are indexed together, so the entry at i in threads belongs to the call at
    // i in calls.
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == "onItemAdded" || calls[i] == "onItemChanged") {
            EXPECT_EQ(threads[i], clientThread);
        }

    // The record and the fingerprint are stored: the item is found by its entry identifier.
    ComPtr<korrel3::IItem> item;
    // Only the entry identifier, as hex, is given; the first and third arguments are missing.
    // Success shows that a record exists for the entry.
    EXPECT_EQ(session_->GetItemFromID(Variant::Missing().get(), Variant(Hex(entry).c_str()).get(),
                                      Variant::Missing().get(), item.Put()),
              S_OK);
    korrel::HashDb& hashes = session_->HashDatabase("{CALENDAR}");
    EXPECT_FALSE(hashes.GetHash(Hex(entry)).hash.empty());
}

// IgnoreEvents is set before the save, so the save's event should be neither reported nor
// fingerprinted; the quiet period gives a late report time to show.
TEST_F(NotifyThreadsTest, AFolderIgnoringEventsReportsAndStoresNothing) {
    ASSERT_EQ(folder_->put_IgnoreEvents(com::VARIANT_TRUE), S_OK);
    const mapi::Binary entry = SaveMessage(calendar_.Get(), u"Quiet");
    ServeForQuietPeriod();
    EXPECT_EQ(Count("onItemAdded") + Count("onItemChanged"), 0u);
    EXPECT_TRUE(session_->HashDatabase("{CALENDAR}").GetHash(Hex(entry)).hash.empty());
}

// The first report is waited for before locking so that the creation's own event is not the change
// the lock hides.
TEST_F(NotifyThreadsTest, AnAutoUnlockLockHidesOneChangeAndIsUsedUp) {
    ComPtr<mapi::IMessage> message;
    ASSERT_EQ(calendar_->CreateMessage(nullptr, 0, message.Put()), S_OK);
    ASSERT_EQ(message->SaveChanges(mapi::KEEP_OPEN_READWRITE), S_OK);
    const std::string key = Hex(BinaryProp(message.Get(), mapi::PR_ENTRYID));
    ASSERT_TRUE(ServeUntil([&] { return Count("onItemAdded") + Count("onItemChanged") >= 1; }));
    const size_t before = Count("onItemAdded") + Count("onItemChanged");
    const Bstr entryId(key), storeId(Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID)));
    // The third argument VARIANT_TRUE makes this the auto-unlock lock; the manual-lock test passes
    // VARIANT_FALSE.
    ASSERT_EQ(session_->LockItem(entryId.get(), storeId.get(), com::VARIANT_TRUE), S_OK);
    mapi::SPropValue subject{};
    subject.ulPropTag = mapi::PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<char16_t*>(u"Locked change");
    ASSERT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(mapi::KEEP_OPEN_READWRITE), S_OK);
    com::VARIANT_BOOL locked = com::VARIANT_TRUE;
    // Polls the lock until it reads unlocked, which is the sign that the locked change was
    // consumed. locked starts TRUE, so a call that leaves it untouched keeps the wait going.
    ASSERT_TRUE(ServeUntil([&] {
        session_->IsItemLocked(entryId.get(), storeId.get(), &locked);
        return locked == com::VARIANT_FALSE;
    }));
    ServeForQuietPeriod();
    // Still equal to before: the change was hidden, and since the lock is now gone no later report
    // arrived either.
    EXPECT_EQ(Count("onItemAdded") + Count("onItemChanged"), before);
}

// The client answers in its own apartment and may call the library back meanwhile; what
// it leaves ignoreEvent at decides whether the change is packed for the peers. Either way
// the fingerprint is stored, so the change is not reported again.
TEST_F(NotifyThreadsTest, TheClientsAnswerDecidesWhetherTheChangeIsPacked) {
    // The store EntryID is the same for both passes, so it is built once outside the loop.
    const Bstr storeId(Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID)));
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "ignoreEvent TRUE" : "ignoreEvent FALSE");
        // Inside the report the item must already read as unlocked, and the callback may call
        // IsItemLocked on the session from within it. The ID is stored under the mutex for
        // ReportedId.
        client_->onReport = [&](korrel3::IItem* item, com::VARIANT_BOOL* answer) {
            Bstr entryId, id;
            item->get_EntryID(entryId.Put());
            item->get_ID(id.Put());
            com::VARIANT_BOOL locked = com::VARIANT_TRUE;
            EXPECT_EQ(session_->IsItemLocked(entryId.get(), storeId.get(), &locked), S_OK);
            EXPECT_EQ(locked, com::VARIANT_FALSE);
            std::lock_guard lock(reportedMutex_);
            reportedId_ = id.utf8();
            *answer = ignore ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        };
        // Counts carry over between passes, so each pass measures against its own starting count.
        const size_t before = Count("onItemAdded") + Count("onItemChanged");
        const mapi::Binary entry = SaveMessage(calendar_.Get(), u"Review");
        ASSERT_TRUE(ServeUntil(
            [&] { return Count("onItemAdded") + Count("onItemChanged") == before + 1; }));
        ServeForQuietPeriod();
        EXPECT_EQ(Count("onItemAdded") + Count("onItemChanged"), before + 1);
        EXPECT_FALSE(session_->HashDatabase("{CALENDAR}").GetHash(Hex(entry)).hash.empty());
        // With ignore true the reported ID's element must be absent from "Items", and with false
        // it must be present; either way the fingerprint was checked just above.
        const std::vector<std::u16string> packed = PackedItems();
        const bool found = std::find(packed.begin(), packed.end(),
                                     korrel::PackageElementName(ReportedId())) != packed.end();
        EXPECT_EQ(found, !ignore);
    }
}

// With a manual lock every save is processed but not reported, and this lasts until UnlockItem.
TEST_F(NotifyThreadsTest, AManualLockHidesEveryChangeUntilUnlocked) {
    ComPtr<mapi::IMessage> message;
    ASSERT_EQ(calendar_->CreateMessage(nullptr, 0, message.Put()), S_OK);
    const Bstr storeId(Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID)));
    ASSERT_EQ(message->SaveChanges(mapi::KEEP_OPEN_READWRITE), S_OK);
    const Bstr entryId(Hex(BinaryProp(message.Get(), mapi::PR_ENTRYID)));
    ASSERT_TRUE(ServeUntil([&] { return Count("onItemAdded") + Count("onItemChanged") >= 1; }));
    ServeForQuietPeriod();
    const size_t before = Count("onItemAdded") + Count("onItemChanged");
    ASSERT_EQ(session_->LockItem(entryId.get(), storeId.get(), com::VARIANT_FALSE), S_OK);
    korrel::HashDb& hashes = session_->HashDatabase("{CALENDAR}");
    for (const char16_t* subject : {u"First", u"Second"}) {
        // The hash before each save is kept because the count must not change; a new hash is the
        // only sign that the batch handled the save.
        const std::string hashBefore = hashes.GetHash(entryId.utf8()).hash;
        mapi::SPropValue value{};
        value.ulPropTag = mapi::PR_SUBJECT_W;
        value.Value.lpszW = const_cast<char16_t*>(subject);
        ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(mapi::KEEP_OPEN_READWRITE), S_OK);
        ASSERT_TRUE(ServeUntil([&] { return hashes.GetHash(entryId.utf8()).hash != hashBefore; }));
    }
    com::VARIANT_BOOL locked = com::VARIANT_FALSE;
    session_->IsItemLocked(entryId.get(), storeId.get(), &locked);
    EXPECT_EQ(locked, com::VARIANT_TRUE);
    EXPECT_EQ(Count("onItemAdded") + Count("onItemChanged"), before);
    // After the unlock, the third save is expected to be reported again.
    ASSERT_EQ(session_->UnlockItem(entryId.get(), storeId.get()), S_OK);
    mapi::SPropValue value{};
    value.ulPropTag = mapi::PR_SUBJECT_W;
    value.Value.lpszW = const_cast<char16_t*>(u"Third");
    ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(mapi::KEEP_OPEN_READWRITE), S_OK);
    EXPECT_TRUE(ServeUntil([&] { return Count("onItemChanged") + Count("onItemAdded") > before; }));
}

// A deleted message is reported once; its record and fingerprint go with it.
TEST_F(NotifyThreadsTest, ADeletedMessageIsReportedAndForgotten) {
    // The test waits for the fingerprint as well as the report, so the record exists before the
    // deletion and the deletion is not handled ahead of the addition.
    mapi::Binary entry = SaveMessage(calendar_.Get(), u"Short-lived");
    ASSERT_TRUE(ServeUntil([&] { return Count("onItemAdded") + Count("onItemChanged") >= 1; }));
    korrel::HashDb& hashes = session_->HashDatabase("{CALENDAR}");
    ASSERT_TRUE(ServeUntil([&] { return !hashes.GetHash(Hex(entry)).hash.empty(); }));
    // entry is non-const so that its buffer can be passed as the SBinary's byte pointer.
    mapi::SBinary binary{static_cast<mapi::ULONG>(entry.size()), entry.data()};
    mapi::ENTRYLIST list{1, &binary};
    ASSERT_EQ(calendar_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Count("onItemDeleted") >= 1; }));
    ServeForQuietPeriod();
    EXPECT_EQ(Count("onItemDeleted"), 1u);
    EXPECT_TRUE(hashes.GetHash(Hex(entry)).hash.empty());
    ComPtr<korrel3::IItem> item;
    EXPECT_NE(session_->GetItemFromID(Variant::Missing().get(), Variant(Hex(entry).c_str()).get(),
                                      Variant::Missing().get(), item.Put()),
              S_OK);
}

// The store subscription is made once per store and only for a message store.
TEST_F(NotifyThreadsTest, MsgStoresSubscribesEachStoreOnce) {
    // Adding the same store twice succeeds both times, and a folder is refused with E_INVALIDARG.
    // A later save in the calendar is still reported.
    auto stores = com::MakeObject<korrel::MsgStores>(korrel::Module(), session_.Get());
    EXPECT_EQ(stores->Add(store_.Get()), S_OK);
    EXPECT_EQ(stores->Add(store_.Get()), S_OK);
    EXPECT_EQ(stores->Add(calendar_.Get()), com::E_INVALIDARG);
    SaveMessage(calendar_.Get(), u"Seen by the store");
    ASSERT_TRUE(ServeUntil([&] { return Count("onItemAdded") + Count("onItemChanged") >= 1; }));
}

}  // namespace
