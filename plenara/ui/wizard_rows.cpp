/*
 * Derives what the creation wizard shows and stores from its source rows and from the default
 * store: a row's member (trimmed name, user or resource type, marker, colour), the user name a new
 * row proposes, and the first free path under the default calendar for a new Plenara folder.
 * ProposeTarget asks the session for folders and tests each candidate path in turn, while the
 * other functions only work on strings.
 */
#include "ui/wizard_rows.h"

#include "app/host_error.h"
#include "com/bstr.h"
#include "merge/m_plenara.h"

namespace plenara {

RowMember MemberOfRow(const WizardRow& row, const std::string& userText) {
    RowMember member;
    const size_t first = row.userName.find_first_not_of(' ');
    if (first != std::string::npos)
        member.name = row.userName.substr(first, row.userName.find_last_not_of(' ') - first + 1);
    member.type = row.typeText == userText ? kMemberUser : kMemberResource;
    // The marker is chosen while the trimmed name may still be empty. Replacing the name by a
    // blank first would make an empty name get a marker built from a blank instead of the blank
    // itself.
    member.marker = member.name.empty() ? " " : OwnerMarker(member.name, member.type, MarkerForm::kFirstCopy);
    if (member.name.empty()) member.name = " ";
    // Pictures are colour + 1, so the "none" picture 1 gives colour 0 and picture 4 gives colour
    // 3.
    member.color = static_cast<short>(row.picture - 1);
    return member;
}

std::string ProposedUserName(const std::string& folderName, const std::string& calendarName) {
    std::string name = folderName.substr(0, folderName.find('\0'));
    if (calendarName.empty()) return name;
    for (size_t at = name.find(calendarName); at != std::string::npos; at = name.find(calendarName, at))
        name.erase(at, calendarName.size());
    return name;
}

std::string PathFrom(const std::string& path, size_t start) {
    return start >= 1 && start <= path.size() ? path.substr(start - 1) : std::string();
}

TargetProposal ProposeTarget(rdo::IRDOSession* session) {
    com::ComPtr<rdo::IRDOFolder> calendar, top, existing;
    CheckRedemption(session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put()),
                    "The default calendar cannot be opened", 30);
    CheckRedemption(calendar->get_Parent(top.Put()), "The default calendar has no parent", 30);
    TargetProposal proposal;
    proposal.calendarPath = FolderText(calendar.Get(), &rdo::IRDOFolder::get_FolderPath);
    // A 1-based position just past the top folder's path, so PathFrom keeps the backslash that
    // follows it: a top path of 7 characters gives start 8, and the shown path begins at that
    // backslash.
    proposal.start = FolderText(top.Get(), &rdo::IRDOFolder::get_FolderPath).size() + 1;
    const std::string base = proposal.calendarPath + "\\Group";
    proposal.path = base;
    // Group, then Group1, Group2 and so on, until GetFolderFromPath fails or yields no folder; the
    // first free path is kept.
    for (int number = 1; com::SUCCEEDED(session->GetFolderFromPath(com::Bstr(proposal.path).get(),
                                                                   existing.Put())) &&
                         existing;
         ++number)
        proposal.path = base + std::to_string(number);
    // What follows the calendar's path and its backslash, such as "Group2".
    proposal.name = proposal.path.substr(proposal.calendarPath.size() + 1);
    proposal.shown = PathFrom(proposal.path, proposal.start);
    return proposal;
}

}  // namespace plenara
