// The Plenara-folder side of the merge procedures: an appointment made in a Plenara folder
// goes into the calendars of the members the user picks (library-driven: of every member)
// and comes back from there as marked copies; an edited copy is written back over its
// source item, whose change then replaces every copy. Siblings (copies of one appointment
// for several members) may follow the edit when the user says so (not library-driven).
//
// Every new item is made and saved before the item it replaces is deleted, so a copy that
// fails never costs the appointment.
#include <QString>
#include <algorithm>

#include "app/debug_log.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/language.h"
#include "app/prompt.h"
#include "app/system.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_sql.h"
#include "merge/merge_procedures.h"
#include "ui/dialogs.h"

namespace plenara {

namespace {

// The owner marker a sibling carries: up to and including the first "]", trimmed, and one
// blank.
std::string MarkerOf(const std::string& subject) {
    const size_t at = subject.find(']');
    const std::string marker = at == std::string::npos ? subject : subject.substr(0, at + 1);
    return QString::fromStdString(marker).trimmed().toStdString() + " ";
}

}  // namespace

std::string MergeProcedures::DefaultCalendarId() {
    com::ComPtr<rdo::IRDOFolder> calendar;
    if (context_.session == nullptr ||
        com::FAILED(context_.session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put())))
        return "";
    return FolderText(calendar.Get(), &rdo::IRDOFolder::get_EntryID);
}

// The members of a Plenara folder whose source folders open, one per source folder.
std::vector<CUser> MergeProcedures::CandidatesOf(const std::string& groupId, const std::string& storeId) {
    std::vector<CUser> members;
    auto rows = context_.database.OpenRecordset(sql::SelectMembersOfGroup(groupId, storeId));
    for (; rows && !rows->eof(); rows->MoveNext()) {
        CUser member;
        member.UserName = FieldText(*rows, 0);
        member.FolderID = FieldText(*rows, 1);
        member.fStoreID = FieldText(*rows, 2);
        member.Color = FieldShort(*rows, 3);
        member.UserType = FieldShort(*rows, 4);
        member.GroupID = groupId;
        member.gStoreID = storeId;
        const bool known = std::any_of(members.begin(), members.end(),
                                       [&](const CUser& m) { return m.FolderID == member.FolderID; });
        if (known) continue;
        if (OpenFolder(context_, member.FolderID, member.fStoreID))
            members.push_back(member);
        else if (libraryDriven() && FolderIsGone(context_, member.FolderID, member.fStoreID))
            RemoveUserFolder(context_.database, member.FolderID, member.fStoreID);
    }
    return members;
}

void MergeProcedures::OnAddedInGroup(rdo::IRDOMail* item) {
    DebugLog(context_.host, 1, Named("OnAddedInGroup()"));
    if (item == nullptr) return;
    const char* procedure = "CPlenara_OnItemAddInGroupFolder()";
    long line = 10;
    try {
        const auto [entryId, groupId, storeId] = PlaceOf(item);
        if (!OpenFolder(context_, groupId, storeId)) return;
        const std::string identity = NewGUID();
        line = 20;
        std::vector<CUser> picked = CandidatesOf(groupId, storeId);
        if (picked.empty()) return;
        line = 30;
        if (!libraryDriven()) {  // library-driven, every member takes the appointment
            if (context_.dialogs == nullptr) return;  // nobody to ask: the item stays as it is
            context_.dialogs->GetUsers(picked, item);
            if (picked.empty()) return;
        }
        const std::string defaultCalendar = DefaultCalendarId();
        int saved = 0;
        for (const CUser& member : picked) {
            line = 40;
            try {
                auto source = OpenFolder(context_, member.FolderID, member.fStoreID);
                if (!source) continue;
                auto copy = CopyItemTo(context_, item, source.Get());
                if (!copy) continue;
                line = 50;
                if (FolderText(source.Get(), &rdo::IRDOFolder::get_EntryID) != defaultCalendar)
                    CheckRedemption(copy->put_MeetingStatus(0), "The meeting state cannot be cleared", line);
                CheckRedemption(copy->put_ReminderSet(com::VARIANT_FALSE), "The reminder cannot be cleared", line);
                CheckRedemption(copy->Save(), "The appointment cannot be saved", line);
                ++saved;
                if (libraryDriven()) ReRegister(copy.Get());
                line = 60;
                const std::string copyId = ItemText(copy.Get(), &rdo::IRDOMail::get_EntryID);
                context_.database.Execute(sql::InsertReservation(copyId, member.FolderID, identity));
                OnAddedInFolder(copy.Get());
            } catch (const std::exception& error) {
                context_.host.LogException(error, procedure, line, LineComment(line));
            }
        }
        line = 70;
        if (saved > 0) {
            DeleteItemByID(context_, entryId, storeId);
            return;
        }
        // Nothing reached a member's calendar: the user's appointment stays, and the user
        // learns why it is still unmarked.
        context_.host.prompt.Ask({GetString(context_.host, "CPlenara", "msgbox2"), "Plenara",
                                  PromptButtons::kOk, PromptIcon::kExclamation, true});
    } catch (const std::exception& error) {
        context_.host.LogException(error, procedure, line, LineComment(line));
    }
}

