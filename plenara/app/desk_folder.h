// Showing a folder in desk: in the active explorer window when desk runs; otherwise desk is
// started and shows the folder once its first window has the "&Plenara" menu (sFolderToShow).
// User-interface thread only.
#pragma once

#include <string>

namespace plenara {

struct AppContext;

// Throws HostError with the line label of the failing step (20 opening the folder, 30 showing
// it, 40 starting desk).
void ShowFolderInDesk(AppContext& context, const std::string& entryId, const std::string& storeId,
                      long& line);

}  // namespace plenara
