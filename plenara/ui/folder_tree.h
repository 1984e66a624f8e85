// The folder pickers' tree, read from the Redemption-style session apart from the widgets:
// one top node per store of the profile with every folder below the store's top folder,
// each with the image of frmMain.Icons that tells its kind.
//
// User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "outlook/rdo.h"

namespace plenara {

struct Host;
class CDatabase;

struct FolderNode {
    std::string key;   // the folder's EntryID (a top node: the store's top folder's)
    std::string tag;   // its StoreID
    std::string text;  // its name (a top node: the store's name)
    int image = 0;     // index into images::Icon
    bool expanded = false;
    std::vector<FolderNode> children;  // sorted by text
};

// The image of a folder by its default item type (rdoItemType, with 6 post and 7 distribution
// list): appointment to distribution list are 2 to 8, mail and anything else 9 ("plain").
int ImageOfItemType(long type);

// A node for `folder` with its key, tag, name and the image of its item type. Throws HostError
// when the folder cannot be read.
FolderNode NodeOfFolder(rdo::IRDOFolder* folder);

// Whether `a` sorts before `b` among a node's children (by text, ignoring case).
bool SortsBefore(const std::string& a, const std::string& b);

// FillTree: the stores in the session's order, each expanded, with its folders sorted below
// it. A folder's image follows its default item type; a store's default Deleted Items,
// Drafts, Outbox, Sent Items and Inbox have their own, and so has a calendar that is a
// Plenara folder of `database`. A node with a calendar among its children is expanded.
// A store or folder that cannot be read is logged ("frmSelectFolder_FillTree()",
// "frmSelectFolder_ExploreFolder()") and left out with what lies below it.
std::vector<FolderNode> ReadFolderTree(Host& host, CDatabase& database, rdo::IRDOSession* session);

}  // namespace plenara
