// The first start for a user: where an installation is recognised, what a new user gets, that
// it is done once per installation, and that a user's own profile is left alone.
#include "first_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "com/activation.h"
#include "core/registration.h"
#include "mapi/mapi.h"
#include "temp_root.h"
#include "win/registry.h"
#include "win/root.h"

namespace {

namespace fs = std::filesystem;
using setup::FindInstallation;
using setup::Outcome;
using setup::PrepareUser;

// An installation under `prefix` made of links to the build's desk and libraries.
void LayOut(const fs::path& prefix, bool withRedemption = true) {
    // These are the three program folders an installation needs, each named relative to the
    // prefix.
    fs::create_directories(prefix / SETUP_BIN_DIR);
    fs::create_directories(prefix / SETUP_KORREL_DIR);
    fs::create_directories(prefix / SETUP_PLENARA_DIR);
    fs::create_symlink(DESK_PROGRAM, prefix / SETUP_BIN_DIR / "desk");
    fs::create_symlink(KORREL_LIBRARY, prefix / SETUP_KORREL_DIR / "libkorrel.so");
    // Without the redemption library the layout is incomplete, and FindInstallation finds nothing
    // in it (see the first test).
    if (withRedemption)
        fs::create_symlink(REDEMPTION_LIBRARY, prefix / SETUP_PLENARA_DIR / "libredemption.so");
}

std::vector<std::string> Profiles() {
    std::vector<std::string> names;
    // A failing list is reported as a test failure, but the names gathered so far are still
    // returned.
    EXPECT_EQ(mapi::ListProfiles(&names), mapi::S_OK);
    return names;
}

std::string AppPathsDesk() {
    win::RegKey key;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    // Reads the default value of the App Paths entry for outlook.exe; a missing key or value gives
    // "".
    if (key.Open(win::HKEY_LOCAL_MACHINE,
                 "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\outlook.exe") !=
            win::ERROR_SUCCESS ||
        key.QueryValue("", &type, &data) != win::ERROR_SUCCESS)
        return "";
    std::string text(data.begin(), data.end());
    // The value's bytes may end in a terminating null, so the text is cut at the first '\0'.
    return text.substr(0, text.find('\0'));
}

bool Registered(const char16_t* progId) {
    com::CLSID clsid{};
    // A program ID counts as registered when it resolves to a CLSID.
    return com::SUCCEEDED(com::CLSIDFromProgID(progId, &clsid));
}

class FirstStartTest : public testing_support::RootTest {
  protected:
    // Each test lays out its installation below the fixture's temporary root.
    fs::path prefix_ = root_.path() / "installed" / "usr";
};

TEST_F(FirstStartTest, AnInstallationIsFoundFromEitherProgramsFolderOnlyWhenComplete) {
    LayOut(prefix_);
    fs::path incomplete = root_.path() / "incomplete";
    LayOut(incomplete, /*withRedemption=*/false);
    // A folder with nothing in it, found in a build tree rather than an installation.
    fs::create_directories(root_.path() / "build" / "desk");
    struct Case {
        fs::path folder;
        bool found;
    } cases[] = {
        {prefix_ / SETUP_BIN_DIR, true},
        {prefix_ / SETUP_PLENARA_DIR, true},
        {(prefix_ / SETUP_PLENARA_DIR).string() + "/", true},  // as ProgramFolder() gives it
        {prefix_ / SETUP_KORREL_DIR, false},                   // no program lies there
        {prefix_, false},
        {root_.path() / "build" / "desk", false},  // a build tree: nothing to prepare
        {incomplete / SETUP_BIN_DIR, false},       // a library is missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        auto installation = FindInstallation(c.folder);
        ASSERT_EQ(installation.has_value(), c.found);
        if (!c.found) continue;
        // The prefix found is the canonical one, whichever program folder was searched and with or
        // without a trailing slash.
        EXPECT_EQ(installation->prefix, fs::weakly_canonical(prefix_));
        EXPECT_EQ(installation->desk, fs::weakly_canonical(prefix_) / SETUP_BIN_DIR / "desk");
    }
}

TEST_F(FirstStartTest, ANewUserGetsTheRegistrationsAndAProfileWithAPersonalStoreOnce) {
    LayOut(prefix_);
    auto installation = FindInstallation(prefix_ / SETUP_BIN_DIR);
    ASSERT_TRUE(installation);
    std::string error;
    // The error text is printed only when preparing fails.
    ASSERT_EQ(PrepareUser(*installation, &error), Outcome::kDone) << error;
    EXPECT_TRUE(Registered(u"korrel3.Library"));
    EXPECT_TRUE(Registered(u"Redemption.RDOSession"));
    // The App Paths entry now points at this installation's desk program.
    EXPECT_EQ(AppPathsDesk(), installation->desk.string());
    EXPECT_EQ(Profiles(), std::vector<std::string>{setup::kProfileName});
    std::string defaultProfile;
    ASSERT_EQ(mapi::GetDefaultProfile(&defaultProfile), mapi::S_OK);
    EXPECT_EQ(defaultProfile, setup::kProfileName);
    std::vector<mapi::StoreRef> stores;
    ASSERT_EQ(mapi::ProfileStores(setup::kProfileName, &stores), mapi::S_OK);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].displayName, setup::kPersonalStoreName);
    EXPECT_EQ(stores[0].kind, 0);
    EXPECT_EQ(fs::path(stores[0].path), win::RootFolder("stores") / setup::kPersonalStoreFile);
    EXPECT_TRUE(fs::is_regular_file(stores[0].path));

    // Done for this installation: a later start changes nothing, even when the user has since
    // removed the profile.
    ASSERT_EQ(mapi::DeleteProfile(setup::kProfileName), mapi::S_OK);
    // kDoneBefore: the removed profile is not made again.
    EXPECT_EQ(PrepareUser(*installation, &error), Outcome::kDoneBefore);
    EXPECT_TRUE(Profiles().empty());
}

