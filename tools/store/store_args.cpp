/*
 * Parses the command line into Args and checks it against a fixed table of command syntaxes. One
 * pass splits the words from the options. The command is then found from the first one or two
 * words, and what is left is checked against that command's arguments, allowed options and
 * required options. Every path returns -1 when main should go on, 0 after printing help, or 2
 * after a message on stderr. ParseWhole reads bounded whole numbers for the commands.
 */
#include "store_args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace storetool {

namespace {

const std::vector<Syntax>& Commands() {
    // Each entry holds the command words, the positional argument names (a name in brackets is
    // optional), the allowed options, the required options and the usage line. The first entry
    // that matches is used.
    static const std::vector<Syntax> commands = {
        {"profile create", {"NAME"}, {}, {}, "store profile create NAME"},
        {"profile list", {}, {}, {}, "store profile list"},
        {"profile default", {"[NAME]"}, {}, {}, "store profile default [NAME]"},
        {"profile delete", {"NAME"}, {}, {}, "store profile delete NAME"},
        {"add",
         {"FILE"},
         {"profile", "kind", "name", "caldav", "user", "secret"},
         {"kind", "name"},
         "store add [--profile P] --kind 3|5|0 --name NAME [--caldav URL --user USER --secret "
         "FILE] FILE"},
        {"sync", {"NAME"}, {"profile", "status"}, {}, "store sync [--profile P] NAME [--status]"},
        {"remove", {"NAME"}, {"profile"}, {}, "store remove [--profile P] NAME"},
        {"folders", {}, {"profile"}, {}, "store folders [--profile P]"},
        {"mkfolder", {"PATH"}, {"profile", "class"}, {}, "store mkfolder PATH [--class CLASS]"},
        {"rnfolder", {"PATH", "NAME"}, {"profile"}, {}, "store rnfolder PATH NAME"},
        {"mvfolder", {"PATH", "PARENT"}, {"profile"}, {}, "store mvfolder PATH PARENT"},
        {"cpfolder", {"PATH", "PARENT"}, {"profile"}, {}, "store cpfolder PATH PARENT"},
        {"rmfolder", {"PATH"}, {"profile"}, {}, "store rmfolder PATH"},
        {"items", {"FOLDER"}, {"profile", "json"}, {}, "store items FOLDER [--json]"},
        {"show", {"ITEM"}, {"profile", "json"}, {}, "store show ITEM [--json]"},
        {"put",
         {"FOLDER"},
         {"profile", "subject", "start", "end", "location", "label", "set"},
         {"subject", "start", "end"},
         "store put FOLDER --subject S --start T --end T [--location L] [--label 0..10] "
         "[--set TAG=VALUE]..."},
        {"set",
         {"ITEM"},
         {"profile", "subject", "start", "end", "location", "label", "set"},
         {},
         "store set ITEM [--subject S] [--start T] [--end T] [--location L] [--label 0..10] "
         "[--set TAG=VALUE]..."},
        {"rm", {"ITEM"}, {"profile"}, {}, "store rm ITEM"},
        {"mv", {"ITEM", "FOLDER"}, {"profile"}, {}, "store mv ITEM FOLDER"},
        {"watch",
         {"[FOLDER]"},
         {"profile", "store", "count"},
         {},
         "store watch FOLDER [--count N]  or  store watch --store NAME [--count N]"},
        {"export",
         {"ITEM", "FILE.msg"},
         {"profile"},
         {},
         "store export ITEM FILE.msg  or  store export ITEM|FOLDER FILE.ics"},
        {"import",
         {"FOLDER", "FILE.msg"},
         {"profile"},
         {},
         "store import FOLDER FILE.msg  or  store import FOLDER FILE.ics"},
        {"dump", {"FILE.msg"}, {}, {}, "store dump FILE.msg"},
        {"demo", {}, {}, {}, "store demo"},
    };
    return commands;
}

bool Takes(const std::vector<const char*>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* option) { return name == option; });
}

