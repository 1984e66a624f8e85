// desk's entries in the registry: the program under App Paths as "outlook.exe" (so a shell
// start of Outlook starts desk), the local server of "Outlook.Application", and the Outlook version value that object-model clients read
// ("11.0.0.8312" by default, "12.0.0.6423" for Outlook 2007 behaviour, where appointments
// have categories).
#pragma once

#include <string>

#include "com/guid.h"
#include "win/types.h"

namespace desk {

// HKEY_LOCAL_MACHINE keys and value names.
inline constexpr const char* kOutlookKey = "Software\\Microsoft\\Office\\Outlook";
inline constexpr const char* kVersionValue = "Version";
inline constexpr const char* kOutlookProgram = "outlook.exe";
inline constexpr com::CLSID CLSID_OutlookApplication =
    com::MakeGuid("0006F03A-0000-0000-C000-000000000046");
// "Desk.Driver": desk's own class for tests and scripts, served by the same program.
inline constexpr com::CLSID CLSID_DeskDriver = com::MakeGuid("5B1E7C42-9D3A-4F6E-8C21-7A4D2E9B0F13");

// HKEY_CURRENT_USER key and REG_DWORD value of the menu bar's behaviour at a folder switch:
// non-zero makes an explorer build its menu bar afresh whenever it shows another folder,
// dropping the controls that add-ins added, as Outlook 2003 and earlier may do. Desk playing
// Outlook 2007 (12.x) never does. Missing or 0: the menu bar is kept.
inline constexpr const char* kOptionsKey = "Software\\Microsoft\\Office\\Outlook\\Options";
inline constexpr const char* kRebuildMenuBarValue = "RebuildMenuBarOnFolderSwitch";

// Whether a folder switch rebuilds the menu bar for desk playing `major` (read at every switch).
bool RebuildsMenuBarOnFolderSwitch(int major);

// The version text desk reports for a major version (11 or 12; others give 11's text).
std::string VersionText(int major);

// Writes App Paths\outlook.exe = `program`, `program` as the local server of
// "Outlook.Application" and of "Desk.Driver", and the version value for `major`.
win::LONG RegisterDesk(const std::string& program, int major);
// Removes all three.
win::LONG UnregisterDesk();
// The major version the registry names (the number before the first dot); 11 when the value
// is missing or unreadable.
int RegisteredMajorVersion();
// Writes the default version value when there is none (a first start without --register).
win::LONG EnsureVersionValue();

}  // namespace desk
