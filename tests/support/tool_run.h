// Runs one of the project's command-line programs as a user would, for tests of the tools.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct ToolRun {
    int code = -1;  // exit code, 128 + signal, or -1 when it could not start or ran too long
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Starts `program` with `args` (in this process's environment, so in the test's platform
// root, and the "NAME=value" entries of `environment` besides), standard input empty, and
// collects what it writes. A program still running after `limit` is killed: a hang fails the
// test instead of stopping the whole run.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = std::chrono::seconds(60),
                const std::vector<std::string>& environment = {});

}  // namespace testing_support
