// A client that saves a thousand messages into its watched calendar without serving its
// apartment leaves a thousand notification batches waiting (the first is stuck in its
// callback). Every kind of Unadvise on that store must still return: the folder removed from
// the collection, a folder released, a folder given its EntryID again, and the client's own
// store subscription ended. The store's watcher thread, which Unadvise waits for, must never
// be held by the waiting batches.
//
// The Unadvise runs on a thread of its own, so that a hang shows as a timeout; the client's
// thread (the test's) goes on not serving meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "folder.h"
#include "mapi_objects.h"
#include "module.h"
#include "watched_calendar_fixture.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::S_OK;
using com::Variant;

constexpr int kSaves = 1000;
constexpr win::DWORD kGenerous = 60000;  // ms; a failure, not a pause

// Counts notifications (on the watcher thread) and signals once it has seen `expected`.
class CountingSink final : public com::ComObject<CountingSink, mapi::IMAPIAdviseSink> {
  public:
    explicit CountingSink(long expected) : expected_(expected) {}
    com::ULONG OnNotify(com::ULONG count, mapi::NOTIFICATION*) override {
        if ((seen_ += static_cast<long>(count)) >= expected_) win::SetEvent(reached_.get());
        return S_OK;
    }
    win::HANDLE reached() const { return reached_.get(); }

  private:
    const long expected_;
    std::atomic<long> seen_{0};
    win::UniqueHandle reached_{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
};

enum class Unadvise { kFoldersRemove, kFolderReleased, kEntryIdPut, kStoreUnadvise };

class NotifyBacklogTest : public korrel_test::WatchedCalendarTest,
                          public ::testing::WithParamInterface<Unadvise> {};

TEST_P(NotifyBacklogTest, UnadviseReturnsWhileAThousandBatchesWait) {
    const std::string storeHex = Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID));
    // The subscription the Unadvise ends, made before the saves.
    ComPtr<korrel::Folder> second;
    auto storeSink = com::MakeObject<CountingSink>(kSaves);
    com::ULONG storeConnection = 0;
    if (GetParam() == Unadvise::kFolderReleased) {
        second = com::MakeObject<korrel::Folder>(korrel::Module(), session_.Get());
        second->SetCheckedId(u"{SECOND}");
        ASSERT_EQ(second->Register(com::Utf8ToUtf16(storeHex), com::Utf8ToUtf16(calendarHex_)),
                  S_OK);
        ASSERT_TRUE(second->listening());
    }
    if (GetParam() == Unadvise::kStoreUnadvise) {
        ASSERT_EQ(store_->Advise(0, nullptr, mapi::fnevObjectCreated | mapi::fnevObjectModified,
                                 storeSink.Get(), &storeConnection),
                  S_OK);
    }
    // Counts what the watcher delivered on the calendar's table, beside the library's sinks.
    ComPtr<mapi::IMAPITable> table;
    ASSERT_EQ(calendar_->GetContentsTable(0, table.Put()), S_OK);
    auto tableSink = com::MakeObject<CountingSink>(kSaves);
    com::ULONG tableConnection = 0;
    ASSERT_EQ(table->Advise(mapi::fnevTableModified, tableSink.Get(), &tableConnection), S_OK);

    for (int i = 0; i < kSaves; ++i)
        SaveMessage(calendar_.Get(), u"Backlog");
    // Every notification was delivered, to the library's sinks as well: none of them
    // waits for the batches.
    EXPECT_EQ(win::WaitForSingleObject(tableSink->reached(), kGenerous), win::WAIT_OBJECT_0);

    if (GetParam() == Unadvise::kFoldersRemove) folder_.Reset();  // the collection's is the last
    win::UniqueHandle done(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    std::thread unadvise([&] {
        com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        {
            korrel::MapiThreadInit mapi;
            mapi.Init();
            switch (GetParam()) {
                case Unadvise::kFoldersRemove: {
                    ComPtr<korrel3::IFolders> folders;
                    session_->get_Folders(folders.Put());
                    folders->Remove(Variant(calendarHex_.c_str()).get());
                    break;
                }
                case Unadvise::kFolderReleased:
                    second.Reset();
                    break;
                case Unadvise::kEntryIdPut:
                    folder_->put_EntryID(Bstr(calendarHex_).get());
                    break;
                case Unadvise::kStoreUnadvise:
                    store_->Unadvise(storeConnection);
                    break;
            }
        }
        com::CoUninitialize();
        win::SetEvent(done.get());
    });
    const bool returned = win::WaitForSingleObject(done.get(), kGenerous) == win::WAIT_OBJECT_0;
    // On failure the client serves its apartment until the batches let the Unadvise go.
    while (!returned && !ServeUntil([&] { return win::WaitForSingleObject(done.get(), 0) == 0; })) {
    }
    unadvise.join();
    EXPECT_TRUE(returned) << "Unadvise waited for the client's thread";
    table->Unadvise(tableConnection);
}

INSTANTIATE_TEST_SUITE_P(EachKindOfUnadvise, NotifyBacklogTest,
                         ::testing::Values(Unadvise::kFoldersRemove, Unadvise::kFolderReleased,
                                           Unadvise::kEntryIdPut, Unadvise::kStoreUnadvise),
                         [](const ::testing::TestParamInfo<Unadvise>& kind) {
                             switch (kind.param) {
                                 case Unadvise::kFoldersRemove:
                                     return "FoldersRemove";
                                 case Unadvise::kFolderReleased:
                                     return "FolderReleased";
                                 case Unadvise::kEntryIdPut:
                                     return "EntryIdPut";
                                 case Unadvise::kStoreUnadvise:
                                     return "StoreUnadvise";
                             }
                             return "";
                         });

}  // namespace
