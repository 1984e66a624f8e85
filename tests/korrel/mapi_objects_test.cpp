// MAPI on the library's threads: the per-thread guard and the store and folder cache.
#include "mapi_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "mapi/entryid.h"
#include "mapi/session.h"
#include "mapi_fixture.h"

namespace {

using namespace mapi_test;

// HexFromBin gives upper-case hex. Lower-casing it lets the tests show that the cache matches IDs
// regardless of case. The cast to unsigned char keeps std::tolower clear of negative char values.
std::string LowerHex(const Binary& bytes) {
    std::string hex = HexFromBin(bytes.data(), bytes.size());
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

using MapiObjectsTest = MapiFixture;

TEST_F(MapiObjectsTest, TheCacheOpensEachStoreAndFolderOnce) {
    auto store = OpenFirstStore();
    korrel::MapiObjectsCache cache(session_.Get());
    std::string storeHex = LowerHex(BinaryProp(store.Get(), PR_STORE_ENTRYID));
    ComPtr<IMsgStore> first, second;
    // The store is opened first by lower-case hex, then by the upper-case hex of the same entry
    // ID.
    ASSERT_EQ(cache.OpenStore(storeHex, first.Put()), S_OK);
    ASSERT_EQ(cache.OpenStore(HexFromBin(BinaryProp(store.Get(), PR_STORE_ENTRYID).data(),
                                         BinaryProp(store.Get(), PR_STORE_ENTRYID).size()),
                              second.Put()),
              S_OK);
    EXPECT_EQ(first.Get(), second.Get());  // the hex's case does not matter

    std::string calendarHex = LowerHex(BinaryProp(store.Get(), PR_IPM_APPOINTMENT_ENTRYID));
    ComPtr<IMAPIFolder> calendar, again;
    ASSERT_EQ(cache.OpenFolder(calendarHex, first.Get(), calendar.Put()), S_OK);
    // A second OpenFolder with the same hex returns the same folder object, not a newly opened
    // one.
    ASSERT_EQ(cache.OpenFolder(calendarHex, first.Get(), again.Put()), S_OK);
    EXPECT_EQ(calendar.Get(), again.Get());

    ComPtr<IMAPIFolder> none;
    // "XYZ" is not hex, so it is refused as an argument before any open is tried.
    EXPECT_EQ(cache.OpenFolder("XYZ", first.Get(), none.Put()), E_INVALIDARG);
    std::string gone = calendarHex;
    // Swapping the last digit between f and e keeps the hex well formed but makes it name no
    // existing folder.
    gone[gone.size() - 1] = gone.back() == 'f' ? 'e' : 'f';  // no such folder
    EXPECT_TRUE(FAILED(cache.OpenFolder(gone, first.Get(), none.Put())));
}

// A pass proves each folder usable by its display name once: a name that read is not read
// again (the folder may go meanwhile: creating the message then tells), one that did not is.
TEST_F(MapiObjectsTest, TheCacheReadsAFoldersDisplayNameUntilItReadsOnce) {
    auto store = OpenFirstStore();
    ComPtr<IMAPIFolder> calendar = OpenCalendar();
    korrel::MapiObjectsCache cache(session_.Get());
    ComPtr<IMAPIFolder> kept, gone;
    ASSERT_EQ(calendar->CreateFolder(FOLDER_GENERIC, const_cast<char16_t*>(u"Team calendar"),
                                     nullptr, nullptr, 0, kept.Put()),
              S_OK);
    ASSERT_EQ(calendar->CreateFolder(FOLDER_GENERIC, const_cast<char16_t*>(u"Team holidays"),
                                     nullptr, nullptr, 0, gone.Put()),
              S_OK);
    const Binary keptId = BinaryProp(kept.Get(), PR_ENTRYID);
    const Binary goneId = BinaryProp(gone.Get(), PR_ENTRYID);
    ComPtr<IMAPIFolder> keptOpen, goneOpen;
    // Both folders are opened through the cache while they still exist.
    ASSERT_EQ(cache.OpenFolder(LowerHex(keptId), store.Get(), keptOpen.Put()), S_OK);
    ASSERT_EQ(cache.OpenFolder(LowerHex(goneId), store.Get(), goneOpen.Put()), S_OK);
    // The name is read while the folder exists, and the cache records that it read.
    EXPECT_EQ(cache.CheckFolderName(LowerHex(keptId), keptOpen.Get()), S_OK);

    for (const Binary& id : {keptId, goneId})
        ASSERT_EQ(calendar->DeleteFolder(static_cast<ULONG>(id.size()),
                                         reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(id.data())),
                                         0, nullptr, DEL_FOLDERS | DEL_MESSAGES),
                  S_OK);
    // The folder's name can no longer be read directly, so the S_OK below must come from the
    // cache's record of the earlier read.
    ASSERT_TRUE(FAILED(korrel::ReadFolderName(keptOpen.Get())));
    // The hex's case does not matter.
    EXPECT_EQ(cache.CheckFolderName(HexFromBin(keptId.data(), keptId.size()), keptOpen.Get()),
              S_OK);
    // The name of the gone folder never read, so each check reads it again and fails again.
    EXPECT_TRUE(FAILED(cache.CheckFolderName(LowerHex(goneId), goneOpen.Get())));
    EXPECT_TRUE(FAILED(cache.CheckFolderName(LowerHex(goneId), goneOpen.Get())));
    // A null folder is refused with E_POINTER.
    EXPECT_EQ(cache.CheckFolderName(LowerHex(goneId), nullptr), E_POINTER);
}

TEST_F(MapiObjectsTest, TheThreadGuardMakesMapiUsableOnItsThread) {
    HRESULT logon = E_FAIL;
    std::thread worker([&logon] {
        // The guard lives for the whole thread body, and Init must succeed before any MAPI call on
        // this thread.
        korrel::MapiThreadInit guard;
        if (FAILED(guard.Init())) return;
        ComPtr<IMAPISession> session;
        // If Init fails, logon keeps E_FAIL and the expectation below fails.
        logon = MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.Put());
    });
    // The thread is joined before logon is read, so its write has finished.
    worker.join();
    EXPECT_EQ(logon, S_OK);
}

}  // namespace
