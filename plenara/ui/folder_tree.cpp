/*
 * Builds the folder pickers' tree from a Redemption-style session. ReadFolderTree counts the
 * session's stores and hands each one to a single TreeReader. The reader adds a store node, then
 * walks every folder below the store's top folder depth first. Each folder becomes a FolderNode
 * through NodeOfFolder and gets its image from ImageOfItemType or from the reader's special-folder
 * map, then is inserted among its siblings in SortsBefore order. Errors are caught per store and
 * per folder and logged with a line marker.
 */
#include "ui/folder_tree.h"

#include <QString>
#include <algorithm>
#include <map>

#include "app/host.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "ui/image_lists.h"

namespace plenara {
namespace {

using com::ComPtr;


// Returns one text property as UTF-8; the getter's HRESULT goes through CheckRedemption, so a
// failure is reported under `what` and `line`.
template <class Object>
std::string Read(Object* object, com::HRESULT (Object::*get)(com::BSTR*), const char* what,
                 long line) {
    com::Bstr text;
    CheckRedemption((object->*get)(text.Put()), what, line);
    return text.utf8();
}

// The default folders with images of their own, by their number for GetDefaultFolder.
constexpr std::pair<rdo::LONG, int> kSpecialFolders[] = {
    {rdo::olFolderDeletedItems, images::kIconDeleted}, {rdo::olFolderDrafts, images::kIconDrafts},
    {rdo::olFolderOutbox, images::kIconOutbox},        {rdo::olFolderSentMail, images::kIconSent},
    {rdo::olFolderInbox, images::kIconMail},
};

// One pass over the profile's stores. `special` maps the EntryIDs of the stores' special
// folders read so far to their images.
class TreeReader {
  public:
    TreeReader(Host& host, CDatabase& database) : host_(host), database_(database) {}

    void ReadStore(rdo::IRDOStores* stores, rdo::LONG index, std::vector<FolderNode>* tree) {
        // `line` records the step reached (10 to 40) for LogException and LineComment.
        long line = 10;
        try {
            ComPtr<rdo::IRDOStore> store;
            CheckRedemption(stores->Item(com::Variant(index).get(), store.Put()),
                  "The store cannot be opened", line);
            line = 20;
            ComPtr<rdo::IRDOFolder> top;
            CheckRedemption(store->get_RootFolder(top.Put()), "The store's top folder cannot be opened",
                  line);
            FolderNode node;
            node.key = Read(top.Get(), &rdo::IRDOFolder::get_EntryID, "No EntryID", line);
            node.tag = Read(top.Get(), &rdo::IRDOFolder::get_StoreID, "No StoreID", line);
            node.text = Read(store.Get(), &rdo::IRDOStore::get_Name, "No store name", line);
            node.image = images::kIconPersonal;
            node.expanded = true;
            line = 30;
            // Filled before any child is read, so ExploreFolder already finds this store's default
            // folders in special_.
            NoteSpecialFolders(store.Get());
            tree->push_back(std::move(node));
            line = 40;
            // tree->back() stays valid because nothing else is appended to `tree` while this
            // store's folders are explored.
            ExploreSubfolders(top.Get(), tree->back());
        } catch (const std::exception& error) {
            host_.LogException(error, "frmSelectFolder_FillTree()", line, LineComment(line));
        }
    }

  private:
    // A store without one of them (a public folders store has no Outbox in Outlook) simply
    // has no such image.
    void NoteSpecialFolders(rdo::IRDOStore* store) {
        // A failing lookup skips just that kind; special_ is never cleared, so it holds entries
        // from every store this reader has read.
        for (const auto& [kind, image] : kSpecialFolders) {
            ComPtr<rdo::IRDOFolder> folder;
            com::Bstr entryId;
            if (com::SUCCEEDED(store->GetDefaultFolder(kind, folder.Put())) &&
                com::SUCCEEDED(folder->get_EntryID(entryId.Put())))
                special_[entryId.utf8()] = image;
        }
    }

    void ExploreSubfolders(rdo::IRDOFolder* folder, FolderNode& node) {
        ComPtr<rdo::IRDOFolders> folders;
        CheckRedemption(folder->get_Folders(folders.Put()), "The subfolders cannot be read", 50);
        rdo::LONG count = 0;
        CheckRedemption(folders->get_Count(&count), "The subfolders cannot be counted", 50);
        // The collections are 1-based: for a count of 3 the items read are 1, 2 and 3.
        for (rdo::LONG i = 1; i <= count; ++i)
            ExploreFolder(folders.Get(), i, node);
    }

