// The apartment pump: calls that other threads queue for the user-interface thread's
// apartment run inside Qt's event loop, and DoEvents runs them too.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app/event_pump.h"
#include "com/apartment.h"

namespace {

using namespace plenara;

TEST(ApartmentPump, QueuedCallsRunInQtsEventLoop) {
    ApartmentPump pump;
    ASSERT_TRUE(com::SUCCEEDED(pump.status()));
    com::ApartmentRef apartment = com::ApartmentRef::Current();
    ASSERT_TRUE(apartment && apartment.singleThreaded());
    const std::thread::id ui = std::this_thread::get_id();

    QEventLoop loop;
    std::atomic<bool> ranOnUi{false};
    std::thread caller([&] {
        apartment.Post([&] {
            ranOnUi = std::this_thread::get_id() == ui;
            loop.quit();
        });
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // a failing test must not hang
    loop.exec();
    caller.join();
    EXPECT_TRUE(ranOnUi);

    // "Let pending messages run" serves the apartment as well.
    std::atomic<int> runs{0};
    std::thread second([&] { apartment.Post([&] { ++runs; }); });
    second.join();
    DoEvents();
    EXPECT_EQ(runs, 1);
}

TEST(ApartmentPump, AWaitKeepsServingCalls) {
    ApartmentPump pump;
    com::ApartmentRef apartment = com::ApartmentRef::Current();
    std::atomic<bool> ran{false};
    std::thread caller([&] { apartment.Post([&] { ran = true; }); });
    caller.join();
    WaitLettingEventsRun(20);
    EXPECT_TRUE(ran);
}

}  // namespace
