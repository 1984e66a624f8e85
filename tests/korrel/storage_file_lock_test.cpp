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

}  // namespace
