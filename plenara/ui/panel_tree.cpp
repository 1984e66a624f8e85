/*
 * Trims the session's folder tree to calendars and the folders on their paths, and finds the first
 * Plenara folder in it. ReadPanelTree runs Prune depth-first on each store's children; a node
 * counts as a calendar by its image alone, and a store left with no children is dropped.
 */
#include "ui/panel_tree.h"

#include "ui/image_lists.h"

namespace plenara {
namespace {

bool IsCalendar(const FolderNode& node) {
    return node.image == images::kIconAppointment || node.image == images::kIconPlenara;
}

// Keeps a folder that is a calendar or lies on the path to one; false when nothing is left.
bool Prune(FolderNode& node) {
    // Children are pruned first, so a plain folder is kept exactly when some calendar survives
    // beneath it.
    std::erase_if(node.children, [](FolderNode& child) { return !Prune(child); });
    if (IsCalendar(node)) {
        node.expanded = !node.children.empty();
        return true;
    }
    if (node.children.empty()) return false;
    node.image = images::kIconPlain;
    node.tag.clear();
    node.expanded = true;
    return true;
}

}  // namespace

std::vector<FolderNode> ReadPanelTree(Host& host, CDatabase& database, rdo::IRDOSession* session) {
    std::vector<FolderNode> tree = ReadFolderTree(host, database, session);
    std::erase_if(tree, [](FolderNode& store) {
        std::erase_if(store.children, [](FolderNode& child) { return !Prune(child); });
        store.tag.clear();
        store.image = images::kIconPersonal;
        store.expanded = true;
        return store.children.empty();
    });
    return tree;
}

std::string FirstPlenaraFolder(const std::vector<FolderNode>& tree) {
    for (const FolderNode& node : tree) {
        if (node.image == images::kIconPlenara) return node.key;
        // Depth-first, so a Plenara folder nested under an earlier sibling wins over a later one
        // higher up.
        if (std::string key = FirstPlenaraFolder(node.children); !key.empty()) return key;
    }
    return "";
}

}  // namespace plenara
