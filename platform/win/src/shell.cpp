/*
 * Emulates program lookup and launching in the style of ShellExecute. FindProgram builds an
 * ordered candidate list: registered App Paths entries (current user before local machine), then
 * the name in the given folder, then that name without ".exe"; the first executable candidate
 * wins. ShellExecute splits the parameters, starts the program in its own session with posix_spawn
 * and leaves a detached thread to reap it.
 */
#include "win/shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "text.h"
#include "win/registry.h"

extern char** environ;

namespace win {

namespace {

bool IsProgram(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Reads the default value of the App Paths entry for `file`; only string types are accepted.
bool FromAppPaths(HKEY hive, std::string_view file, std::string* program) {
    RegKey key;
    std::vector<BYTE> data;
    DWORD type = 0;
    std::string subKey = std::string(kAppPathsKey) + "\\" + std::string(file);
    if (key.Open(hive, subKey) != ERROR_SUCCESS ||
        key.QueryValue("", &type, &data) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    std::string path(data.begin(), data.end());
    // Cuts at the first NUL, which drops the terminator that string data carries.
    path = path.substr(0, path.find('\0'));
    if (type == REG_EXPAND_SZ) path = ExpandEnvironmentStrings(path);
    *program = path;
    return true;
}

// Quotes toggle quoting and are dropped; `any` lets "" produce an empty argument, e.g. a "b c" ""
// gives a, b c and an empty string.
std::vector<std::string> SplitParameters(std::string_view text) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) parts.push_back(std::move(current));
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) parts.push_back(std::move(current));
    return parts;
}

}  // namespace

LONG FindProgram(std::string_view file, std::string_view folder, std::string* program) {
    if (file.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> candidates;
    // A name containing '/' is taken as a path and used alone, with no registry or folder lookup.
    if (file.find('/') != std::string_view::npos) {
        candidates.emplace_back(file);
    } else {
        std::string registered;
        // The current user's entry is tried first, so it wins over the local machine's.
        if (FromAppPaths(HKEY_CURRENT_USER, file, &registered) ||
            FromAppPaths(HKEY_LOCAL_MACHINE, file, &registered))
            candidates.push_back(registered);
        if (!folder.empty()) {
            std::string base(folder);
            if (base.back() != '/') base += '/';
            candidates.push_back(base + std::string(file));
            // The length test keeps a bare ".exe" from being stripped to an empty name; "tool.EXE"
            // also tries "tool".
            if (file.size() > 4 && detail::EqualsNoCase(file.substr(file.size() - 4), ".exe"))
                candidates.push_back(base + std::string(file.substr(0, file.size() - 4)));
        }
    }
    for (const std::string& candidate : candidates) {
        if (IsProgram(candidate)) {
            *program = candidate;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                  std::string_view folder, pid_t* started) {
    // Only an empty verb or "open", in any case, is handled.
    if (!verb.empty() && !detail::EqualsNoCase(verb, "open")) return ERROR_NO_ASSOCIATION;
    std::string program;
    LONG result = FindProgram(file, folder, &program);
    if (result != ERROR_SUCCESS) return result;

    std::vector<std::string> args = SplitParameters(parameters);
    // The resolved path becomes argv[0], ahead of the split parameters.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The argv pointers point into `args`, which must stay alive and unchanged until posix_spawn
    // returns.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session detaches the child from the caller's terminal and process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // ENOENT maps to ERROR_FILE_NOT_FOUND and every other spawn error to ERROR_ACCESS_DENIED.
    if (error != 0) return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (started != nullptr) *started = pid;
    // The child lives on its own; a small thread collects its exit status.
    std::thread([pid] {
        int status = 0;
        // Retries only when interrupted by a signal; reaping the child keeps it from staying a
        // zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ERROR_SUCCESS;
}

}  // namespace win
