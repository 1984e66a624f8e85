// The engine's own-change suppression nests: only the outermost level lets the engines go
// and holds the merge timers, and only its end registers the folders again and gives the
// timers back their state.
#include <gtest/gtest.h>

#include "app/vb_timer.h"
#include "host_fixture.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/own_writes.h"

namespace plenara_test {
namespace {

TEST_F(HostTest, TheSuppressionNestsAndHoldsTheMergeTimers) {
    plenara::CDatabase database(*host_, "Outlook");
    plenara::MergeContext context(*host_, database);
    plenara::VbTimer manageItems, manageItemsEx, sync;
    manageItems.SetInterval(1000);
    sync.SetInterval(10000);
    manageItemsEx.SetInterval(1000);
    manageItemsEx.SetEnabled(false);
    context.mergeTimers = {&manageItems, &manageItemsEx, &sync};
    int stopped = 0, registered = 0;
    context.stopEvents = [&] { ++stopped; };
    context.registerFolders = [&] { ++registered; };

    plenara::IgnoreChangesON(context, true);
    EXPECT_TRUE(context.IgnoringChanges());
    EXPECT_EQ(stopped, 1);
    for (plenara::VbTimer* timer : context.mergeTimers) EXPECT_FALSE(timer->Armed());

    // A dispatch inside the first one's message pump.
    plenara::IgnoreChangesON(context, true);
    plenara::IgnoreChangesON(context, false);
    EXPECT_TRUE(context.IgnoringChanges());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(registered, 0);
    EXPECT_FALSE(sync.Armed());

    plenara::IgnoreChangesON(context, false);
    EXPECT_FALSE(context.IgnoringChanges());
    EXPECT_EQ(registered, 1);
    EXPECT_TRUE(manageItems.Armed());
    EXPECT_FALSE(manageItemsEx.Armed());  // it was off before
    EXPECT_TRUE(sync.Armed());

    plenara::IgnoreChangesON(context, false);  // one too many changes nothing
    EXPECT_EQ(registered, 1);
    EXPECT_FALSE(context.IgnoringChanges());
}

// What the engine wrote is its own write, not an edit, for ten minutes from its last write:
// another modification time (also 100 ns later) is an edit, and a second write of the item
// keeps it known after the first one's time is up.
TEST(OwnWritesTest, AnItemIsTheEnginesOwnWriteForTenMinutesFromItsLastWrite) {
    using namespace std::chrono_literals;
    const std::string copy = "0000000063148BA5EEC7794AA69955F1ACD2338E050000000B00000000000000";
    const std::int64_t written = 134417593000000000;  // 2026-12-14 22:01:40 UTC
    const std::int64_t rewritten = written + 3'000'000'000;  // five minutes later
    const auto at = plenara::OwnWrites::Clock::now();
    plenara::OwnWrites writes;
    writes.Note(copy, written, at);
    writes.Note("0000000063148BA5EEC7794AA69955F1ACD2338E050000000C00000000000000", std::nullopt, at);
    struct Case {
        const char* what;
        std::int64_t modified;
        std::chrono::minutes after;
        bool own;
    };
    for (const Case& c : {Case{"as written", written, 1min, true},
                          Case{"edited", written + 1, 1min, false},
                          Case{"as written, at the end", written, 10min, true}}) {
        EXPECT_EQ(writes.StillAsWritten(copy, c.modified, at + c.after), c.own) << c.what;
    }
    EXPECT_FALSE(writes.StillAsWritten(copy, std::nullopt, at + 1min));
    EXPECT_FALSE(writes.StillAsWritten("0000000063148BA5EEC7794AA69955F1ACD2338E050000000C00000000000000",
                                       written, at + 1min));
    writes.Note(copy, rewritten, at + 5min);
    EXPECT_FALSE(writes.StillAsWritten(copy, written, at + 6min));
    EXPECT_TRUE(writes.StillAsWritten(copy, rewritten, at + 11min));  // the first write's time is up
    EXPECT_FALSE(writes.StillAsWritten(copy, rewritten, at + 16min));
}

}  // namespace
}  // namespace plenara_test