void MergeProcedures::OnChangedInGroup(rdo::IRDOMail* item) {
    DebugLog(context_.host, 1, Named("OnChangedInGroup"));
    if (item == nullptr) return;
    std::vector<com::ComPtr<rdo::IRDOMail>> list{com::ComPtr<rdo::IRDOMail>(item)};
    if (!libraryDriven()) CollectItems(list);  // library-driven, the siblings stay as they are
    const auto [unused, groupId, groupStoreId] = PlaceOf(item);
    long meetingStatus = 0;
    std::optional<std::string> categories;
    for (const auto& copy : list) {
        long line = 10;
        try {
            WriteBack(copy.Get(), groupId, meetingStatus, categories, line);
        } catch (const std::exception& error) {
            context_.host.LogException(error, "CPlenara_OnChangedInGroup()", line, LineComment(line));
        }
    }
}

// One copy written over its source item: the new source is made and saved first, then
// every pairing points to it, and only then the old source goes. Its change procedure
// replaces every copy of it afterwards, this one included.
void MergeProcedures::WriteBack(rdo::IRDOMail* copy, const std::string& groupId, long& meetingStatus,
                         std::optional<std::string>& categories, long& line) {
    const std::string copyId = ItemText(copy, &rdo::IRDOMail::get_EntryID);
    std::optional<CItem> record = context_.database.GetItem("", copyId);
    if (!record) return;
    std::optional<CUser> member = context_.database.GetUser(record->FolderID, groupId);
    if (!member) return;
    line = 20;
    auto sourceFolder = OpenFolder(context_, member->FolderID, record->fStoreID);
    if (!sourceFolder) {
        if (libraryDriven() && FolderIsGone(context_, member->FolderID, record->fStoreID))
            RemoveUserFolder(context_.database, member->FolderID, record->fStoreID);
        return;
    }
    const std::string sourceStore = FolderText(sourceFolder.Get(), &rdo::IRDOFolder::get_StoreID);
    auto oldSource = OpenItem(context_, record->fItemID, sourceStore);
    const bool outlook2007 = IsOutlook2007(context_);
    if (oldSource) {
        meetingStatus = MeetingStatusOf(oldSource.Get());
        if (outlook2007) categories = ItemText(oldSource.Get(), &rdo::IRDOMail::get_Categories);
    }
    line = 30;
    auto source = CopyItemTo(context_, copy, sourceFolder.Get());
    if (!source) throw HostError(ErrorInfo{91, "The item could not be copied", "Plenara", line});
    line = 40;
    CheckRedemption(source->put_MeetingStatus(static_cast<com::LONG>(meetingStatus)), "The meeting state cannot be set", line);
    if (outlook2007 && categories)
        CheckRedemption(source->put_Categories(com::Bstr(*categories).get()), "The categories cannot be set", line);
    const std::string subject = SubjectBehindMarker(ItemText(source.Get(), &rdo::IRDOMail::get_Subject));
    CheckRedemption(source->put_Subject(com::Bstr(subject).get()), "The subject cannot be set", line);
    if (context_.database.GetColorSchema(groupId, record->gStoreID) == kSchemaMyColors)
        SetLabel(source.Get(), 0, line);
    CheckRedemption(source->put_ReminderSet(com::VARIANT_FALSE), "The reminder cannot be cleared", line);
    CheckRedemption(source->Save(), "The appointment cannot be saved", line);
    line = 50;
    const std::string newSourceId = ItemText(source.Get(), &rdo::IRDOMail::get_EntryID);
    context_.database.Execute(sql::UpdateSourceItem(newSourceId, record->fItemID));
    if (oldSource) {
        ForgetLibraryRecord(context_, record->fItemID, sourceStore);
        DeleteItemByID(context_, record->fItemID, sourceStore);
    }
    ImportIntoLibrary(context_, newSourceId, sourceStore);  // the source as written, under a new record
    context_.ownWrites.Note(newSourceId, WrittenStateOf(source.Get()));
    line = 60;
    OnChangedInFolder(source.Get());
    if (context_.outlookAttached && context_.outlookAttached() && MeetingStatusOf(source.Get()) != 0) {
        source->put_Importance(2);
        source->Send();
    }
}

