// Language texts: escapes, the text of a missing key or file, and the shipped English.ini:
// every key the code asks for is there, and the member-type texts agree everywhere.
#include "app/language.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/settings.h"
#include "host_fixture.h"
#include "win/ini.h"

namespace {

using namespace plenara;
using plenara_test::HostTest;

// Path of the English.ini shipped in the source tree; the LanguageFile tests read it directly with
// GetPrivateProfileString rather than through a host.
const std::string kShippedIni = PLENARA_SOURCE_DIR "/English.ini";

class LanguageTest : public HostTest {
  protected:
    void UseInstDir(const std::filesystem::path& folder) {
        // Stores the folder with a trailing slash as the host's InstDir; the tests below show that
        // GetString then reads English.ini from that folder.
        host_->registry.SetValue(kPlenaraKey, "InstDir", folder.string() + "/");
    }
};

TEST_F(LanguageTest, EscapesAndMissingTexts) {
    std::filesystem::path folder = root_.path() / "inst";
    std::filesystem::create_directories(folder);
    // In the file a value holds a backslash followed by a letter, not a real line break; GetString
    // turns \n and \N into a newline and \t and \T into a blank, as the expectations below check.
    std::ofstream(folder / "English.ini") << "[frmTest]\n"
                                             "two=first line\\nsecond line\n"
                                             "upper=a\\Nb\\Tc\n"
                                             "tab=a\\tb\n"
                                             "long="
                                          << std::string(300, 'x') << "\n";
    UseInstDir(folder);
    EXPECT_EQ(GetString(*host_, "frmTest", "two"), "first line\nsecond line");
    EXPECT_EQ(GetString(*host_, "frmTest", "upper"), "a\nb c");
    // Section and key lookup ignore case: "frmtest" and "TAB" still find [frmTest] tab.
    EXPECT_EQ(GetString(*host_, "frmtest", "TAB"), "a b");
    // The 300-character value comes back cut to 255 characters.
    EXPECT_EQ(GetString(*host_, "frmTest", "long"), std::string(255, 'x'));
    EXPECT_EQ(GetString(*host_, "frmTest", "missing"), kMissingText);
    // A missing key and a missing section both give kMissingText, not an empty string.
    EXPECT_EQ(GetString(*host_, "frmNone", "two"), kMissingText);
    // A folder with no English.ini in it also gives kMissingText.
    UseInstDir(root_.path() / "elsewhere");
    EXPECT_EQ(GetString(*host_, "frmTest", "two"), kMissingText);
}

TEST_F(LanguageTest, NoInstallationFolderButAFileHereIsAnError) {
    // A real logger is installed so the failure is written to the library's Plenara.log, which
    // LibraryLog reads back.
    host_->logger = std::make_unique<CErrorLogger>(*host_);
    std::filesystem::path here = std::filesystem::current_path();
    // Makes the root the working directory so an English.ini lies "here"; with InstDir empty it
    // must still not be used.
    std::filesystem::current_path(root_.path());
    std::ofstream("English.ini") << "[frmMain]\nabout=About\n";
    host_->registry.SetValue(kPlenaraKey, "InstDir", std::string());
    std::string text = GetString(*host_, "frmMain", "about");
    // Restores the working directory straight after the call, so the checks and later tests run in
    // the original directory.
    std::filesystem::current_path(here);
    EXPECT_EQ(text, "");
    EXPECT_NE(LibraryLog().find("mGetPrivateProfileString_GetString() No string file; Line = "),
              std::string::npos);
}

// The sections and keys the windows and messages use.
const std::map<std::string, std::vector<std::string>>& NamedKeys() {
    // Built once on first use and shared by every call.
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"frmMain", {"wizard", "panel", "about", "hide"}},
        {"clsFakeExplorer", {"m_evtWizardButton", "m_evtMPanelButton", "m_evtAboutButton"}},
        {"CErrorLogger", {"msgbox1a", "msgbox1b", "msgbox1c"}},
        {"CPlenara", {"msgbox1"}},
        {"colors",
         {"None", "Red", "Blue", "Green", "Grey", "Orange", "Bluish", "Sand", "Violet", "Cyan",
          "Yellow"}},
        {"frmWizard",
         {"Caption", "cmdHelp",   "cmdBack",  "cmdNext",   "cmdCancel", "Label1",    "Label2",
          "Label3",  "Label4",    "Label5",   "Label6",    "Label7",    "Label8",    "Label9",
          "Label10", "Frame1",    "Frame2",   "Frame3",    "cmdAdd",    "cmdRemove", "optUser",
          "optRes",  "cmdBrowse", "chkOpen",  "cmdFinish", "col2",      "col3",      "col4",
          "msgbox1", "msgbox2a",  "msgbox2b", "msgbox3",   "msgbox4",   "msgbox5",   "msgbox6",
          "tpUser",  "tpRes",     "faild"}},
        {"frmManagementPanel",
         {"Caption",   "Frame1",  "cmdAdd",   "cmdRemove", "Frame2",    "Label5",
          "Label6",    "Frame3",  "optUser",  "optRes",    "col2",      "col3",
          "col4",      "cmdSave", "cmdColor", "cmdClose",  "cmdDelete", "cmdHelp",
          "cmdWizard", "Label2",  "Label1",   "tpUser",    "tpRes",     "Progress",
          "Progress2", "msgbox1", "msgbox2",  "msgbox4",   "msgbox5"}},
        {"frmSelectFolder", {"Caption", "cmdHelp", "cmdOK", "cmdNew", "Label1", "cmdCancel"}},
        {"frmNewFolder", {"Caption", "cmdCreate", "cmdCancel", "Label1", "msgbox"}},
        {"frmSelectColorSchema",
         {"Caption", "Label1", "Frame1", "optNoColors", "optUserColors", "optMyColors", "Frame2",
          "cmdOK", "cmdHelp"}},
        {"frmFolderList",
         {"Caption", "Frame1", "col1", "col2", "cmdHelp", "cmdOK", "Frame2", "Label1", "Label2",
          "cmdCancel"}},
        {"frmNoUsersSelected",
         {"Caption", "Label1.Caption", "Label2.Caption", "optDoNotShowAgain.Caption",
          "cmdYes.Caption", "cmdNo.Caption"}},
        {"ProgressBar", {"Caption"}},
    };
    return keys;
}

