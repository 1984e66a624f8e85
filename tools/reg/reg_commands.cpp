/*
 * Parses a reg.exe-style command line into a Command, then runs one of three verbs against the
 * registry layer in win/registry.h. RunReg lowercases the verb, SplitKey turns KEY into a root
 * handle and a sub-key, and ParseOptions reads the remaining switches, checking that each one
 * belongs to the verb. Query walks keys, recursively with /s, and prints values through the
 * helpers in reg_format. Add creates the key and sets a value, and deletes any keys it created if
 * a later step fails. Delete removes one value, all values or a whole tree; unless /f is set,
 * questions are read from the given input stream, and every failure path returns exit code 1.
 */
#include "reg_commands.h"

#include <strings.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>

#include "reg_format.h"
#include "win/registry.h"

namespace regtool {

using win::DWORD;
using win::HKEY;
using win::LONG;

namespace {

// Shown by RunReg on the error stream when called with no arguments, and on the output stream
// otherwise.
constexpr const char* kUsage = R"(reg: read and change the registry of the platform root.

  reg query KEY [/v NAME | /ve] [/s]
  reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEPARATOR] [/f]
  reg delete KEY [/v NAME | /ve | /va] [/f]

  KEY        ROOT\SubKey, ROOT one of HKCU, HKLM, HKCR (or HKEY_CURRENT_USER,
             HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT)
  /v NAME    the value NAME          /ve  the key's default value
  /va        every value of the key  /s   (query) all sub-keys as well
  /t TYPE    REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
             REG_DWORD_BIG_ENDIAN, REG_QWORD, REG_BINARY, REG_NONE
  /d DATA    the data; REG_MULTI_SZ items are separated by \0 (or /s SEPARATOR),
             REG_DWORD is decimal or 0x hexadecimal, REG_BINARY is hexadecimal
  /f         no question before overwriting or deleting

The root folder is $STANDIN_ROOT (default $XDG_DATA_HOME/standin).
Exit code 0 on success, 1 on failure.
)";

// Failure prints this for ERROR_FILE_NOT_FOUND, whether the registry returned it or Query found no
// matching value.
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kDone = "The operation completed successfully.";

// Holds everything parsed from one command line. RunReg and SplitKey fill verb, keyText and the
// root fields, ParseOptions fills the rest, and the verb functions only read it.
struct Command {
    std::string verb;
    std::string keyText;
    HKEY root = nullptr;
    std::string rootName;  // HKEY_CURRENT_USER, ...
    std::string subKey;
    // Unset means neither /v nor /ve was given, and the empty string selects the default value.
    // Once this is set, ParseOptions rejects any further /v or /ve.
    std::optional<std::string> valueName;  // "" for /ve
    bool allValues = false;                // /va
    bool recurse = false;                  // /s with query
    bool force = false;
    std::string type = "REG_SZ";
    // Unset when /d is absent; Add then converts an empty string instead, so REG_DWORD stores 0.
    std::optional<std::string> data;
    // The NUL character means /d items are split on the two-character text backslash-zero; any
    // other character is itself the split point.
    char separator = '\0';
};

// Accepts a leading '/' or '-' and compares the rest case-insensitively, so "-VE" matches "ve". A
// lone "/" never matches, and name must be lowercase for any match to happen.
bool IsOption(const std::string& arg, const char* name) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
    std::string rest = arg.substr(1);
    for (char& c : rest)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return rest == name;
}

// Uppercases only the text before the first backslash and compares it with both the short and the
// long root names. For example, "hklm\Software\\" gives HKEY_LOCAL_MACHINE with sub-key "Software"
// once the trailing backslashes are dropped. A key with no backslash names the root itself with an
// empty sub-key, and an unknown root returns false.
bool SplitKey(Command* command) {
    struct RootName {
        const char* shortName;
        const char* longName;
        HKEY key;
    };
    const RootName roots[] = {{"HKCU", "HKEY_CURRENT_USER", win::HKEY_CURRENT_USER},
                              {"HKLM", "HKEY_LOCAL_MACHINE", win::HKEY_LOCAL_MACHINE},
                              {"HKCR", "HKEY_CLASSES_ROOT", win::HKEY_CLASSES_ROOT}};
    std::string text = command->keyText;
    size_t cut = text.find('\\');
    std::string first = text.substr(0, cut);
    for (char& c : first)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const RootName& root : roots) {
        if (first == root.shortName || first == root.longName) {
            command->root = root.key;
            command->rootName = root.longName;
            command->subKey = cut == std::string::npos ? "" : text.substr(cut + 1);
            while (!command->subKey.empty() && command->subKey.back() == '\\')
                command->subKey.pop_back();
            return true;
        }
    }
    return false;
}