TEST_F(FirstStartTest, AUsersOwnProfileIsLeftAsItIs) {
    LayOut(prefix_);
    // The user's own profile exists before the first start.
    ASSERT_EQ(mapi::CreateProfile("Mine"), mapi::S_OK);
    auto installation = FindInstallation(prefix_ / SETUP_PLENARA_DIR);
    ASSERT_TRUE(installation);
    std::string error;
    ASSERT_EQ(PrepareUser(*installation, &error), Outcome::kDone) << error;
    // No profile is added beside it, nothing is added to it and no personal store file is made,
    // yet the registrations are still done.
    EXPECT_EQ(Profiles(), std::vector<std::string>{"Mine"});
    std::vector<mapi::StoreRef> stores;
    ASSERT_EQ(mapi::ProfileStores("Mine", &stores), mapi::S_OK);
    EXPECT_TRUE(stores.empty());
    EXPECT_FALSE(fs::exists(win::RootFolder("stores") / setup::kPersonalStoreFile));
    EXPECT_TRUE(Registered(u"korrel3.Library"));
}

TEST_F(FirstStartTest, AnInstallationElsewhereIsRegisteredAgainKeepingTheOutlookVersion) {
    LayOut(prefix_);
    fs::path moved = root_.path() / "opt" / "plenara";
    LayOut(moved);
    std::string error;
    ASSERT_EQ(PrepareUser(*FindInstallation(prefix_ / SETUP_BIN_DIR), &error), Outcome::kDone);
    // The user plays Outlook 2007 meanwhile.
    ASSERT_EQ(desk::RegisterDesk(AppPathsDesk(), 12), win::ERROR_SUCCESS);
    auto elsewhere = FindInstallation(moved / SETUP_BIN_DIR);
    ASSERT_TRUE(elsewhere);
    // Another prefix is another installation, so it is prepared again (kDone, not kDoneBefore).
    ASSERT_EQ(PrepareUser(*elsewhere, &error), Outcome::kDone) << error;
    EXPECT_EQ(AppPathsDesk(), elsewhere->desk.string());
    // The major version set in between survives the new registration.
    EXPECT_EQ(desk::RegisteredMajorVersion(), 12);
    EXPECT_EQ(Profiles(), std::vector<std::string>{setup::kProfileName});  // one profile still
}

}  // namespace
