// The store tool's command line: what each command takes, parsed and checked so that a bad
// argument is named with the reason, followed by the command's usage line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace storetool {

// One command: its words, its arguments (names in brackets are optional), the options it
// takes and those it needs, and its usage line.
struct Syntax {
    const char* command;  // "put", "profile create"
    std::vector<const char*> arguments;
    std::vector<const char*> options;  // without "--"; "json" is a flag, "set" repeats
    std::vector<const char*> required;
    const char* usage;
};

struct Args {
    const Syntax* syntax = nullptr;
    std::vector<std::string> arguments;          // after the command's words
    std::map<std::string, std::string> options;  // --name value
    std::vector<std::string> sets;               // every --set
    bool json = false;
    bool status = false;  // --status

    bool Has(const char* name) const { return options.count(name) != 0; }
    std::string Option(const char* name, const std::string& fallback = "") const {
        auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
};

// Fills `args` from the command line. Returns -1 when the command may run; otherwise the
// exit code (0 after --help, 2 after an error it has printed).
int ParseArgs(int argc, char** argv, const std::string& help, Args* args);

// Prints "store: WHAT" and the command's usage line on stderr; returns 2.
int ArgumentError(const Args& args, const std::string& what);

// A whole number in [min, max] in decimal (or hexadecimal with 0x), nothing else around it.
bool ParseWhole(const std::string& text, long long min, long long max, long long* value);

}  // namespace storetool
