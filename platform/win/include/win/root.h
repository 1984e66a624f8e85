// The root folder of the stand-in Windows environment of one user: registry hives, message
// stores, named kernel objects and the temporary folder all live below it.
//
// The environment variable STANDIN_ROOT names the root; when it is unset or empty the root
// is $XDG_DATA_HOME/standin (~/.local/share/standin). Every call reads the variable again,
// so a test can point the whole layer at a fresh folder.
#pragma once

#include <filesystem>

namespace win {

inline constexpr const char* kRootVariable = "STANDIN_ROOT";

// The root folder, created when missing. Throws std::filesystem::filesystem_error when it
// cannot be created.
std::filesystem::path PlatformRoot();

// A sub-folder of the root ("registry", "objects", "Temp", ...), created when missing.
std::filesystem::path RootFolder(const char* name);

// True when STANDIN_ROOT is set: the environment is a private one (tests, demos), and
// folders that otherwise follow the XDG variables stay inside the root.
bool IsPrivateRoot();

}  // namespace win
