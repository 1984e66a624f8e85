/*
 * Opens a folder by entry and store ID in desk. When desk runs, this goes through automation on
 * its active explorer; otherwise the desk executable is launched and the entry ID is left in
 * context.folderToShow. The caller's line label is updated before each step, so a thrown HostError
 * is reported against that step.
 */
#include "app/desk_folder.h"

#include "app/app_context.h"
#include "app/automation.h"
#include "app/host_error.h"
#include "win/shell.h"

namespace plenara {

void ShowFolderInDesk(AppContext& context, const std::string& entryId, const std::string& storeId,
                      long& line) {
    line = 20;
    if (context.outlookRunning) {
        // Desk counts as running but no automation object is held yet, so the request is dropped
        // without an error.
        if (!context.outlook) return;
        com::ComPtr<com::IDispatch> ns =
            ObjectOf(CallMethod(context.outlook.Get(), u"GetNamespace", {com::Variant("MAPI")}));
        com::Variant folder = CallMethod(ns.Get(), u"GetFolderFromID",
                                         {com::Variant(entryId.c_str()), com::Variant(storeId.c_str())});
        line = 30;
        com::ComPtr<com::IDispatch> active = ObjectOf(CallMethod(context.outlook.Get(), u"ActiveExplorer"));
        PutProperty(active.Get(), u"CurrentFolder", folder);
        return;
    }
    // desk shows it once its first window has the menu.
    line = 40;
    // Stored before the launch so the new instance's first window can pick it up; only the entry
    // ID is kept, not the store ID.
    context.folderToShow = entryId;
    win::LONG rc = win::ShellExecute("open", "outlook.exe", "", "");
    if (rc != win::ERROR_SUCCESS) throw HostError(ErrorInfo{rc, "outlook.exe cannot be started", "Plenara", line});
}

}  // namespace plenara
