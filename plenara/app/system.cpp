/*
 * Wraps operating-system queries (desk's mutex, a new GUID, a special folder, the login name, the
 * default profile, the program's folder). Most of them turn a failure into "" or false instead of
 * passing the exception on. It also holds the text helpers TrimNull and SqlQuote, and a file
 * lookup that ignores letter case. TrimNull is shared by the wrappers, which cut the text the
 * system returns at its first NUL.
 */
#include "app/system.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/error_logger.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "mapi/mapi.h"
#include "win/guid.h"
#include "win/kernel.h"
#include "win/paths.h"

namespace plenara {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // Each char goes through unsigned char before tolower, since passing a negative char value is
    // undefined behaviour.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

bool IsOutlook(Host& host) {
    try {
        DoEvents();
        // The handle closes when `mutex` leaves scope; only whether it could be opened matters.
        win::UniqueHandle mutex(win::OpenMutex(win::MUTEX_MODIFY_STATE, 1, "_outlook_mutex_"));
        DoEvents();
        return static_cast<bool>(mutex);
    } catch (const std::exception& error) {
        host.LogException(error, "mSystem_IsOutlook()", 10, LineComment(10));
        return false;
    }
}

std::string NewGUID() {
    try {
        return win::GuidToString(win::NewGuid());
    } catch (...) {
        return "";
    }
}

std::string GetSpecialFolder(int csidl) {
    try {
        return TrimNull(win::GetSpecialFolder(csidl));
    } catch (...) {
        return "";
    }
}

std::string GetWindowsUserName() {
    try {
        return TrimNull(win::GetUserName());
    } catch (...) {
        return "";
    }
}

std::string GetProfileName() {
    std::string name;
    // `name` is read only when the profile query returned S_OK.
    return mapi::GetDefaultProfile(&name) == com::S_OK ? TrimNull(name) : std::string();
}

std::string TrimNull(std::string_view text) {
    // find gives npos when there is no NUL, and substr then keeps the whole text.
    return std::string(text.substr(0, text.find('\0')));
}

std::string SqlQuote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size());
    // Example: O'Brien becomes O''Brien; other characters pass unchanged.
    for (char c : text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted;
}

bool FileExists(std::string_view file, std::string_view folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    // A folder given makes this a folder test alone, whatever `file` holds.
    if (!folder.empty()) return fs::is_directory(fs::path(folder), error);
    if (file.empty()) return false;
    // Example: "docs/Report.TXT" searches "docs/" for "report.txt"; a name without a slash is
    // looked up in the current directory.
    size_t slash = file.rfind('/');
    fs::path directory =
        slash == std::string_view::npos ? fs::path(".") : fs::path(file.substr(0, slash + 1));
    std::string wanted =
        Lower(TrimNull(file.substr(slash == std::string_view::npos ? 0 : slash + 1)));
    if (wanted.empty()) return false;
    // An error when opening the folder or stepping through it ends the loop, and the result is
    // false.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (Lower(it->path().filename().string()) == wanted) return true;
    return false;
}

std::string ProgramFolder() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // Falls back to "./" when /proc/self/exe cannot be read.
    return error ? std::string("./") : exe.parent_path().string() + "/";
}

}  // namespace plenara
