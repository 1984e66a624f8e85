// Two scans of one folder's hash database at once (a notification batch and a resend job)
// while item submission stores fingerprints from a third thread.
#include <gtest/gtest.h>

#include <thread>

#include "change_finder.h"
#include "mapi_fixture.h"
#include "mapi_objects.h"

namespace {

using namespace mapi_test;

class ChangeFinderThreadsTest : public MapiFixture {};

TEST_F(ChangeFinderThreadsTest, ConcurrentScansAndSetHashKeepTheDatabaseWhole) {
    ComPtr<IMAPIFolder> calendar = OpenCalendar();
    // Sixty saved messages give each scan exactly sixty items to report, which the two size checks
    // after the joins rely on.
    for (int i = 0; i < 60; ++i)
        SaveMessage(calendar.Get(), u"item");
    const Binary folderId = BinaryProp(calendar.Get(), PR_ENTRYID);
    const Binary storeId = BinaryProp(OpenFirstStore().Get(), PR_ENTRYID);
    // One HashDb object is shared by all three threads, and the test adds no locking of its own,
    // so every concurrent access goes through the library's HashDb.
    korrel::HashDb database("{F}");
    ASSERT_EQ(database.Init(root_.path().string() + "/"), S_OK);

    // Each scan thread initialises MAPI and logs on with a session of its own, then opens the
    // folder and store from their entry IDs, so the threads share only the database. An ASSERT
    // failing inside this lambda returns from the lambda, not from the test.
    auto scan = [&](bool checkReadState, korrel::ChangeLists* lists) {
        korrel::MapiThreadInit mapi;
        ASSERT_EQ(mapi.Init(), S_OK);
        ComPtr<IMAPISession> session;
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.Put()),
                  S_OK);
        ComPtr<IMsgStore> store;
        ULONG type = 0;
        ComPtr<IUnknown> object;
        ASSERT_EQ(session->OpenEntry(static_cast<ULONG>(folderId.size()),
                                     reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(folderId.data())),
                                     nullptr, 0, &type, object.Put()),
                  S_OK);
        auto folder = QueryTo<IMAPIFolder>(object.Get());
        ComPtr<IMAPITable> table;
        ASSERT_EQ(folder->GetContentsTable(0, table.Put()), S_OK);
        // The store is opened writable and with MDB_NO_MAIL, so this session does not use it for
        // sending or receiving mail.
        ASSERT_EQ(
            session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()),
                                  reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(storeId.data())),
                                  nullptr, MDB_WRITE | MDB_NO_MAIL, store.Put()),
            S_OK);
        korrel::FindChangedItems finder(database);
        // The two threads differ only in checkReadState (false for the notification batch, true
        // for the resend job) and in the ChangeLists each fills.
        EXPECT_EQ(finder.GetChangedItems(store.Get(), table.Get(), nullptr, nullptr, checkReadState,
                                         0, false, lists),
                  S_OK);
    };
    korrel::ChangeLists notification, resend;
    std::thread first(scan, false, &notification);
    std::thread second(scan, true, &resend);
    std::thread submission([&] {
        // A 32-character hash, the length of an MD5 hex digest.
        const std::string hash(32, '0');
        // Two hundred calls cycle over ten keys, SUBMITTED0 to SUBMITTED9, so each key is set
        // twenty times and only ten records result.
        for (int i = 0; i < 200; ++i)
            database.SetHash("SUBMITTED" + std::to_string(i % 10), &hash, 1);
    });
    // All three threads are joined before the lists or the database size are read.
    first.join();
    second.join();
    submission.join();

    EXPECT_EQ(notification.changed.size(), 60u);
    EXPECT_EQ(resend.changed.size(), 60u);
    // The scans list what they find and note each new message without a fingerprint (so it
    // stays reported until the notification path stores one); submission stored ten.
    EXPECT_EQ(database.size(), 70u);
    // The record left for the first changed item must not hold the first fingerprint the resend
    // scan computed, because scans record new messages without storing one.
    EXPECT_NE(database.GetHash(notification.changed[0]).hash, resend.hashes[0]);
    // SaveMap writes the map under the directory given to Init. A second HashDb of the same name
    // reads it back and must hold all seventy records.
    database.SaveMap();
    korrel::HashDb reloaded("{F}");
    ASSERT_EQ(reloaded.Init(root_.path().string() + "/"), S_OK);
    EXPECT_EQ(reloaded.size(), 70u);
}

}  // namespace
