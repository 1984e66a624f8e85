#include "ui/panel_members.h"

#include <QString>

#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/merge_sql.h"
#include "ui/dialogs.h"

namespace plenara {
namespace {

std::string Trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

bool SameText(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// `name`, or the first of "name (2)", "name (3)", ... that no subfolder of `parent` has.
std::string FreeNameIn(rdo::IRDOFolder* parent, const std::string& name) {
    com::ComPtr<rdo::IRDOFolders> children;
    if (com::FAILED(parent->get_Folders(children.Put()))) return name;
    auto taken = [&](const std::string& candidate) {
        com::ComPtr<rdo::IRDOFolder> found;
        return com::SUCCEEDED(children->Item(com::Variant(candidate.c_str()).get(), found.Put())) && found;
    };
    std::string candidate = name;
    for (int number = 2; taken(candidate); ++number) candidate = name + " (" + std::to_string(number) + ")";
    return candidate;
}

}  // namespace

std::vector<PanelRow> PlenaraFolderMembers::Load() {
    std::vector<PanelRow> rows;
    try {
        auto records = context_.database.OpenRecordset(sql::SelectMembersOfGroup(groupId_, storeId_));
        for (; records && !records->eof(); records->MoveNext()) {
            PanelRow row;
            row.userName = FieldText(*records, 0);
            row.key = FieldText(*records, 1);
            row.tag = FieldText(*records, 2);
            row.picture = std::atoi(FieldText(*records, 3).c_str()) + 1;
            row.typeText = FieldText(*records, 4) == "1" ? texts_.tpUser : texts_.tpRes;
            if (auto folder = OpenFolder(context_, row.key, row.tag)) {
                row.text = FolderText(folder.Get(), &rdo::IRDOFolder::get_Name);
            } else {
                row.text = row.key;
                row.state = FolderIsGone(context_, row.key, row.tag) ? PanelRow::State::kGone
                                                                     : PanelRow::State::kUnavailable;
            }
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& error) {
        context_.host.LogException(error, "frmManagementPanel_LoadFolderInfo()", 50, LineComment(50));
    }
    return rows;
}

void PlenaraFolderMembers::Save(std::vector<PanelRow>& rows, short schema, bool& schemaChanged) {
    long line = 10;
    // The engines stand still for the whole save, removals included: a merge timer firing
    // while a removed member's copies go would take a copy's deletion for the user's.
    IgnoreChangesON(context_, true);
    try {
        DeletedUsers(rows);
        // The schema is stored before any member is copied or re-marked, so that new members
        // are coloured by it too; a change re-marks every member from now on.
        line = 20;
        if (schema != context_.database.GetColorSchema(groupId_, storeId_)) {
            schemaChanged = true;
            context_.database.Execute(sql::UpdateColorSchema(schema, groupId_, storeId_));
        }
        std::unique_ptr<ProgressWindow> progress =
            context_.dialogs ? context_.dialogs->ShowProgress(texts_.progress) : nullptr;
        if (progress) progress->SetRange(0, static_cast<int>(rows.size()));
        int done = 0;
        for (PanelRow& row : rows) {
            line = 30;
            if (progress) progress->SetValue(++done);
            if (row.state != PanelRow::State::kAvailable) continue;  // kept as stored
            const short type = SameText(row.typeText, texts_.userText) ? kMemberUser : kMemberResource;
            const std::string trimmed = Trimmed(row.userName);
            const std::string name = trimmed.empty() ? " " : trimmed;
            const short color = static_cast<short>(row.picture - 1);
            if (row.isNew) {
                NewUser(row, type, color);
                row.isNew = false;
                continue;
            }
            line = 40;
            if (GetChangedParams(row.key, name, color, type) || schemaChanged)
                ChangeItems(context_, MemberOf(row, name, type, color));
        }
        progress.reset();
    } catch (const std::exception& error) {
        context_.host.LogException(error, "frmManagementPanel_SaveChanges()", line, LineComment(line));
    }
    // This registers every folder again, also when the list is empty now or the save failed.
    IgnoreChangesON(context_, false);
}

void PlenaraFolderMembers::DeletedUsers(std::vector<PanelRow>& rows) {
    auto records = context_.database.OpenRecordset(sql::SelectMemberFolders(groupId_, storeId_));
    std::vector<std::pair<std::string, std::string>> stored;
    for (; records && !records->eof(); records->MoveNext())
        stored.emplace_back(FieldText(*records, 0), FieldText(*records, 1));
    records.reset();
    for (const auto& member : stored) {
        const std::string& folderId = member.first;
        const std::string& fStoreId = member.second;
        auto row = std::find_if(rows.begin(), rows.end(), [&](const PanelRow& r) { return r.key == folderId; });
        if (row != rows.end() && row->state != PanelRow::State::kGone) {
            row->isNew = false;
            continue;
        }
        if (row != rows.end()) rows.erase(row);
        DeleteUser(folderId);
        ForgetSourceUnlessUsed(folderId, fStoreId);
    }
    // Rows whose folders are gone and were never stored have nothing to delete.
    std::erase_if(rows, [](const PanelRow& r) { return r.state == PanelRow::State::kGone; });
}

void PlenaraFolderMembers::ForgetSourceUnlessUsed(const std::string& folderId, const std::string& fStoreId) {
    auto others = context_.database.OpenRecordset(sql::SelectMembershipsOfSource(folderId, fStoreId));
    if (others && !others->eof()) return;
    others.reset();
    RemoveLibraryFolder(context_, folderId);
}

CUser PlenaraFolderMembers::MemberOf(const PanelRow& row, const std::string& name, short type, short color) const {
    CUser member;
    member.Color = color;
    member.FolderID = row.key;
    member.fStoreID = row.tag;
    member.GroupID = groupId_;
    member.gStoreID = storeId_;
    member.UserName = name;
    member.UserType = type;
    return member;
}

bool PlenaraFolderMembers::GetChangedParams(const std::string& folderId, const std::string& name, short color,
                                           short type) {
    auto records = context_.database.OpenRecordset(sql::SelectMemberSettings(folderId, groupId_));
    if (!records || records->eof()) return false;
    return !SameText(FieldText(*records, 0), name) || std::atoi(FieldText(*records, 1).c_str()) != color ||
           std::atoi(FieldText(*records, 2).c_str()) != type;
}

void PlenaraFolderMembers::NewUser(const PanelRow& row, short type, short color) {
    try {
        const CUser member = MemberOf(row, row.userName, type, color);
        context_.database.AddUser(member);
        CopyItems(context_, member);
        // The registration comes with the next AddFoldersToKorrel (when the changes are let go
        // of), which gives the folder the identity of its row.
    } catch (const std::exception& error) {
        context_.host.LogException(error, "frmManagementPanel_NewUser()", 10, LineComment(10));
    }
}

// The pairings and the library's records of the copies go before the copies do, so that no
// deletion of a copy is ever taken for the user's (which would delete the member's own item).
void PlenaraFolderMembers::DeleteUser(const std::string& folderId) {
    com::ComPtr<korrel3::IFolder> watched;
    com::VARIANT_BOOL ignoring = com::VARIANT_FALSE;
    try {
        context_.database.Execute(sql::DeleteMembership(folderId, groupId_));
        std::vector<std::string> copies;
        auto records = context_.database.OpenRecordset(sql::SelectCopiesOfMember(folderId, groupId_));
        for (; records && !records->eof(); records->MoveNext()) copies.push_back(FieldText(*records, 0));
        records.reset();
        if (copies.empty()) return;
        context_.database.Execute(sql::DeletePairingsOfMember(folderId, groupId_));
        watched = LibraryFolder(context_, groupId_, storeId_);
        if (watched && com::SUCCEEDED(watched->get_IgnoreEvents(&ignoring)))
            watched->put_IgnoreEvents(com::VARIANT_TRUE);
        else
            watched.Reset();  // nothing to give back
        std::unique_ptr<ProgressWindow> progress =
            context_.dialogs ? context_.dialogs->ShowProgress(texts_.progressRemove) : nullptr;
        if (progress) progress->SetRange(0, static_cast<int>(copies.size()));
        int done = 0;
        for (const std::string& copy : copies) {
            ForgetLibraryRecord(context_, copy, storeId_);
            DeleteItemByID(context_, copy, storeId_);
            if (progress) progress->SetValue(++done);
            DoEvents();
        }
    } catch (const std::exception& error) {
        context_.host.LogException(error, "frmManagementPanel_DeleteUser()", 10, LineComment(10));
    }
    if (watched) watched->put_IgnoreEvents(ignoring);  // as it was: a mailbox's folder stays ignored
}

void PlenaraFolderMembers::DeletePlenaraFolder(rdo::IRDOFolder* folder,
                                               const std::function<void(const std::string&)>& detach) {
    std::vector<std::pair<std::string, std::string>> sources;
    auto records = context_.database.OpenRecordset(sql::SelectMemberFolders(groupId_, storeId_));
    for (; records && !records->eof(); records->MoveNext())
        sources.emplace_back(FieldText(*records, 0), FieldText(*records, 1));
    records.reset();
    RemovePlenaraFolder(context_.database, groupId_, storeId_);
    DoEvents();
    RemoveLibraryFolder(context_, groupId_);
    for (const auto& [folderId, fStoreId] : sources) ForgetSourceUnlessUsed(folderId, fStoreId);
    if (detach) detach(groupId_);
    com::ComPtr<rdo::IRDOFolder> deleted;
    CheckRedemption(context_.session->GetDefaultFolder(rdo::olFolderDeletedItems, deleted.Put()),
                    "The Deleted Items folder cannot be opened", 40);
    // A folder of that name in Deleted Items already (an earlier one deleted): this one is
    // renamed "Name (2)", "Name (3)", ... so that the move is not refused.
    const std::string name = FolderText(folder, &rdo::IRDOFolder::get_Name);
    const std::string free = FreeNameIn(deleted.Get(), name);
    if (free != name)
        CheckRedemption(folder->put_Name(com::Bstr(free).get()), "The Plenara folder cannot be renamed", 40);
    CheckRedemption(folder->MoveTo(deleted.Get()), "The Plenara folder cannot be moved into Deleted Items", 40);
}

}  // namespace plenara
