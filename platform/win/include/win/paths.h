// Special folders, the user name, the temporary folder and temporary file names.
//
// Windows folder texts end in "\"; here they end in "/".
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_LOCAL_APPDATA = 28;
inline constexpr int CSIDL_PERSONAL = 5;
inline constexpr size_t MAX_PATH = 260;

// The folder of a CSIDL value, without a trailing "/"; empty for values it does not know.
// CSIDL_APPDATA is $XDG_DATA_HOME (~/.local/share), or "<root>/AppData" in a private
// environment (STANDIN_ROOT set); the folder is created when missing.
std::string GetSpecialFolder(int csidl);

// The login name of the user.
std::string GetUserName();

// The user's temporary folder, "<root>/Temp/", with its trailing "/". Created when missing.
std::string GetTempPath();

// Creates a new empty file "<folder>/<first three characters of prefix><hex>.tmp" with a
// unique number, as GetTempFileName does, and returns its path in `*path`. With a non-zero
// `unique` the name uses that number and no file is created.
LONG GetTempFileName(std::string_view folder, std::string_view prefix, unsigned unique,
                     std::string* path);

// The user's home folder, where the drive root "C:\" points.
std::string GetDriveRoot();

}  // namespace win