// Parses the arguments after the verb; false on a syntax error.
bool ParseOptions(const std::vector<std::string>& args, Command* command) {
    // Starts at index 2 because args[0] is the verb and args[1] the key. A switch that is unknown,
    // belongs to another verb, or is a second /v or /ve reaches the final else and fails the whole
    // parse.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool hasNext = i + 1 < args.size();
        // A value-taking switch at the end of the line has hasNext false and so fails. For add, /s
        // takes exactly one character, so "/s ab" is a syntax error; for query, /s takes no value.
        if (IsOption(arg, "v") && hasNext && !command->valueName)
            command->valueName = args[++i];
        else if (IsOption(arg, "ve") && !command->valueName)
            command->valueName = "";
        else if (IsOption(arg, "va") && command->verb == "delete")
            command->allValues = true;
        else if (IsOption(arg, "f"))
            command->force = true;
        else if (IsOption(arg, "t") && hasNext && command->verb == "add")
            command->type = args[++i];
        else if (IsOption(arg, "d") && hasNext && command->verb == "add")
            command->data = args[++i];
        else if (IsOption(arg, "s") && command->verb == "query")
            command->recurse = true;
        else if (IsOption(arg, "s") && hasNext && command->verb == "add" && args[i + 1].size() == 1)
            command->separator = args[++i][0];
        else
            return false;
    }
    // /va together with /v or /ve is rejected after the loop, so the order of the switches does
    // not matter.
    return !(command->allValues && command->valueName);
}

// Always uses the root's long name, even when the short one was typed; an empty sub-key stands for
// the root itself.
std::string FullName(const Command& command, const std::string& subKey) {
    return subKey.empty() ? command.rootName : command.rootName + "\\" + subKey;
}

std::string ValueLabel(const std::string& name) {
    return name.empty() ? "(Default)" : name;
}

// Only an answer whose first character is y or Y confirms; an empty line or end of input counts as
// No.
bool Confirm(std::istream& in, std::ostream& out, const std::string& question) {
    out << question << "(Yes/No)? " << std::flush;
    std::string answer;
    std::getline(in, answer);
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Always returns 1, so callers can return its result directly as the exit code.
int Failure(std::ostream& err, LONG error) {
    if (error == win::ERROR_FILE_NOT_FOUND)
        err << kNotFound << "\n";
    else
        err << "ERROR: " << win::Win32ErrorText(error) << "\n";
    return 1;
}

// Returns false without printing when the value cannot be read, so PrintValues counts only lines
// actually written.
bool PrintValue(const win::RegKey& key, const std::string& name, std::ostream& out) {
    DWORD type = 0;
    std::vector<win::BYTE> data;
    if (key.QueryValue(name, &type, &data) != win::ERROR_SUCCESS) return false;
    out << "    " << ValueLabel(name) << "    " << TypeName(type) << "    " << DataText(type, data)
        << "\n";
    return true;
}

// Prints the values of one key (all, or the one asked for); returns how many it showed.
int PrintValues(const win::RegKey& key, const Command& command, std::ostream& out) {
    std::vector<std::string> names;
    key.ValueNames(&names);
    // reg.exe lists the default value first.
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& name) { return name.empty(); });
    int shown = 0;
    // With /v the comparison ignores case, so /v PATH matches a value stored as Path. With /ve the
    // wanted name is empty, so only the default value matches.
    for (const std::string& name : names) {
        // A named value is shown with the case it was stored with.
        if (command.valueName && strcasecmp(name.c_str(), command.valueName->c_str()) != 0)
            continue;
        shown += PrintValue(key, name, out) ? 1 : 0;
    }
    return shown;
}

