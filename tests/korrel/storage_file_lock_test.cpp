// One writer at a time holds a package file: a writer that waits on a held file gets the
// timeout error and writes nothing; waiting writers are let through one by one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/apartment.h"
#include "module.h"
#include "storage_file.h"
#include "temp_root.h"
#include "win/kernel.h"

namespace {

using com::Bstr;
using com::S_OK;

class StorageFileLockTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        file_ = com::MakeObject<korrel::StorageFile>(korrel::Module());
        ASSERT_EQ(file_->put_Recipients(Bstr("ann@example.com").get()), S_OK);
    }
    com::ComPtr<korrel::StorageFile> file_;
};

TEST_F(StorageFileLockTest, ASecondWriterTimesOutOnAHeldFileAndWritesNothing) {
    ASSERT_EQ(file_->Lock(), S_OK);
    com::HRESULT second = S_OK;
    std::thread writer([&] {
        com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        second = file_->Lock();
        com::CoUninitialize();
    });
    writer.join();
    EXPECT_EQ(second, korrel::kStorageFileLockTimedOut);
    EXPECT_EQ(file_->Unlock(), S_OK);
    EXPECT_EQ(file_->Lock(), S_OK);  // free again once the holder let go
    EXPECT_EQ(file_->Unlock(), S_OK);
}

TEST_F(StorageFileLockTest, WaitingWritersGetThroughOneAtATime) {
    constexpr int kWriters = 4;
    std::atomic<int> inside{0}, mostInside{0}, written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
            if (file_->Lock() == S_OK) {
                int now = ++inside;
                for (int seen = mostInside; now > seen;)
                    mostInside.compare_exchange_weak(seen, now);
                {  // a writer lets go of what it opened before it gives the file back
                    com::Variant element;
                    const std::string id = "{ITEM-" + std::to_string(w) + "}";
                    if (file_->OpenItem(Bstr(id).get(), element.Put()) == S_OK) ++written;
                }
                --inside;
                file_->Unlock();
            }
            com::CoUninitialize();
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(mostInside.load(), 1);
    EXPECT_EQ(written.load(), kWriters);
}

// A client's stray Unlock while one of the library's writers holds the file (another
// thread) is refused: the writer keeps its hold and its open storages, and nobody else gets
// in until the writer itself lets go.
TEST_F(StorageFileLockTest, AStrayUnlockFromAnotherThreadLeavesAWritersHold) {
    win::UniqueHandle held(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle strayDone(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    com::HRESULT first = com::E_FAIL, second = com::E_FAIL, release = com::E_FAIL;
    std::thread writer([&] {
        com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        if (file_->LockForWriting() == S_OK) {
            com::Variant element;
            first = file_->OpenItem(Bstr("{4E6B2A1C-93D5-4F0E-8C7A-2B1D9E5F6A30}").get(),
                                    element.Put());
            win::SetEvent(held.get());
            win::WaitForSingleObject(strayDone.get(), win::INFINITE);
            element = com::Variant();
            second = file_->OpenItem(Bstr("{A71C0E52-6D3B-48F9-B2E4-0C9D7F1A8356}").get(),
                                     element.Put());
            element = com::Variant();
            release = file_->Unlock();
        }
        com::CoUninitialize();
    });
    win::WaitForSingleObject(held.get(), win::INFINITE);
    EXPECT_EQ(file_->Unlock(), com::E_ACCESSDENIED);
    com::VARIANT_BOOL locked = com::VARIANT_FALSE;
    file_->get_isLocked(&locked);
    EXPECT_NE(locked, com::VARIANT_FALSE);
    win::SetEvent(strayDone.get());
    writer.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(second, S_OK);
    EXPECT_EQ(release, S_OK);
    EXPECT_EQ(file_->Lock(), S_OK);  // free once the writer let go
    EXPECT_EQ(file_->Unlock(), S_OK);
}

}  // namespace
