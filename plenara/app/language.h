// The language texts: every caption and message of the host comes from "English.ini" in the
// installation folder, section = the asking form or class, key = control or message name.
#pragma once

#include <string>

namespace plenara {

struct Host;

inline constexpr char kLanguageFile[] = "English.ini";
// What a missing file, section or key shows.
inline constexpr char kMissingText[] = "<------->";

// The text of `key` in `section` (at most 255 characters), with "\n" as a line break and
// "\t" as a blank (either letter case). Reads InstDir from the registry on every call.
// With no InstDir and an "English.ini" in the current folder, logs an error and gives "".
std::string GetString(Host& host, const std::string& section, const std::string& key);

}  // namespace plenara
