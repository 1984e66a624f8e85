// What the management panel does with a Plenara folder's members apart from the widgets:
// loading them (LoadFolderInfo), and storing the edits (SaveChanges with DeletedUsers,
// GetChangedParams, NewUser and DeleteUser), and deleting the Plenara folder.
//
// A member whose source folder cannot be opened right now is listed as unavailable and kept
// by a save; one whose folder is really gone (its store answers "not found") is listed as gone
// and removed by the next save. A source folder leaves the sharing library only when no other
// Plenara folder uses it.
//
// User-interface thread only; saving and removing let pending messages run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "outlook/rdo.h"

namespace plenara {

struct MergeContext;
class ProgressWindow;

struct PanelRow {
    enum class State { kAvailable, kUnavailable, kGone };
    std::string key;       // the source folder's EntryID
    std::string text;      // its name (its EntryID when it cannot be opened)
    std::string userName;  // sub-item 1
    std::string typeText;  // sub-item 2
    std::string tag;       // its StoreID
    int picture = 1;       // the member's colour + 1
    bool isNew = false;    // added in the panel and not yet stored
    State state = State::kAvailable;
};

// The language texts the member rows are written and read with.
struct PanelTexts {
    std::string tpUser, tpRes;  // type texts of loaded rows
    std::string userText;       // frmManagementPanel/optUser: a row whose type is this is a user
    std::string progress, progressRemove;
};

class PlenaraFolderMembers {
  public:
    PlenaraFolderMembers(MergeContext& context, std::string groupId, std::string storeId, PanelTexts texts)
        : context_(context), groupId_(std::move(groupId)), storeId_(std::move(storeId)), texts_(std::move(texts)) {}

    // The stored members, in the order of the Users table.
    std::vector<PanelRow> Load();

    // SaveChanges with `rows` as listed and colour schema `schema`. `schemaChanged` is
    // bSchemaChanged: set once a save wrote another schema, and from then on every member is
    // re-marked. Rows stored by this save lose their mark of being new.
    void Save(std::vector<PanelRow>& rows, short schema, bool& schemaChanged);

    // Deletes the Plenara folder: its rows, its registrations (the library, the engines
    // through `detach`) and the folder itself, moved into the default Deleted Items folder.
    // Throws HostError when the move fails (after the rows are gone).
    void DeletePlenaraFolder(rdo::IRDOFolder* folder, const std::function<void(const std::string&)>& detach);

  private:
    void DeletedUsers(std::vector<PanelRow>& rows);
    // The Users record of a row in this Plenara folder.
    struct CUser MemberOf(const PanelRow& row, const std::string& name, short type, short color) const;
    bool GetChangedParams(const std::string& folderId, const std::string& name, short color, short type);
    void NewUser(const PanelRow& row, short type, short color);
    void DeleteUser(const std::string& folderId);
    // Removes a source folder from the sharing library unless another Plenara folder uses it.
    void ForgetSourceUnlessUsed(const std::string& folderId, const std::string& fStoreId);

    MergeContext& context_;
    std::string groupId_, storeId_;
    PanelTexts texts_;
};

}  // namespace plenara
