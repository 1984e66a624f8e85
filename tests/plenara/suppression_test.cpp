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
    for (plenara::VbTimer* timer : context.mergeTimers)
        EXPECT_FALSE(timer->Armed());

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
// An item is the engine's own write while it lies where the engine wrote it with the exact time
// the write gave it: an edit 100 ns later, or a move to another folder, is a change, and stays
// one when the item is moved back.
TEST(OwnWritesTest, AnItemIsTheEnginesOwnWriteWhileWhereAndAsTheEngineWroteIt) {
    const std::string copy = "0000000063148BA5EEC7794AA69955F1ACD2338E050000000B00000000000000";
    const std::string calendar = "0000000063148BA5EEC7794AA69955F1ACD2338E010000000300000000000000";
    const std::string other = "0000000063148BA5EEC7794AA69955F1ACD2338E010000000700000000000000";
    const std::int64_t written = 134417593000000000;  // 2026-12-14 22:01:40 UTC
    const plenara::OwnWrites::State asWritten{calendar, written};
    struct Case {
        const char* what;
        std::optional<plenara::OwnWrites::State> now;
        bool own;
    };
    for (const Case& c :
         {Case{"as written", asWritten, true}, Case{"unreadable", std::nullopt, false},
          Case{"edited 100 ns later", plenara::OwnWrites::State{calendar, written + 1}, false},
          Case{"moved to another folder", plenara::OwnWrites::State{other, written}, false}}) {
        SCOPED_TRACE(c.what);
        plenara::OwnWrites writes;
        writes.Note(copy, asWritten);
        writes.Note("0000000063148BA5EEC7794AA69955F1ACD2338E050000000C00000000000000",
                    std::nullopt);
        EXPECT_EQ(writes.StillAsWritten(copy, c.now), c.own);
        EXPECT_EQ(writes.StillAsWritten(copy, asWritten), c.own) << "back as written";
        EXPECT_FALSE(writes.StillAsWritten(
            "0000000063148BA5EEC7794AA69955F1ACD2338E050000000C00000000000000", asWritten));
    }
}

// Written again, an item is its last write's; the newest kKept writes are kept.
TEST(OwnWritesTest, TheLastWriteCountsAndTheNewestWritesAreKept) {
    const std::string copy = "0000000063148BA5EEC7794AA69955F1ACD2338E050000000B00000000000000";
    const std::string calendar = "0000000063148BA5EEC7794AA69955F1ACD2338E010000000300000000000000";
    const plenara::OwnWrites::State first{calendar, 134417593000000000},
        second{calendar, 134417596000000000};
    plenara::OwnWrites writes;
    writes.Note(copy, first);
    writes.Note(copy, second);
    EXPECT_TRUE(writes.StillAsWritten(copy, second));
    for (std::size_t i = 1; i < plenara::OwnWrites::kKept; ++i)
        writes.Note("000000006314" + std::to_string(i), first);
    EXPECT_TRUE(writes.StillAsWritten(copy, second));  // the first write's turn did not drop it
    writes.Note("0000000063148BA5EEC7794AA69955F1ACD2338E05000000FF00000000000000", first);
    EXPECT_FALSE(writes.StillAsWritten(copy, second));
    EXPECT_TRUE(writes.StillAsWritten(
        "0000000063148BA5EEC7794AA69955F1ACD2338E05000000FF00000000000000", first));
}

}  // namespace
}  // namespace plenara_test