// Used before a command is known, so it gives the generic help hint instead of a command's usage
// line.
int Fail(const std::string& what) {
    std::fprintf(stderr, "store: %s\nstore --help lists the commands.\n", what.c_str());
    return 2;
}

// The command named by the first words of `words`, which it takes off.
const Syntax* FindCommand(std::vector<std::string>* words) {
    for (const Syntax& syntax : Commands()) {
        std::string command = syntax.command;
        bool twoWords = command.find(' ') != std::string::npos;
        std::string given = (*words)[0] + (twoWords && words->size() > 1 ? " " + (*words)[1] : "");
        if (given != command) continue;
        words->erase(words->begin(), words->begin() + (twoWords ? 2 : 1));
        return &syntax;
    }
    return nullptr;
}

// Checks the arguments and options against the command's syntax.
int CheckAgainstSyntax(const Args& args, const std::vector<std::string>& optionOrder) {
    const Syntax& syntax = *args.syntax;
    for (const std::string& name : optionOrder)
        if (!Takes(syntax.options, name))
            return ArgumentError(args, "--" + name + ": not an option of this command");
    // Optional arguments start with '['. For "watch", needed is 0 and the maximum is 1. A
    // shortfall names the first absent argument, so "put" with no words reports "FOLDER is
    // missing".
    size_t needed = static_cast<size_t>(std::count_if(
        syntax.arguments.begin(), syntax.arguments.end(), [](const char* a) { return *a != '['; }));
    if (args.arguments.size() < needed)
        return ArgumentError(args,
                             std::string(syntax.arguments[args.arguments.size()]) + " is missing");
    if (args.arguments.size() > syntax.arguments.size())
        return ArgumentError(
            args, "\"" + args.arguments[syntax.arguments.size()] + "\": one argument too many");
    for (const char* name : syntax.required)
        if (!args.Has(name)) return ArgumentError(args, std::string("--") + name + " is missing");
    // -1 means the arguments fit and the command can run.
    return -1;
}

}  // namespace

// --help or -h anywhere wins at once, even before an unknown command. Any other "--name" takes the
// next word as its value, even one starting with "--"; a lone "--" and single-dash words count as
// positional. --set may repeat and is kept in order, while any other option given twice is
// refused. The option names are checked only once the command is known.
int ParseArgs(int argc, char** argv, const std::string& help, Args* args) {
    std::vector<std::string> words, optionOrder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(help.c_str(), stdout);
            return 0;
        }
        if (arg == "--json" || arg == "--status") {
            (arg == "--json" ? args->json : args->status) = true;
            optionOrder.push_back(arg.substr(2));
        } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            std::string name = arg.substr(2);
            if (i + 1 >= argc) return Fail(arg + " needs a value");
            optionOrder.push_back(name);
            if (name == "set")
                args->sets.push_back(argv[++i]);
            else if (!args->options.emplace(name, argv[++i]).second)
                return Fail(arg + " is given twice");
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return Fail("which command? (store --help lists them)");
    args->syntax = FindCommand(&words);
    if (args->syntax == nullptr && words[0] == "profile")
        return Fail("\"profile " + (words.size() > 1 ? words[1] : std::string()) +
                    "\": a profile command is create, list, default or delete");
    if (args->syntax == nullptr) return Fail("\"" + words[0] + "\" is not a command");
    args->arguments = std::move(words);
    return CheckAgainstSyntax(*args, optionOrder);
}

// Needs args.syntax set, so it is only valid after FindCommand found a command.
int ArgumentError(const Args& args, const std::string& what) {
    std::fprintf(stderr, "store %s: %s\nusage: %s\n", args.syntax->command, what.c_str(),
                 args.syntax->usage);
    return 2;
}

bool ParseWhole(const std::string& text, long long min, long long max, long long* value) {
    // A leading space is refused, because strtoll would otherwise skip it silently.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    // "0x" or "0X" selects base 16 and anything else base 10, so "010" is ten. Overflow (errno
    // set), trailing characters or a value outside min..max all fail. "0x" alone stops at the "x"
    // and is refused.
    long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

}  // namespace storetool
