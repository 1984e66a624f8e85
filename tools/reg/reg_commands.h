// The reg command: query, add and delete registry keys and values with reg.exe's syntax,
// messages and exit codes (0 success, 1 failure).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace regtool {

// Runs one command line (without the program name). Questions ("overwrite (Yes/No)?") are
// read from `in`.
int RunReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err);

}  // namespace regtool
