/*
 * Chooses and creates the platform's root folder: the folder named by the kRootVariable
 * environment variable when it is set and non-empty, else a folder under XDG_DATA_HOME, else under
 * HOME or /tmp. IsPrivateRoot reports whether the variable was set. PlatformRoot and RootFolder
 * create folders without an error code, so failures throw filesystem_error to the caller.
 */
#include "win/root.h"

#include <cstdlib>

namespace win {

namespace fs = std::filesystem;

namespace {

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

fs::path DefaultRoot() {
    if (const char* data = NonEmptyEnv("XDG_DATA_HOME")) return fs::path(data) / "standin";
    const char* home = NonEmptyEnv("HOME");
    // An empty HOME counts as unset, like an empty XDG_DATA_HOME.
    return fs::path(home != nullptr ? home : "/tmp") / ".local/share/standin";
}

}  // namespace

bool IsPrivateRoot() {
    return NonEmptyEnv(kRootVariable) != nullptr;
}

fs::path PlatformRoot() {
    const char* configured = NonEmptyEnv(kRootVariable);
    fs::path root = configured != nullptr ? fs::path(configured) : DefaultRoot();
    fs::create_directories(root);
    return root;
}

fs::path RootFolder(const char* name) {
    fs::path folder = PlatformRoot() / name;
    fs::create_directories(folder);
    return folder;
}

}  // namespace win
