// Running a command line through the shell and taking what it prints, for tests of tools.
#pragma once

#include <string>

namespace testing_support {

struct CommandResult {
    int code;         // the exit code; -1 when the command could not run or did not exit
    std::string out;  // stdout and stderr together
};

// Runs `command` (shell words) with stderr joined to stdout, through RunTool (so a hang is
// killed after its limit).
CommandResult RunCommand(const std::string& command);

}  // namespace testing_support
