// The engine's own-change suppression nests: only the outermost level lets the engines go
// and holds the merge timers, and only its end registers the folders again and gives the
// timers back their state.
#include <gtest/gtest.h>

#include "app/vb_timer.h"
#include "host_fixture.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"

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

}  // namespace
}  // namespace plenara_test
