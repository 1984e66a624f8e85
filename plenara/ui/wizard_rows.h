// What the creation wizard knows of its source list apart from the widgets: one row per source
// calendar, the member (name, type, marker) a row stands for, the name a new row proposes, and
// the path proposed for a new Plenara folder.
//
// User-interface thread only.
#pragma once

#include <string>

#include "outlook/rdo.h"

namespace plenara {

// Pictures index of a row without colour ("none"); a label's picture is label + 1.
inline constexpr int kNoColorPicture = 1;

struct WizardRow {
    std::string key;       // the source folder's EntryID
    std::string text;      // the folder's name
    std::string userName;  // sub-item 1: the name in the markers
    std::string typeText;  // sub-item 2: the language text of the member's type
    std::string tag;       // the folder's StoreID
    int picture = kNoColorPicture;  // index into frmMain.Pictures; the member's colour + 1
};

// The member a row stands for. A row whose type text is not exactly `userText` (the text of
// "optUser") is a resource. The name is the row's name without surrounding blanks, a single
// blank when that leaves nothing; so is the marker of an empty name.
struct RowMember {
    std::string name;
    short type = 0;
    std::string marker;
    short color = 0;
};
RowMember MemberOfRow(const WizardRow& row, const std::string& userText);

// The name a new row proposes for a folder: its name with every occurrence of the default
// calendar's name removed (case-sensitive), cut at the first NUL.
std::string ProposedUserName(const std::string& folderName, const std::string& calendarName);

// Where a new Plenara folder goes: under the default calendar C, named "Group", or "Group1",
// "Group2", ... when that name is taken.
struct TargetProposal {
    std::string path;         // sNewFolderPath, the full path
    std::string calendarPath;  // C's path
    std::string shown;        // what txtPath shows: the path from C's store on ("\Calendar\Group")
    std::string name;         // the new folder's name under C
    size_t start = 0;         // the position from which paths of the default store are shown
};
// Throws HostError when the default calendar or its parent cannot be read.
TargetProposal ProposeTarget(rdo::IRDOSession* session);

// `path` from the 1-based character position `start` on ("" when it is shorter).
std::string PathFrom(const std::string& path, size_t start);

}  // namespace plenara
