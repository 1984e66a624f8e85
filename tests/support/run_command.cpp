/*
 * Runs a shell command with stderr joined into stdout, giving -1 after a timeout.
 */
#include "run_command.h"

#include "tool_run.h"

namespace testing_support {

CommandResult RunCommand(const std::string& command) {
    ToolRun run = RunTool("/bin/sh", {"-c", command + " 2>&1"});
    return {run.timedOut ? -1 : run.code, run.out + run.err};
}

}  // namespace testing_support
