/*
 * Exercises events, semaphores, waitable timers, mutexes, named objects and critical sections
 * through WaitForSingleObject and WaitForMultipleObjects. Most checks use a zero timeout, so each
 * result shows the object's state at that moment without sleeping. UniqueHandle closes each handle
 * at the end of its scope, and the named-object tests rely on that to make a name disappear.
 * Cross-process cases start WIN_TEST_CHILD through ChildProcess and pass control back and forth
 * with named manual-reset events, so the parent acts only after the child has reached a known
 * step.
 */
#include "win/kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "temp_root.h"

namespace {

using namespace win;
using testing_support::ChildProcess;
using testing_support::RootTest;

using KernelTest = RootTest;

TEST_F(KernelTest, AutoResetEventReleasesOneWaitManualResetReleasesAll) {
    // The first argument selects manual reset and the second the initial state, so automatic
    // starts clear and manual starts signalled.
    UniqueHandle automatic(CreateEvent(FALSE, FALSE, nullptr));
    UniqueHandle manual(CreateEvent(TRUE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(automatic.get()));
    // A successful wait on the auto-reset event clears it, so the next zero-timeout wait times
    // out. The manual-reset event stays signalled across waits until ResetEvent.
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual.get()));
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
}

TEST_F(KernelTest, WaitingThreadWakesWhenAnotherThreadSignals) {
    UniqueHandle event(CreateEvent(FALSE, FALSE, nullptr));
    // The handshake through started makes it likely the waiter is already blocked in its INFINITE
    // wait when SetEvent runs. The expected result is the same either way, since an auto-reset
    // event keeps its signal until a wait takes it.
    UniqueHandle started(CreateEvent(TRUE, FALSE, nullptr));
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        SetEvent(started.get());
        result = WaitForSingleObject(event.get(), INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(started.get(), INFINITE), WAIT_OBJECT_0);
    SetEvent(event.get());
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST_F(KernelTest, WaitForMultipleReturnsLowestSignalledIndexOrWaitsForAll) {
    UniqueHandle events[3] = {UniqueHandle(CreateEvent(TRUE, FALSE, nullptr)),
                              UniqueHandle(CreateEvent(TRUE, TRUE, nullptr)),
                              UniqueHandle(CreateEvent(TRUE, TRUE, nullptr))};
    HANDLE handles[3] = {events[0].get(), events[1].get(), events[2].get()};
    // Only events 1 and 2 start signalled. Wait-any returns WAIT_OBJECT_0 plus the lowest
    // signalled index, here 1, while wait-all times out on event 0. Once event 0 is set, wait-any
    // returns index 0 and wait-all returns WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(events[0].get());
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_OBJECT_0);
    HANDLE twice[2] = {handles[0], handles[0]};
    // Passing the same handle twice to a wait-all is rejected with ERROR_INVALID_PARAMETER instead
    // of being waited on.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A handle value cast from a plain integer makes the wait fail with ERROR_INVALID_HANDLE.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(KernelTest, SemaphoreCountsUpToItsMaximum) {
    // The arguments are the initial count and then the maximum: one count available, at most two.
    UniqueHandle semaphore(CreateSemaphore(1, 2, nullptr));
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
    LONG previous = -1;
    // Releasing 2 from a count of 0 reaches the maximum and reports 0 as the previous count. One
    // more release would pass 2, so it fails with ERROR_TOO_MANY_POSTS, and the two waits after it
    // use up the two counts.
    ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
    // An initial count above the maximum, 3 over 2, makes creation return a null handle.
    EXPECT_EQ(CreateSemaphore(3, 2, nullptr), nullptr);
}

