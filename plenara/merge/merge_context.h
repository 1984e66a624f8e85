// What the merge engines and mPlenara share: the host's services, the merge database, the
// Redemption-style session, the sharing library's session, the merge timers, and the
// engine's own-change suppression (bIgnoreChanges, kept as a count so that it nests).
//
// Owned by the application object; user-interface thread only.
#pragma once

#include <functional>
#include <vector>

#include "korrel/korrel3.h"
#include "merge/own_writes.h"
#include "outlook/rdo.h"

namespace plenara {

struct Host;
class CDatabase;
class VbTimer;
class Dialogs;
class MergeClaims;

struct MergeContext {
    MergeContext(Host& h, CDatabase& d) : host(h), database(d) {}

    Host& host;
    CDatabase& database;
    rdo::IRDOSession* session = nullptr;          // oSession
    korrel3::ISession2* korrelSession = nullptr;  // oKorrelSession (may be null)
    VbTimer* timerManageItems = nullptr;          // the store-event engine's quiet period
    VbTimer* timerManageItemsEx = nullptr;        // the library-driven engine's quiet period
    VbTimer* timerSync = nullptr;                 // the library-driven engine's resend pass
    Dialogs* dialogs = nullptr;                   // the forms the engines open (member list)
    // Which Plenara folders on a calendar server this installation merges into; null: all.
    MergeClaims* claims = nullptr;
    // The merge timers held while the engine writes on its own behalf.
    std::vector<VbTimer*> mergeTimers;
    // Whether desk (Outlook) is attached: oOutlook exists.
    std::function<bool()> outlookAttached;
    // IgnoreChangesON's two sides: every engine lets go of its events and folders, and every
    // folder is registered again (AddFoldersToKorrel).
    std::function<void()> stopEvents;
    std::function<void()> registerFolders;

    // bIgnoreChanges: above 0 while the engine writes on its own behalf.
    int ignoreChanges = 0;
    // The Enabled state of the merge timers when the suppression began.
    std::vector<bool> heldTimers;
    // The items the merge wrote and registered with the library, as written: a resend that
    // reports one of them unchanged since is no edit (CPlenaraEx::ManageItems).
    OwnWrites ownWrites;

    bool IgnoringChanges() const { return ignoreChanges > 0; }
};

}  // namespace plenara
