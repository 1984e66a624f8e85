// The debug log: numbered progress steps of selected procedures in "debug.log" in the user's
// data folder, written only when the Debug setting switched it on. The file is opened and
// closed for every entry, so it can be read or deleted while the program runs.
#pragma once

#include <string>

namespace plenara {

struct Host;

inline constexpr char kDebugLogName[] = "debug.log";

// With a heading: "<date time>=========== Sub/Func <heading>:" on a line of its own. Then
// "<date time>  Step=<step>", with "     Note=<note>" when a note is given. Lines end in CR LF.
// Entries that cannot be written are dropped.
void DebugLog(const Host& host, long step, const std::string& heading = {},
              const std::string& note = {});

}  // namespace plenara
