// Worker pools: jobs queue on the capacity, Shutdown skips jobs that have not started and
// waits for running ones to reach their next step, and a pool works again after it; a stop
// reaches only the jobs added before it; the jobs of one key run one after the other.
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using com::S_OK;
using korrel::CustomThreadPool;
using korrel::PoolJob;

// Records when it starts and ends; a job may be held at its step until released.
struct Journal {
    std::mutex mutex;  // guards events
    std::vector<std::string> events;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    void Note(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
};

class StepJob final : public PoolJob {
  public:
    // `started` is an event (set) or a semaphore (released by one) told when the job starts.
    StepJob(Journal* journal, std::string name, win::HANDLE started, win::HANDLE release,
            bool coversLater = false)
        : journal_(journal),
          name_(std::move(name)),
          started_(started),
          release_(release),
          coversLater_(coversLater) {}
    bool Covers(const PoolJob&) const override { return coversLater_; }
    void Run(win::HANDLE stop) override {
        int now = ++journal_->running;
        for (int seen = journal_->mostRunning; now > seen;)
            journal_->mostRunning.compare_exchange_weak(seen, now);
        journal_->Note(name_ + " start");
        if (started_ && !win::SetEvent(started_)) win::ReleaseSemaphore(started_, 1, nullptr);
        if (release_) {  // one step, then a look at the stop event
            win::HANDLE waits[] = {release_, stop};
            win::WaitForMultipleObjects(2, waits, win::FALSE, win::INFINITE);
        }
        journal_->Note(name_ + " end");
        --journal_->running;
    }

  private:
    Journal* journal_;
    std::string name_;
    win::HANDLE started_, release_;
    bool coversLater_;
};

TEST(CustomThreadPoolTest, CapacityOneRunsJobsOneAfterTheOtherAndShutdownSkipsTheRest) {
    CustomThreadPool pool;
    ASSERT_EQ(pool.Init(1), S_OK);
    Journal journal;
    win::UniqueHandle started(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "first", started.get(), release.get())),
              S_OK);
    ASSERT_EQ(win::WaitForSingleObject(started.get(), 10000), win::WAIT_OBJECT_0);
    for (const char* name : {"second", "third"})
        ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, name, nullptr, nullptr)), S_OK);
    ASSERT_EQ(pool.Shutdown(), S_OK);  // the first ends at its step; the others never start
    EXPECT_EQ(journal.events, (std::vector<std::string>{"first start", "first end"}));

    // After a Shutdown the pool works again.
    win::UniqueHandle again(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "fourth", again.get(), nullptr)), S_OK);
    ASSERT_EQ(win::WaitForSingleObject(again.get(), 10000), win::WAIT_OBJECT_0);
    ASSERT_EQ(pool.Shutdown(), S_OK);
    EXPECT_EQ(journal.events.back(), "fourth end");
}

TEST(CustomThreadPoolTest, AtMostCapacityJobsRunTogether) {
    CustomThreadPool pool;
    ASSERT_EQ(pool.Init(2), S_OK);
    EXPECT_EQ(pool.Shutdown(), S_OK);  // no job yet: at once
    Journal journal;
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle started(win::CreateSemaphore(0, 100, nullptr));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "job" + std::to_string(i),
                                                     started.get(), release.get())),
                  S_OK);
    // Two start and hold their step; a third cannot start before one of them ends.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(win::WaitForSingleObject(started.get(), 10000), win::WAIT_OBJECT_0);
    EXPECT_NE(win::WaitForSingleObject(started.get(), 0), win::WAIT_OBJECT_0);
    win::SetEvent(release.get());
    for (int i = 2; i < 6; ++i)
        ASSERT_EQ(win::WaitForSingleObject(started.get(), 10000), win::WAIT_OBJECT_0);
    ASSERT_EQ(pool.Shutdown(), S_OK);
    EXPECT_EQ(journal.mostRunning.load(), 2);
}