    // ExploreFolder: the `index`th subfolder under `parent`, then its own subfolders.
    void ExploreFolder(rdo::IRDOFolders* folders, rdo::LONG index, FolderNode& parent) {
        long line = 10;
        try {
            ComPtr<rdo::IRDOFolder> folder;
            CheckRedemption(folders->Item(com::Variant(index).get(), folder.Put()),
                  "The folder cannot be opened", line);
            line = 20;
            FolderNode node = NodeOfFolder(folder.Get());
            const bool calendar = node.image == images::kIconAppointment;
            // A calendar child expands its parent node.
            if (calendar) parent.expanded = true;
            line = 40;
            if (auto special = special_.find(node.key); special != special_.end())
                node.image = special->second;
            // Only calendars are checked against the database, and the Plenara image overrides any
            // other.
            if (calendar && database_.IsGroupFolder(node.key, node.tag))
                node.image = images::kIconPlenara;
            line = 50;
            // upper_bound places the node after every sibling that does not sort after it. Names
            // stay in case-insensitive order, and equal names keep their reading order: "inbox"
            // read after "Inbox" lands behind it.
            auto at = std::upper_bound(parent.children.begin(), parent.children.end(), node.text,
                                       [](const std::string& text, const FolderNode& n) {
                                           return SortsBefore(text, n.text);
                                       });
            FolderNode& added = *parent.children.insert(at, std::move(node));
            // The subfolders go under the stored copy. If reading them fails, this catch logs it
            // and the node stays with whatever children were read.
            ExploreSubfolders(folder.Get(), added);
        } catch (const std::exception& error) {
            // A folder that fails before its insert is left out with its subtree, and its siblings
            // are still read.
            host_.LogException(error, "frmSelectFolder_ExploreFolder()", line, LineComment(line));
        }
    }

    Host& host_;
    CDatabase& database_;
    std::map<std::string, int> special_;
};

}  // namespace

FolderNode NodeOfFolder(rdo::IRDOFolder* folder) {
    FolderNode node;
    node.key = Read(folder, &rdo::IRDOFolder::get_EntryID, "No EntryID", 20);
    node.tag = Read(folder, &rdo::IRDOFolder::get_StoreID, "No StoreID", 20);
    node.text = Read(folder, &rdo::IRDOFolder::get_Name, "No name", 20);
    rdo::LONG type = rdo::olMailItem;
    CheckRedemption(folder->get_DefaultItemType(&type), "No item type", 30);
    node.image = ImageOfItemType(type);
    return node;
}

int ImageOfItemType(long type) {
    constexpr long kDistributionList = 7;
    // Appointment (1) through distribution list (7) map to images 2 to 8. Mail (0), negative types
    // and anything above 7 get the plain image.
    if (type >= rdo::olAppointmentItem && type <= kDistributionList)
        return static_cast<int>(type) + 1;
    return images::kIconPlain;
}

bool SortsBefore(const std::string& a, const std::string& b) {
    // Strings are read as UTF-8 and compared without case, so "archive" sorts before "Inbox" even
    // though 'a' follows 'I' in byte order.
    return QString::compare(QString::fromStdString(a), QString::fromStdString(b),
                            Qt::CaseInsensitive) < 0;
}

std::vector<FolderNode> ReadFolderTree(Host& host, CDatabase& database, rdo::IRDOSession* session) {
    std::vector<FolderNode> tree;
    try {
        // A null session goes to the catch below, and the caller gets an empty tree plus a log
        // entry.
        if (session == nullptr)
            throw HostError(ErrorInfo{91, "Object variable not set", "Plenara", 10});
        ComPtr<rdo::IRDOStores> stores;
        CheckRedemption(session->get_Stores(stores.Put()), "The stores cannot be listed", 10);
        rdo::LONG count = 0;
        CheckRedemption(stores->get_Count(&count), "The stores cannot be counted", 10);
        // ReadStore catches its own errors, so an unreadable store is logged and the next one is
        // still read.
        TreeReader reader(host, database);
        for (rdo::LONG i = 1; i <= count; ++i)
            reader.ReadStore(stores.Get(), i, &tree);
    } catch (const std::exception& error) {
        host.LogException(error, "frmSelectFolder_FillTree()", 10, LineComment(10));
    }
    return tree;
}

}  // namespace plenara
