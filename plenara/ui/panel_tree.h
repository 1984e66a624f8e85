// The management panel's tree, read apart from the widgets: every store of the profile with
// only its calendar folders and the folders on their paths. A calendar carries its StoreID as
// tag and the calendar image, a Plenara folder the Plenara image (shown bold); the folders on
// the way carry the plain image and no tag; a store without calendars is left out.
//
// User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "ui/folder_tree.h"

namespace plenara {

// FillTree. Stores and folders that cannot be read are logged and left out.
std::vector<FolderNode> ReadPanelTree(Host& host, CDatabase& database, rdo::IRDOSession* session);

// The key of the first Plenara folder in tree order; "" when there is none.
std::string FirstPlenaraFolder(const std::vector<FolderNode>& tree);

}  // namespace plenara