// A stop ends the jobs added before it, running or waiting, and no later Add revives them;
// jobs added after it run normally.
TEST(CustomThreadPoolTest, AStopReachesOnlyTheJobsAddedBeforeIt) {
    CustomThreadPool pool;
    ASSERT_EQ(pool.Init(1), S_OK);
    Journal journal;
    win::UniqueHandle started(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "held", started.get(), release.get())),
              S_OK);
    ASSERT_EQ(win::WaitForSingleObject(started.get(), 10000), win::WAIT_OBJECT_0);
    ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "queued", nullptr, nullptr)), S_OK);
    pool.Stop();  // does not wait: "held" is still at its step
    ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "after", nullptr, nullptr)), S_OK);
    ASSERT_EQ(pool.WaitIdle(), S_OK);
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"held start", "held end", "after start", "after end"}));
}

// Holds its thread until released, whatever the stop.
class HoldJob final : public PoolJob {
  public:
    HoldJob(win::HANDLE started, win::HANDLE release) : started_(started), release_(release) {}
    void Run(win::HANDLE) override {
        win::SetEvent(started_);
        win::WaitForSingleObject(release_, win::INFINITE);
    }

  private:
    win::HANDLE started_, release_;
};

// A job stopped before it began covers nothing: a request of its key added after the stop
// runs although the stopped job would have covered it.
TEST(CustomThreadPoolTest, AStoppedJobDoesNotSwallowALaterOneOfItsKey) {
    CustomThreadPool pool;
    ASSERT_EQ(pool.Init(1), S_OK);
    Journal journal;
    win::UniqueHandle started(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ASSERT_EQ(pool.Add(std::make_unique<HoldJob>(started.get(), release.get())), S_OK);
    ASSERT_EQ(win::WaitForSingleObject(started.get(), 10000), win::WAIT_OBJECT_0);
    // Waits for the one place, then is stopped before it begins.
    ASSERT_EQ(pool.Add("folder",
                       std::make_unique<StepJob>(&journal, "cancelled", nullptr, nullptr, true)),
              S_OK);
    pool.Stop();
    EXPECT_EQ(pool.Add("folder", std::make_unique<StepJob>(&journal, "later", nullptr, nullptr)),
              S_OK);
    win::SetEvent(release.get());
    ASSERT_EQ(pool.WaitIdle(), S_OK);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"later start", "later end"}));
}

// Jobs of one key never run together, whatever the capacity, and run in the order added; a
// job that a waiting one of its key covers is dropped. Other jobs run beside them.
TEST(CustomThreadPoolTest, JobsOfOneKeyRunOneAfterTheOther) {
    CustomThreadPool pool;
    ASSERT_EQ(pool.Init(2), S_OK);
    Journal journal;
    win::UniqueHandle firstStarted(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle otherStarted(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::UniqueHandle release(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ASSERT_EQ(pool.Add("folder", std::make_unique<StepJob>(&journal, "first", firstStarted.get(),
                                                           release.get())),
              S_OK);
    ASSERT_EQ(win::WaitForSingleObject(firstStarted.get(), 10000), win::WAIT_OBJECT_0);
    ASSERT_EQ(
        pool.Add("folder", std::make_unique<StepJob>(&journal, "second", nullptr, nullptr, true)),
        S_OK);
    EXPECT_EQ(pool.Add("folder", std::make_unique<StepJob>(&journal, "covered", nullptr, nullptr)),
              com::S_FALSE);
    // A job of no key takes the second place while the key's second job waits.
    ASSERT_EQ(pool.Add(std::make_unique<StepJob>(&journal, "other", otherStarted.get(), nullptr)),
              S_OK);
    ASSERT_EQ(win::WaitForSingleObject(otherStarted.get(), 10000), win::WAIT_OBJECT_0);
    win::SetEvent(release.get());
    ASSERT_EQ(pool.WaitIdle(), S_OK);
    EXPECT_EQ(journal.mostRunning.load(), 2);  // "first" and "other"
    std::vector<std::string> line;
    for (const std::string& event : journal.events)
        if (event.rfind("other", 0) != 0) line.push_back(event);
    EXPECT_EQ(line,
              (std::vector<std::string>{"first start", "first end", "second start", "second end"}));
}

}  // namespace