TEST_F(KernelTest, WaitableTimerFiresAfterItsDueTime) {
    UniqueHandle timer(CreateWaitableTimer(FALSE, nullptr));
    // A negative due time is relative, in 100 ns units. Ten million of them make one second, and
    // times 3600 make an hour, so the timer cannot fire during the test.
    std::int64_t later = -10'000'000LL * 3600;  // an hour from now
    ASSERT_TRUE(SetWaitableTimer(timer.get(), &later, 0));
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
    std::int64_t soon = -200'000;  // 20 ms, in 100 ns units
    auto start = std::chrono::steady_clock::now();
    // Setting the timer again replaces the hour-long due time with 20 ms counted from here, which
    // is why start is taken just before.
    ASSERT_TRUE(SetWaitableTimer(timer.get(), &soon, 0));
    EXPECT_EQ(WaitForSingleObject(timer.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);  // a synchronization timer
}

TEST_F(KernelTest, MutexIsRecursiveAndOwnedByOneThread) {
    // The mutex is created owned by this thread, so the wait below adds a second level of
    // ownership instead of blocking.
    UniqueHandle mutex(CreateMutex(TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // second level
    DWORD other = WAIT_FAILED;
    std::thread([&] { other = WaitForSingleObject(mutex.get(), 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    BOOL releasedByOther = TRUE;
    // Only the owning thread may release, so the other thread's ReleaseMutex fails. The owner's
    // two releases undo both levels, and a third fails with ERROR_NOT_OWNER.
    std::thread([&] { releasedByOther = ReleaseMutex(mutex.get()); }).join();
    EXPECT_FALSE(releasedByOther);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST_F(KernelTest, MutexOfAnEndedThreadIsAbandoned) {
    UniqueHandle mutex(CreateMutex(FALSE, nullptr));
    std::thread([&] {
        ASSERT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0);
    }).join();
    // The thread ended while owning the mutex. The next wait still gains ownership but reports
    // WAIT_ABANDONED_0, after which the mutex behaves normally, as the release and the later wait
    // show.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
}

TEST_F(KernelTest, NamedObjectsShareStateAndNameSpace) {
    UniqueHandle first(CreateEvent(FALSE, FALSE, "OnNewPlenara"));
    ASSERT_TRUE(first);
    // A new name leaves last error 0. Creating the same name again returns a handle to the same
    // event with ERROR_ALREADY_EXISTS, so a set through second is seen through first.
    EXPECT_EQ(GetLastError(), 0u);
    UniqueHandle second(CreateEvent(FALSE, FALSE, "OnNewPlenara"));
    ASSERT_TRUE(second);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(second.get());
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
    // Events and mutexes share one name space, so asking for a mutex under an event's name fails
    // with ERROR_INVALID_HANDLE.
    EXPECT_EQ(CreateMutex(FALSE, "OnNewPlenara"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, "onnewplenara"), nullptr);  // names keep case
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Closing both handles destroys the named event, so a later open by that name finds nothing.
    first.reset();
    second.reset();
    EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, "OnNewPlenara"),
              nullptr);  // gone with its handles
}

TEST_F(KernelTest, AutoResetEventSetHereIsConsumedByTheWaitInAnotherProcess) {
    UniqueHandle event(CreateEvent(FALSE, FALSE, "Shared.Event"));
    UniqueHandle ready(CreateEvent(TRUE, FALSE, "Shared.Ready"));
    UniqueHandle done(CreateEvent(TRUE, FALSE, "Shared.Done"));
    // The parent's waits treat Shared.Ready as the sign that the child is waiting and Shared.Done
    // as the sign that its wait returned. Setting the event only between the two shows that the
    // child, not this process, consumed the signal.
    ChildProcess child(WIN_TEST_CHILD,
                       {"consume-event", "Shared.Event", "Shared.Ready", "Shared.Done"});
    ASSERT_TRUE(child.running());
    ASSERT_EQ(WaitForSingleObject(ready.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);  // the child took the signal
}

TEST_F(KernelTest, NamedMutexOfAChildIsSeenAndGoneWhenTheChildIsKilled) {
    UniqueHandle ready(CreateEvent(TRUE, FALSE, "Outlook.Ready"));
    ChildProcess child(WIN_TEST_CHILD, {"hold-mutex", "_outlook_mutex_", "Outlook.Ready"});
    ASSERT_EQ(WaitForSingleObject(ready.get(), INFINITE), WAIT_OBJECT_0);
    // Opening by name succeeds while the child's mutex exists. seen is closed before the kill so
    // that this process holds no handle that could keep the object alive.
    UniqueHandle seen(OpenMutex(MUTEX_MODIFY_STATE, TRUE, "_outlook_mutex_"));
    EXPECT_TRUE(seen);
    seen.reset();
    child.Kill();
    EXPECT_EQ(OpenMutex(MUTEX_MODIFY_STATE, TRUE, "_outlook_mutex_"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelTest, MutexHeldByAKilledProcessIsAbandonedToTheNextWaiter) {
    UniqueHandle ready(CreateEvent(TRUE, FALSE, "Holder.Ready"));
    ChildProcess child(WIN_TEST_CHILD, {"hold-mutex", "Held", "Holder.Ready"});
    ASSERT_EQ(WaitForSingleObject(ready.get(), INFINITE), WAIT_OBJECT_0);
    UniqueHandle mutex(OpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Held"));
    ASSERT_TRUE(mutex);
    // The child holds the mutex, so a zero-timeout wait times out. After the kill, the INFINITE
    // wait returns WAIT_ABANDONED_0 with ownership, which is why ReleaseMutex then succeeds.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);
    child.Kill();
    EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(KernelTest, CriticalSectionIsRecursive) {
    CriticalSection section;
    section.Enter();
    // TryEnter by the thread already inside succeeds and adds a level, so two Leave calls are
    // needed before another thread can enter.
    EXPECT_TRUE(section.TryEnter());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    section.Leave();
    section.Leave();
    std::thread([&] {
        // std::lock_guard compiles only because CriticalSection offers lock and unlock. The other
        // thread gets in only after both levels were left.
        std::lock_guard lock(section);
        otherGotIt = true;
    }).join();
    EXPECT_TRUE(otherGotIt);
}

}  // namespace