// Buffers this key's values so that the key's heading is printed only when a value matched or no
// /v was given. Matches add up across the recursion through *matches. Without /s the direct
// sub-keys are listed by full name; with /s each one is queried and its open errors are ignored,
// so only a failure to open the starting key is returned.
LONG QueryKey(const Command& command, const std::string& subKey, std::ostream& out, int* matches) {
    win::RegKey key;
    LONG result = key.Open(command.root, subKey);
    if (result != win::ERROR_SUCCESS) return result;
    std::ostringstream values;
    int shown = PrintValues(key, command, values);
    *matches += shown;
    if (shown > 0 || !command.valueName)
        out << "\n" << FullName(command, subKey) << "\n" << values.str();
    std::vector<std::string> children;
    key.SubKeyNames(&children);
    // The blank line before the sub-key list is printed only when that list will actually appear.
    if (!command.recurse && !command.valueName && !children.empty()) out << "\n";
    for (const std::string& child : children) {
        std::string childPath = subKey.empty() ? child : subKey + "\\" + child;
        if (command.recurse)
            QueryKey(command, childPath, out, matches);
        else if (!command.valueName)
            out << FullName(command, childPath) << "\n";
    }
    return win::ERROR_SUCCESS;
}

// A failure to open KEY is reported with its own error. A non-recursive /v or /ve that matched
// nothing becomes the not-found error, while a recursive search reports its count, even when the
// count is 0.
int Query(const Command& command, std::ostream& out, std::ostream& err) {
    int matches = 0;
    LONG result = QueryKey(command, command.subKey, out, &matches);
    if (result != win::ERROR_SUCCESS) return Failure(err, result);
    if (command.valueName && !command.recurse && matches == 0)
        return Failure(err, win::ERROR_FILE_NOT_FOUND);
    if (command.recurse && command.valueName)
        out << "End of search: " << matches << " match(es) found.\n";
    out << "\n";
    return 0;
}

// The shortest part of the command's key path that does not exist yet (what adding the key
// creates), or nothing when the key exists.
std::optional<std::string> FirstMissingKey(const Command& command) {
    // Probes each prefix that ends before a backslash, then the whole sub-key. For "A\B\C" with
    // only A present, it opens A, then A\B, and returns "A\B". Only ERROR_FILE_NOT_FOUND counts as
    // missing; any other open error moves on to the next prefix.
    for (size_t cut = 0; cut != std::string::npos;) {
        cut = command.subKey.find('\\', cut + 1);
        std::string prefix = command.subKey.substr(0, cut);
        win::RegKey probe;
        if (probe.Open(command.root, prefix) == win::ERROR_FILE_NOT_FOUND) return prefix;
    }
    return std::nullopt;
}

int Add(const Command& command, std::istream& in, std::ostream& out, std::ostream& err) {
    // The type and the data are both validated before anything is created, so invalid input leaves
    // the registry untouched.
    std::optional<DWORD> type = TypeFromName(command.type);
    if (!type) {
        err << "ERROR: Invalid type \"" << command.type << "\".\n";
        return 1;
    }
    std::optional<std::vector<win::BYTE>> bytes =
        DataFromText(*type, command.data.value_or(""), command.separator);
    if (!bytes) {
        err << "ERROR: Invalid data \"" << command.data.value_or("") << "\" for " << TypeName(*type)
            << ".\n";
        return 1;
    }
    // A failed command changes nothing: keys this command creates go again when it fails.
    std::optional<std::string> firstNew = FirstMissingKey(command);
    // Deleting the tree at the first missing key removes every key this call created and no key
    // that existed before. When the whole path already existed, there is nothing to delete and
    // only the error is printed.
    auto undo = [&](LONG error) {
        if (firstNew) win::RegDeleteTree(command.root, *firstNew);
        return Failure(err, error);
    };
    win::RegKey key;
    LONG result = key.Create(command.root, command.subKey);
    if (result != win::ERROR_SUCCESS) return undo(result);
    // Without /v or /ve the command only makes sure the key exists.
    if (command.valueName) {
        bool exists = win::RegQueryValueEx(key.get(), *command.valueName, nullptr, nullptr,
                                           nullptr) == win::ERROR_SUCCESS;
        // The cancel path needs no undo: the value can only exist if its key already existed, so
        // firstNew is unset.
        if (exists && !command.force &&
            !Confirm(in, out, "Value " + ValueLabel(*command.valueName) + " exists, overwrite")) {
            out << "The operation was canceled by the user.\n";
            return 1;
        }
        result = win::RegSetValueEx(key.get(), *command.valueName, *type, bytes->data(),
                                    static_cast<DWORD>(bytes->size()));
        // The key is reset before a possible undo deletes the tree that contains it.
        key.reset();
        if (result != win::ERROR_SUCCESS) return undo(result);
    }
    out << kDone << "\n";
    return 0;
}

