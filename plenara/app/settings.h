// The host's settings under "Software\Velmora\Plenara", each with its default and the value
// written back, and the one value the host writes for the sharing library.
#pragma once

#include <string>

#include "app/registry.h"

namespace plenara {

inline constexpr char kPlenaraKey[] = "Software\\Velmora\\Plenara";
inline constexpr char kKorrelSettingsKey[] = "Software\\Velmora\\Korrel\\1.0\\Plenara\\Settings";

// The installation folder: the user's InstDir when that folder exists, else the machine's,
// else `programFolder` (which ends in "/"); the result is stored for the user. The root key
// is the user's again afterwards.
std::string ReadInstDir(CRegistry& registry, const std::string& programFolder);

// The debug switch: "1" turns the debug log on; every other value (absent, "0", "yes",
// "abc") leaves it off and is never an error.
bool ReadDebug(CRegistry& registry);

// Seconds between synchronisation passes: missing or negative becomes 10 and is written
// back as "10"; 0 leaves synchronisation off. Throws HostError (13, "Type mismatch") for a
// value that is no number.
long ReadSyncTime(CRegistry& registry);

// FirstStart = 0 (or missing): the first start of the program for this user.
bool IsFirstStart(CRegistry& registry);
void MarkFirstStartDone(CRegistry& registry);

// The error logger's maximum error count: 20 unless a number is stored; "?" (missing) or
// text that is no number is replaced by "20".
long ReadMaxErrorCounter(CRegistry& registry);

// The user's data folder, ending in "/": stored MyDir, or the application-data folder
// followed by "Velmora/Plenara/", written back.
std::string ReadMyDir(CRegistry& registry);

// Where the sharing library writes its log: `myDir` + "Korrel.log".
void WriteKorrelLogLocation(CRegistry& registry, const std::string& myDir);

}  // namespace plenara
