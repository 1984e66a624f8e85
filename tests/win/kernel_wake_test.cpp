// Which waits a change of a kernel object wakes, and that no change is lost between a wait's
// look at its objects and its sleep. BeforeSleepHook runs code on the waiting thread in
// exactly that window, so the cases need neither sleeps nor retries.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_wait.h"
#include "temp_root.h"
#include "win/kernel.h"

namespace {

using namespace win;
using testing_support::RootTest;
using win::detail::BeforeSleepHook;

using KernelWakeTest = RootTest;

// Long enough never to pass in a working wait. A wait whose wake-up was lost sleeps until
// this timeout: it then times out, or (having looked once more) returns late.
constexpr DWORD kNoLostWakeMs = 10'000;

// Waits with kNoLostWakeMs; `*late` tells whether the wait ran into its timeout.
DWORD WaitNoLongerThanNeeded(const std::vector<HANDLE>& handles, bool waitAll, bool* late) {
    auto start = std::chrono::steady_clock::now();
    DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                          waitAll ? TRUE : FALSE, kNoLostWakeMs);
    *late = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kNoLostWakeMs);
    return result;
}

TEST_F(KernelWakeTest, SignalsOfOtherObjectsDoNotWakeAWait) {
    UniqueHandle wanted(CreateEvent(FALSE, FALSE, nullptr));
    UniqueHandle asleep(CreateEvent(TRUE, FALSE, nullptr));
    UniqueHandle otherEvent(CreateEvent(FALSE, FALSE, nullptr));
    UniqueHandle otherSemaphore(CreateSemaphore(0, 100, nullptr));
    int sleeps = 0;
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        BeforeSleepHook hook([&] {
            if (++sleeps == 1) SetEvent(asleep.get());
        });
        result = WaitForSingleObject(wanted.get(), kNoLostWakeMs);
    });
    ASSERT_EQ(WaitForSingleObject(asleep.get(), INFINITE), WAIT_OBJECT_0);
    // The waiter read its word before the hook ran: any wake of it from here on would
    // make it look again and sleep a second time.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(SetEvent(otherEvent.get()));
        ASSERT_TRUE(ReleaseSemaphore(otherSemaphore.get(), 1, nullptr));
    }
    ASSERT_TRUE(SetEvent(wanted.get()));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(sleeps, 1);
}

// A change made after the wait registered and looked, before it sleeps, ends the wait.
TEST_F(KernelWakeTest, ChangeBetweenLookAndSleepIsNotLost) {
    using Change = std::function<void(std::vector<UniqueHandle>&)>;
    struct Case {
        std::string name;
        std::vector<UniqueHandle> objects;
        bool waitAll;
        Change change;  // run on the waiting thread before its first sleep
        DWORD expected;
    };
    auto event = [](const char* name = nullptr) {
        return UniqueHandle(CreateEvent(FALSE, FALSE, name));
    };
    auto semaphore = [](LONG count) { return UniqueHandle(CreateSemaphore(count, 1, nullptr)); };
    auto set = [](size_t index) -> Change {
        return [index](auto& objects) { SetEvent(objects[index].get()); };
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, bool waitAll, Change change, DWORD expected, auto... made) {
        std::vector<UniqueHandle> objects;
        (objects.push_back(std::move(made)), ...);
        cases.push_back(
            {std::move(name), std::move(objects), waitAll, std::move(change), expected});
    };
    add("single auto-reset event", false, set(0), WAIT_OBJECT_0, event());
    add("any of two, the second set", false, set(1), WAIT_OBJECT_0 + 1, event(), event());
    add("all of two, the missing one set", true, set(1), WAIT_OBJECT_0, semaphore(1), event());
    add(
        "semaphore released", false,
        [](auto& objects) { ReleaseSemaphore(objects[0].get(), 1, nullptr); }, WAIT_OBJECT_0,
        semaphore(0));
    add("named event", false, set(0), WAIT_OBJECT_0, event("Plenara.Refresh"));
    add("named and unnamed, the unnamed set", false, set(1), WAIT_OBJECT_0 + 1,
        event("Plenara.Stop"), event());
    add("unnamed and named, the named set", false, set(1), WAIT_OBJECT_0 + 1, event(),
        event("Plenara.Quit"));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HANDLE> handles;
        for (const auto& object : c.objects)
            handles.push_back(object.get());
        int sleeps = 0;
        BeforeSleepHook hook([&] {
            if (++sleeps == 1) c.change(c.objects);
        });
        bool late = false;
        EXPECT_EQ(WaitNoLongerThanNeeded(handles, c.waitAll, &late), c.expected);
        EXPECT_FALSE(late);
        EXPECT_EQ(sleeps, 1);
    }
}

TEST_F(KernelWakeTest, MutexReleasedByItsOwnerBetweenLookAndSleepEndsTheWait) {
    UniqueHandle mutex(CreateMutex(FALSE, nullptr));
    UniqueHandle owned(CreateEvent(FALSE, FALSE, nullptr));
    UniqueHandle release(CreateEvent(FALSE, FALSE, nullptr));
    UniqueHandle released(CreateEvent(FALSE, FALSE, nullptr));
    std::thread owner([&] {
        ASSERT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0);
        SetEvent(owned.get());
        WaitForSingleObject(release.get(), INFINITE);
        ReleaseMutex(mutex.get());
        SetEvent(released.get());
    });
    ASSERT_EQ(WaitForSingleObject(owned.get(), INFINITE), WAIT_OBJECT_0);
    int sleeps = 0;
    DWORD result = WAIT_FAILED;
    bool late = false;
    {
        BeforeSleepHook hook([&] {
            if (++sleeps != 1) return;
            SetEvent(release.get());
            WaitForSingleObject(released.get(), INFINITE);
        });
        result = WaitNoLongerThanNeeded({mutex.get()}, false, &late);
    }
    owner.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(late);
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

// A wait for all that one object's repeated signals wake keeps sleeping, takes nothing, and
// takes one count of each when the last object comes.
TEST_F(KernelWakeTest, WaitAllWithOneObjectSignalledTwiceWaitsForTheOther) {
    UniqueHandle semaphore(CreateSemaphore(0, 5, nullptr));
    UniqueHandle event(CreateEvent(FALSE, FALSE, nullptr));
    HANDLE handles[2] = {semaphore.get(), event.get()};
    int sleeps = 0;
    DWORD result = WAIT_FAILED;
    {
        BeforeSleepHook hook([&] {
            if (++sleeps == 1) {
                ReleaseSemaphore(semaphore.get(), 1, nullptr);
                ReleaseSemaphore(semaphore.get(), 1, nullptr);
            } else if (sleeps == 2) {
                SetEvent(event.get());
            }
        });
        result = WaitForMultipleObjects(2, handles, TRUE, kNoLostWakeMs);
    }
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// A waiter woken for an auto-reset event that another wait took sleeps again, and every
// signal still reaches a waiter: two threads hand one token back and forth.
TEST_F(KernelWakeTest, PingPongBetweenTwoThreadsLosesNoSignal) {
    UniqueHandle ping(CreateEvent(FALSE, FALSE, nullptr));
    UniqueHandle pong(CreateEvent(FALSE, FALSE, nullptr));
    constexpr int kRounds = 2000;
    int answered = 0;
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(ping.get(), kNoLostWakeMs) != WAIT_OBJECT_0) return;
            ++answered;
            SetEvent(pong.get());
        }
    });
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        SetEvent(ping.get());
        if (WaitForSingleObject(pong.get(), kNoLostWakeMs) != WAIT_OBJECT_0) break;
    }
    partner.join();
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(answered, kRounds);
}

}  // namespace
