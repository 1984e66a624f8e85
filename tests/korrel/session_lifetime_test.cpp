// The end of a session while its children and jobs are still about: the session ends on the
// client's thread whoever keeps an item, its pools' jobs may still call the client while it
// waits for them, a kept child answers with a clean error, and one Library's end does not
// close the trace log under another's session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "item.h"
#include "logged_on_fixture.h"
#include "trace_log.h"

namespace {

using com::ComPtr;
using com::HRESULT;
using com::S_OK;
using korrel::Item;

// Ends the test program when the guarded part has not finished in time: a hang fails the
// run with a message instead of blocking it.
class Watchdog {
  public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, what, limit] {
              std::unique_lock lock(mutex_);
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: \"%s\" did not finish; it hangs\n", what);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;  // guards done_
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

// Keeps an item until it is released or its pool stops; tells when it has let the item go.
class KeepItemJob final : public korrel::PoolJob {
  public:
    KeepItemJob(ComPtr<Item> item, win::HANDLE started, win::HANDLE release, win::HANDLE released)
        : item_(std::move(item)), started_(started), release_(release), released_(released) {}
    ~KeepItemJob() override {
        item_.Reset();  // on the worker thread
        win::SetEvent(released_);
    }
    void Run(win::HANDLE stop) override {
        win::SetEvent(started_);
        win::HANDLE waits[] = {release_, stop};
        win::WaitForMultipleObjects(2, waits, win::FALSE, win::INFINITE);
    }

  private:
    ComPtr<Item> item_;
    win::HANDLE started_, release_, released_;
};

// Once its pool is told to stop, reads a setting, which calls the client in its apartment.
class CallClientOnStopJob final : public korrel::PoolJob {
  public:
    CallClientOnStopJob(korrel::Session2* session, win::HANDLE started, HRESULT* result)
        : session_(session), started_(started), result_(result) {}
    void Run(win::HANDLE stop) override {
        win::SetEvent(started_);
        win::WaitForSingleObject(stop, win::INFINITE);
        com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        com::Variant value;
        *result_ = session_->GetRegSetting("Logs", &value);
        com::CoUninitialize();
    }

  private:
    korrel::SessionPointer session_;
    win::HANDLE started_;
    HRESULT* result_;
};

class SessionLifetimeTest : public korrel_test::LoggedOnTest {};

TEST_F(SessionLifetimeTest, AJobThatKeepsAnItemLetsTheSessionEndOnTheClientsThread) {
    win::UniqueHandle started(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle released(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    auto item = com::MakeObject<Item>(korrel::Module(), session_.Get());
    ASSERT_EQ(session_->resendPool().Add(std::make_unique<KeepItemJob>(
                  item, started.get(), release.get(), released.get())),
              S_OK);
    item.Reset();
    ASSERT_EQ(win::WaitForSingleObject(started.get(), win::INFINITE), win::WAIT_OBJECT_0);
    const long before = korrel::Module().objects();
    {
        Watchdog watchdog("the session's end while a job keeps an item");
        EndSession();  // the session ends here, on this thread
        win::SetEvent(release.get());
        ASSERT_EQ(win::WaitForSingleObject(released.get(), win::INFINITE), win::WAIT_OBJECT_0);
    }
    EXPECT_LE(korrel::Module().objects(), before - 3);  // library, session and item are gone
}

TEST_F(SessionLifetimeTest, AJobCallingTheClientWhileTheSessionWaitsForItIsServed) {
    HRESULT result = com::E_UNEXPECTED;
    win::UniqueHandle started(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ASSERT_EQ(session_->receivePool().Add(
                  std::make_unique<CallClientOnStopJob>(session_.Get(), started.get(), &result)),
              S_OK);
    ASSERT_EQ(win::WaitForSingleObject(started.get(), win::INFINITE), win::WAIT_OBJECT_0);
    {
        Watchdog watchdog("the session's end while a job calls the client");
        EndSession();
    }
    // No settings key: the read got through to the client and back.
    EXPECT_EQ(result, korrel::HresultFromWin32(win::ERROR_FILE_NOT_FOUND));
    const auto calls = client_->calls();
    // 3 at logon (the last for the setting DeletedItemDays), 1 for the job's read
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ProductCode"), 4);
    EXPECT_EQ(client_->threads().back(), std::this_thread::get_id());
}

TEST_F(SessionLifetimeTest, AChildKeptAfterTheSessionAnswersThatItHasEnded) {
    auto item = com::MakeObject<Item>(korrel::Module(), session_.Get());
    item->put_EntryID(com::Bstr(u"00AA").get());
    item->setStoreId(com::Bstr(u"00BB"));
    EndSession();

    EXPECT_EQ(item->DBAppend(), korrel::kSessionEnded);
    ComPtr<com::IUnknown> raw;
    EXPECT_EQ(item->get_Raw(raw.Put()), korrel::kSessionEnded);
    ComPtr<korrel3::IFolder> folder;
    item->setParentFolderEntryId(com::Bstr(u"00CC"));
    EXPECT_EQ(item->get_Folder(folder.Put()), korrel::kSessionEnded);
    com::Bstr id;
    EXPECT_EQ(item->get_ID(id.Put()), S_OK);  // its own fields still answer
}

TEST_F(SessionLifetimeTest, TheTraceLogStaysOpenUntilTheLastLibraryEnds) {
    auto second = com::MakeObject<korrel::Library>(korrel::Module());
    ComPtr<korrel3::ISession2> secondSession;
    ASSERT_EQ(second->Logon(client_.Get(), secondSession.Put()), S_OK);
    const std::string trace = korrel::TraceLog::Process().path();
    EndSession();  // the first Library ends

    korrel::TraceLog::Process().Trace("Test::Second", 1, "still traced");
    secondSession.Reset();
    second.Reset();
    korrel::TraceLog::Process().Trace("Test::Second", 2, "after the last");

    std::ifstream in(trace, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Test::Second(1) still traced"), std::string::npos);
    EXPECT_EQ(text.str().find("Test::Second(2)"), std::string::npos);
}

}  // namespace