int Delete(const Command& command, std::istream& in, std::ostream& out, std::ostream& err) {
    win::RegKey key;
    // A missing key fails here with the not-found message, before any question is asked.
    LONG result = key.Open(command.root, command.subKey, win::KEY_ALL_ACCESS);
    if (result != win::ERROR_SUCCESS) return Failure(err, result);
    std::string question =
        command.valueName   ? "Delete the registry value " + ValueLabel(*command.valueName) + " "
        : command.allValues ? "Delete all values under the registry key " + command.keyText + " "
                            : "Permanently delete the registry key " + command.keyText + " ";
    if (!command.force && !Confirm(in, out, question)) {
        out << "The operation was canceled by the user.\n";
        return 1;
    }
    if (command.valueName) {
        result = win::RegDeleteValue(key.get(), *command.valueName);
    } else if (command.allValues) {
        std::vector<std::string> names;
        // The ValueNames error is kept in result. After the first failed deletion the remaining
        // names are skipped, so result holds the first error.
        result = key.ValueNames(&names);
        for (const std::string& name : names) {
            if (result == win::ERROR_SUCCESS) result = win::RegDeleteValue(key.get(), name);
        }
    } else {
        // The handle is given up before the tree that includes this key is deleted.
        key.reset();
        // An empty sub-key means KEY named a root. Deleting a root is refused with
        // ERROR_ACCESS_DENIED instead of being passed to RegDeleteTree.
        result = command.subKey.empty() ? win::ERROR_ACCESS_DENIED
                                        : win::RegDeleteTree(command.root, command.subKey);
    }
    if (result != win::ERROR_SUCCESS) return Failure(err, result);
    out << kDone << "\n";
    return 0;
}

}  // namespace

// Help flags are recognized only as the first argument. With no arguments, usage goes to err with
// exit 1; an explicit help request prints it to out with exit 0.
int RunReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    if (args.empty() || args[0] == "--help" || args[0] == "/?" || args[0] == "-h") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 1 : 0;
    }
    Command command;
    command.verb = args[0];
    for (char& c : command.verb)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (command.verb != "query" && command.verb != "add" && command.verb != "delete") {
        err << "ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n";
        return 1;
    }
    // After a valid verb, a missing KEY prints usage with exit 1, and /? prints it with exit 0.
    // Later error messages echo the verb as typed, not lowercased.
    if (args.size() < 2 || IsOption(args[1], "?")) {
        out << kUsage;
        return args.size() < 2 ? 1 : 0;
    }
    command.keyText = args[1];
    if (!SplitKey(&command)) {
        err << "ERROR: Invalid key name.\nType \"REG " << args[0] << " /?\" for usage.\n";
        return 1;
    }
    if (!ParseOptions(args, &command)) {
        err << "ERROR: Invalid syntax.\nType \"REG " << args[0] << " /?\" for usage.\n";
        return 1;
    }
    if (command.verb == "query") return Query(command, out, err);
    if (command.verb == "add") return Add(command, in, out, err);
    return Delete(command, in, out, err);
}

}  // namespace regtool
