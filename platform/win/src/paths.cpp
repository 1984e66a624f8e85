/*
 * Maps Windows special-folder ids, the user name, the temp path and temp file names onto POSIX
 * locations. When a private root is configured (IsPrivateRoot), folders live below PlatformRoot;
 * otherwise they follow HOME and the XDG variables. EnsureFolder creates each folder it returns
 * and turns a creation failure into an empty string, which callers pass on as "no folder". Root
 * lookups that throw filesystem_error are caught here and become an empty string or a /tmp
 * fallback.
 */
#include "win/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "file_util.h"
#include "win/guid.h"
#include "win/root.h"

namespace win {

namespace fs = std::filesystem;

namespace {

// Creating a folder that already exists is not an error, so an existing folder is returned as is.
std::string EnsureFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    return error ? std::string() : folder.string();
}

// Order of preference is a non-empty HOME, then the password database entry for the real user id,
// then /tmp.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr) return entry->pw_dir;
    return "/tmp";
}

// An empty variable counts as unset, so XDG_DATA_HOME="" falls back to HOME plus ".local/share".
std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
    return HomeFolder() + "/" + fallback;
}

// Root-relative folder in a private environment, the XDG folder otherwise.
std::string UserFolder(const char* privateName, const char* variable, const char* fallback) {
    // IsPrivateRoot itself does not throw, but PlatformRoot creates the root and can throw
    // filesystem_error.
    try {
        if (IsPrivateRoot()) return EnsureFolder(PlatformRoot() / privateName);
    } catch (const fs::filesystem_error&) {
        return {};
    }
    return EnsureFolder(XdgFolder(variable, fallback));
}

}  // namespace

std::string GetSpecialFolder(int csidl) {
    switch (csidl) {
        case CSIDL_APPDATA:
            return UserFolder("AppData", "XDG_DATA_HOME", ".local/share");
        case CSIDL_LOCAL_APPDATA:
            return UserFolder("LocalAppData", "XDG_STATE_HOME", ".local/state");
        case CSIDL_PERSONAL:
            // The empty variable and fallback are never used here, because UserFolder takes the
            // private branch whenever IsPrivateRoot is true.
            return IsPrivateRoot() ? UserFolder("Documents", "", "") : HomeFolder();
        default:
            return {};
    }
}

std::string GetUserName() {
    // The password database wins over USER; with neither available the result is an empty string.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr) return entry->pw_name;
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

std::string GetTempPath() {
    try {
        // The trailing slash matches the Win32 convention that a temp path ends in a separator.
        return RootFolder("Temp").string() + "/";
    } catch (const fs::filesystem_error&) {
        return "/tmp/";
    }
}

std::string GetDriveRoot() {
    // Without a private root the home folder stands in for the drive root, and it is not created.
    if (!IsPrivateRoot()) return HomeFolder();
    try {
        return EnsureFolder(PlatformRoot() / "C");
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

LONG GetTempFileName(std::string_view folder, std::string_view prefix, unsigned unique,
                     std::string* path) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    std::string base(folder);
    // Adds a separator unless the folder already ends in one, so "/x" and "/x/" both give "/x/".
    if (base.empty() || base.back() != '/') base += '/';
    // Only the first three prefix characters are used, e.g. "abcd" becomes "abc".
    base += prefix.substr(0, 3);
    auto nameFor = [&](unsigned number) {
        char digits[16];
        // Only the low 16 bits appear, in uppercase hex, e.g. 0x12345 gives "2345.tmp".
        std::snprintf(digits, sizeof digits, "%X.tmp", number & 0xFFFFu);
        return base + digits;
    };
    // With a caller-supplied number the name is only built, not created or checked, and the folder
    // need not exist.
    if (unique != 0) {
        *path = nameFor(unique);
        return ERROR_SUCCESS;
    }
    if (!fs::is_directory(fs::path(std::string(folder)))) return ERROR_PATH_NOT_FOUND;
    // Start at a random number so that processes rarely try the same names.
    GUID seed = NewGuid();
    for (unsigned step = 0; step < 0xFFFF; ++step) {
        // Maps the seed plus step into 1..0xFFFF, skipping zero, e.g. Data1 0x10000 at step 0
        // gives 0x10000 % 0xFFFF + 1 = 2, so "/x/abc2.tmp".
        unsigned number = (seed.Data1 + step) % 0xFFFF + 1;
        std::string candidate = nameFor(number);
        detail::UniqueFd fd(
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.valid()) {
            *path = candidate;
            return ERROR_SUCCESS;
        }
        // Any error other than an existing name ends the search at once, translated to a Win32
        // code.
        if (errno != EEXIST) return detail::Win32FromErrno(errno);
    }
    // Reached only after all 0xFFFF names were found taken.
    return ERROR_FILE_EXISTS;
}

}  // namespace win
