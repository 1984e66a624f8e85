// The first start of an installed program for a user: what a new user needs before desk or
// Plenara can work, done once per user (and again after the system is installed elsewhere).
//
//   - the in-process servers' registration: DllRegisterServer of libkorrel.so (the sharing
//     library) and libredemption.so (the Redemption-style objects);
//   - desk's registration: "outlook.exe" under App Paths, the local server of
//     Outlook.Application and the Outlook version value (an existing version is kept);
//   - a profile when the user has none: "Outlook", the default one, with the personal store
//     "Personal Folders" in the platform root's stores folder, as Outlook's first start makes
//     one. An existing profile is never changed.
//
// HKCU\Software\Velmora\Setup "Installation" names the installation folder it was done for.
// A program that does not run from an installed tree (the build tree, tests) does nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace setup {

inline constexpr char kSetupKey[] = "Software\\Velmora\\Setup";
inline constexpr char kInstallationValue[] = "Installation";
inline constexpr char kProfileName[] = "Outlook";
inline constexpr char kPersonalStoreName[] = "Personal Folders";
inline constexpr char kPersonalStoreFile[] = "personal.store";

// The files of an installation, below its prefix (the folder that holds bin/ and lib/).
struct Installation {
    std::filesystem::path prefix;
    std::filesystem::path desk;        // bin/desk
    std::filesystem::path korrel;      // lib/korrel/libkorrel.so
    std::filesystem::path redemption;  // lib/plenara/libredemption.so
};

// The installation that `programFolder` belongs to (the folder of desk or of Plenara as the
// installation lays them out), when all its files are there; nothing for any other folder.
std::optional<Installation> FindInstallation(const std::filesystem::path& programFolder);

enum class Outcome { kNotInstalled, kDoneBefore, kDone, kFailed };

// Prepares the current user (the platform root of the environment) for `installation`
// unless that was done before; one process at a time (a named mutex), so desk and Plenara
// started together at login do it once. kFailed leaves the marker unwritten (the next start
// tries again) and says why in `*error`.
Outcome PrepareUser(const Installation& installation, std::string* error);

// For a program's main: finds the installation of the running program and prepares the
// user; a failure is written to standard error and the program goes on (its own start-up
// then says what is missing).
void FirstStartOfInstalledProgram();

}  // namespace setup
