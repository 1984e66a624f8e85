// The statements comcall runs: dotted member paths with arguments, optionally assigned.
//
//   Logon ; GetDefaultFolder(9).Items.Count
//   GetDefaultFolder(9).Items.Item(1).Subject = "Moved"
//   GetDefaultFolder(9).Folders.Item("Team").MoveTo(GetDefaultFolder(3))
//
// Arguments are numbers (decimal or 0x hex: 32-bit integers; with a point: doubles),
// "strings" (\" and \\ inside), true, false, nothing (an empty object), a left-out argument
// (f(, 2)), or a path evaluated from the created object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "com/variant.h"

namespace comcall {

struct Segment;

struct Argument {
    enum class Kind { kValue, kPath, kMissing };
    Kind kind = Kind::kMissing;
    com::Variant value;         // kValue
    std::vector<Segment> path;  // kPath
};

struct Segment {
    std::string name;
    std::vector<Argument> arguments;
};

struct Statement {
    std::string text;  // as written, for messages
    std::vector<Segment> path;
    std::optional<Argument> assigned;  // "path = value"
};

// The statements of `text`, separated by ";" outside strings. false with `error` telling
// where the text stopped making sense.
bool ParseScript(const std::string& text, std::vector<Statement>* statements, std::string* error);

}  // namespace comcall