void MergeProcedures::CollectItems(std::vector<com::ComPtr<rdo::IRDOMail>>& list) {
    long line = 10;
    try {
        if (list.empty()) return;
        rdo::IRDOMail* first = list.front().Get();
        const auto [firstId, groupId, groupStoreId] = PlaceOf(first);
        std::optional<CItem> record = context_.database.GetItem("", firstId);
        if (!record || groupId.empty()) return;
        line = 20;
        auto count = context_.database.OpenRecordset(sql::CountCopiesWithIdentity(groupId, record->ID));
        if (!count || count->eof() || FieldShort(*count, 0) <= 1) return;
        line = 30;
        const PromptAnswer answer = context_.host.prompt.Ask(
            {GetString(context_.host, "CPlenara", "msgbox1"), "Plenara", PromptButtons::kYesNo,
             PromptIcon::kQuestion, true});
        if (answer != PromptAnswer::kYes) return;
        line = 40;
        std::vector<std::string> siblings;
        auto rows = context_.database.OpenRecordset(sql::SelectCopiesWithIdentity(groupId, record->ID));
        for (; rows && !rows->eof(); rows->MoveNext()) siblings.push_back(FieldText(*rows, 0));
        if (siblings.empty()) return;
        std::vector<com::ComPtr<rdo::IRDOMail>> collected;
        for (const std::string& siblingId : siblings) {
            line = 50;
            auto sibling = OpenItem(context_, siblingId, record->gStoreID);
            if (!sibling) continue;
            if (siblingId == firstId) {
                collected.push_back(sibling);
                continue;
            }
            if (auto rebuilt = RebuildSibling(first, sibling.Get(), *record, line))
                collected.push_back(rebuilt);
        }
        list = std::move(collected);
    } catch (const std::exception& error) {
        context_.host.LogException(error, "CPlenara_CollectItems()", line, LineComment(line));
    }
}

// A sibling made anew from the edited copy, keeping its own owner's marker and, by the
// schema, its colour. The new sibling is saved before the old one goes.
com::ComPtr<rdo::IRDOMail> MergeProcedures::RebuildSibling(rdo::IRDOMail* edited, rdo::IRDOMail* sibling,
                                                    const CItem& record, long& line) {
    const std::string siblingId = ItemText(sibling, &rdo::IRDOMail::get_EntryID);
    const std::string groupId = record.GroupID;
    auto group = OpenFolder(context_, groupId, record.gStoreID);
    if (!group) return {};
    const std::string groupStore = FolderText(group.Get(), &rdo::IRDOFolder::get_StoreID);
    const std::string marker = MarkerOf(ItemText(sibling, &rdo::IRDOMail::get_Subject));
    const short siblingLabel = LabelOf(sibling).value_or(0);
    line = 60;
    auto rebuilt = CopyItemTo(context_, edited, group.Get());
    if (!rebuilt) throw HostError(ErrorInfo{91, "The item could not be copied", "Plenara", line});
    const std::string rest = SubjectBehindMarker(ItemText(rebuilt.Get(), &rdo::IRDOMail::get_Subject), "] ");
    CheckRedemption(rebuilt->put_Subject(com::Bstr(TrimSub(marker + rest)).get()), "The subject cannot be set", line);
    switch (context_.database.GetColorSchema(groupId, record.gStoreID)) {
        case kSchemaNoColors: SetLabel(rebuilt.Get(), 0, line); break;
        case kSchemaUserColors: SetLabel(rebuilt.Get(), LabelOf(edited).value_or(0), line); break;
        case kSchemaMyColors: SetLabel(rebuilt.Get(), siblingLabel, line); break;
        default: break;
    }
    CheckRedemption(rebuilt->Save(), "The copy cannot be saved", line);
    line = 70;
    const std::string rebuiltId = ItemText(rebuilt.Get(), &rdo::IRDOMail::get_EntryID);
    context_.database.Execute(sql::UpdateCopy(rebuiltId, siblingId, groupId));
    ForgetLibraryRecord(context_, siblingId, groupStore);
    DeleteItemByID(context_, siblingId, groupStore);
    ImportIntoLibrary(context_, rebuiltId, groupStore);
    return rebuilt;
}

}  // namespace plenara