std::string Shipped(const std::string& section, const std::string& key) {
    // 256 bytes holds at most 255 characters plus the terminator.
    char buffer[256] = {};
    win::DWORD length = win::GetPrivateProfileString(section.c_str(), key.c_str(), kMissingText,
                                                     buffer, sizeof buffer, kShippedIni.c_str());
    // The length returned is the number of characters copied, so an absent key yields exactly
    // kMissingText.
    return std::string(buffer, length);
}

// The next "quoted" text at or after `at` when only blanks and one comma lie before it.
bool NextLiteral(const std::string& source, size_t* at, std::string* text) {
    // Skips blanks, line breaks, tabs and commas, so in `GetString(*host_, "frmMain", "about")`
    // the scan from the first comma reaches the quote before frmMain.
    size_t open = source.find_first_not_of(" \n\t,", *at);
    // A section or key passed as a variable or expression starts with no quote, so the call is not
    // counted.
    if (open == std::string::npos || source[open] != '"') return false;
    // No escapes are handled: the first following quote ends the text.
    size_t close = source.find('"', open + 1);
    if (close == std::string::npos) return false;
    *text = source.substr(open + 1, close - open - 1);
    *at = close + 1;
    return true;
}

// The GetString calls of the program's sources: (section, key) of every literal call
// "GetString(host, "section", "key")".
std::set<std::pair<std::string, std::string>> KeysTheCodeAsksFor() {
    std::set<std::pair<std::string, std::string>> keys;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PLENARA_SOURCE_DIR)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
        std::string source = plenara_test::ReadFile(entry.path());
        // The loop jumps past each match, so calls are found left to right and none is read twice.
        for (size_t at = 0; (at = source.find("GetString(", at)) != std::string::npos;) {
            // 10 is the length of "GetString(".
            at += 10;
            size_t comma = source.find_first_of(",()", at);
            // A parenthesis before the first comma, for example a nested call in the first
            // argument or an empty argument list, skips this match.
            if (comma == std::string::npos || source[comma] != ',') continue;
            size_t next = comma;
            std::string section, key;
            // Only calls whose section and key are both literals are recorded; the set drops
            // duplicates.
            if (NextLiteral(source, &next, &section) && NextLiteral(source, &next, &key))
                keys.emplace(section, key);
        }
    }
    return keys;
}

TEST(LanguageFile, HoldsEveryKeyTheCodeAndTheWindowsAskFor) {
    auto asked = KeysTheCodeAsksFor();
    // Guards against a scan that silently finds nothing, which would let the loop below pass
    // vacuously.
    EXPECT_TRUE(asked.count({"CErrorLogger", "msgbox1a"})) << "the scan finds the code's calls";
    // Adds the keys the windows read by name, which the literal scan cannot see.
    for (const auto& [section, keys] : NamedKeys())
        for (const std::string& key : keys)
            asked.emplace(section, key);
    for (const auto& [section, key] : asked) {
        std::string text = Shipped(section, key);
        EXPECT_NE(text, kMissingText) << section << "/" << key;
        // A key that is present but has an empty value also fails.
        EXPECT_FALSE(text.empty()) << section << "/" << key;
        EXPECT_LE(text.size(), 255u) << section << "/" << key;
    }
    // A title is "Plenara" followed by the caption: the caption keeps its leading blank.
    EXPECT_TRUE(Shipped("frmWizard", "Caption").starts_with(" "));
    // The panel's msgbox5 must keep the #folder# marker in its text.
    EXPECT_NE(Shipped("frmManagementPanel", "msgbox5").find("#folder#"), std::string::npos);
}

// The wizard and the panel tell users from resources by comparing these texts.
TEST(LanguageFile, MemberTypeTextsAreTheSameInEverySection) {
    std::set<std::string> user, resource;
    for (const char* section : {"frmWizard", "frmManagementPanel"}) {
        // Each set collects the text from both sections and both key kinds, so its size is 1 only
        // when all four texts agree.
        user.insert(Shipped(section, "optUser"));
        user.insert(Shipped(section, "tpUser"));
        resource.insert(Shipped(section, "optRes"));
        resource.insert(Shipped(section, "tpRes"));
    }
    EXPECT_EQ(user.size(), 1u);
    EXPECT_EQ(resource.size(), 1u);
    // The user text and the resource text must differ, or the wizard and the panel could not tell
    // the two apart.
    EXPECT_NE(*user.begin(), *resource.begin());
}

}  // namespace
