/*
 * Reads each of the host's settings from the user's root, fills in a default where a value is
 * missing or unusable, and writes that default back. ReadInstDir alone switches the shared
 * registry object's root, and it puts the user's root back on every path, so later calls read the
 * user's settings.
 */
#include "app/settings.h"

#include <filesystem>

#include "app/system.h"
#include "win/paths.h"

namespace plenara {
namespace {

std::string Text(CRegistry& registry, const char* name, const char* defaultValue) {
    // The default is passed as text, so a missing value reads as that text.
    return ValueText(registry.GetValue(kPlenaraKey, name, std::string(defaultValue)));
}

bool FolderExists(const std::string& folder) {
    std::error_code error;
    // The error_code overload reports a failure through `error` instead of throwing, so an
    // unreadable path simply counts as no folder.
    return !folder.empty() && std::filesystem::is_directory(folder, error);
}

}  // namespace

std::string ReadInstDir(CRegistry& registry, const std::string& programFolder) {
    registry.Init(win::HKEY_CURRENT_USER);
    // A user value that names an existing folder is returned without being written back.
    std::string instDir = Text(registry, "InstDir", "");
    if (!FolderExists(instDir)) {
        registry.Init(win::HKEY_LOCAL_MACHINE);
        try {
            instDir = Text(registry, "InstDir", "");
        } catch (...) {
            // Puts the user's root back before the error travels on, so the shared object does not
            // stay on the machine root.
            registry.Init(win::HKEY_CURRENT_USER);
            throw;
        }
        if (!FolderExists(instDir)) instDir = programFolder;
        registry.Init(win::HKEY_CURRENT_USER);
        // The result is written back for the user whether it came from the machine or from
        // programFolder, so the next start finds it in the user's key.
        registry.SetValue(kPlenaraKey, "InstDir", instDir);
    }
    return instDir;
}

bool ReadDebug(CRegistry& registry) {
    // Compared as text, so a stored number 1 also turns the log on, because ValueText gives "1".
    return Text(registry, "Debug", "0") == "1";
}

long ReadSyncTime(CRegistry& registry) {
    long seconds = 0;
    // The default -1 stands for a missing value and leads to the negative branch below. Text that
    // is not a number, or a number outside -32768..32767, raises.
    if (!ValueInteger(registry.GetValue(kPlenaraKey, "SyncTime", -1L), &seconds))
        throw HostError(ErrorInfo{13, "Type mismatch", "Plenara", 0});
    if (seconds < 0) {
        seconds = 10;
        registry.SetValue(kPlenaraKey, "SyncTime", std::string("10"));
    }
    return seconds;
}

bool IsFirstStart(CRegistry& registry) {
    long value = 0;
    // Text that is not a number, such as "x", gives false, so a bad value never counts as a first
    // start.
    return ValueInteger(registry.GetValue(kPlenaraKey, "FirstStart", 0L), &value) && value == 0;
}

void MarkFirstStartDone(CRegistry& registry) {
    registry.SetValue(kPlenaraKey, "FirstStart", std::string("1"));
}

long ReadMaxErrorCounter(CRegistry& registry) {
    long count = 20;
    // "?" is never a number, so a missing value goes through the rewrite below, and so does an
    // out-of-range value such as "100000".
    RegistryValue stored = registry.GetValue(kPlenaraKey, "MaxErrorCounter", std::string("?"));
    if (!ValueInteger(stored, &count)) {
        count = 20;
        registry.SetValue(kPlenaraKey, "MaxErrorCounter", std::string("20"));
    }
    return count;
}

std::string ReadMyDir(CRegistry& registry) {
    std::string myDir = Text(registry, "MyDir", "");
    if (myDir.empty()) {
        myDir = GetSpecialFolder(win::CSIDL_APPDATA) + "/Velmora/Plenara/";
        // The slash is appended only to the returned text; a stored MyDir without one is not
        // rewritten.
        registry.SetValue(kPlenaraKey, "MyDir", myDir);
    }
    // Cannot run on an empty string, because an empty value was replaced above.
    if (myDir.back() != '/') myDir += '/';  // file names are appended to it
    return myDir;
}

void WriteKorrelLogLocation(CRegistry& registry, const std::string& myDir) {
    // Written under the sharing library's own key, not under kPlenaraKey.
    registry.SetValue(kKorrelSettingsKey, "Logs", myDir + "Korrel.log");
}

}  // namespace plenara
