// Starting a program by its Windows executable name, as ShellExecute with the "open" verb.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

// The registry key under HKEY_LOCAL_MACHINE (and HKEY_CURRENT_USER) whose sub-key
// "<name>" has the program path as its default value.
inline constexpr const char* kAppPathsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// Finds the program for `file` ("outlook.exe", "Restart.exe", or a path): a path is taken as
// it is; a bare name is looked up under App Paths (HKEY_CURRENT_USER first, then
// HKEY_LOCAL_MACHINE; "%...%" in the value expanded), then in `folder` under its own name
// and without a ".exe" ending. ERROR_FILE_NOT_FOUND when there is none that can run.
LONG FindProgram(std::string_view file, std::string_view folder, std::string* program);

// Starts the program with `parameters` (split at blanks; "double quotes" group), detached
// from the caller. Only the verb "open" (or an empty verb) is known; others give
// ERROR_NO_ASSOCIATION. Nothing is started on failure. The child's process id goes to
// `started` when given; the child is reaped in the background.
LONG ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                  std::string_view folder, pid_t* started = nullptr);

}  // namespace win
