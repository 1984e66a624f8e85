/*
 * Checks the INI-file functions GetPrivateProfileString, GetPrivateProfileInt and
 * WritePrivateProfileString against the behaviour the cases expect. The reads cover
 * case-insensitive names, trimming and quote removal, truncation to the buffer, defaults, and
 * listing of section and key names. The writes cover replacing, adding and deleting keys and
 * sections while the file's comment lines stay. SetUp writes the same file into each test's
 * private root, so no test sees another's edits.
 */
#include "win/ini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "temp_root.h"

namespace {

using namespace win;

class IniTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        file_ = (root_.path() / "English.ini").string();
        // The file mixes CRLF and bare LF line ends and holds a comment line, a padded value and a
        // quoted value. It also has an empty value, a literal backslash-n and a blank line, so
        // parsing must cope with each.
        std::ofstream(file_) << "; language texts\r\n"
                                "[frmMain]\r\n"
                                "Caption = Plenara  \r\n"
                                "Quoted=\"  spaced  \"\r\n"
                                "Empty=\r\n"
                                "Break=one\\ntwo\r\n"
                                "\r\n"
                                "[colors]\n"
                                "1=Red\n";
    }
    std::string file_;
};

TEST_F(IniTest, ReadsKeysAsGetPrivateProfileStringDoes) {
    struct Case {
        const char* section;
        const char* key;
        const char* defaultValue;
        DWORD size;
        const char* expected;
    };
    // The size counts the terminating zero. Size 5 cuts "Plenara" to the four characters "Plen",
    // size 4 cuts the default to "<--", and size 1 leaves only the terminator. Trailing spaces of
    // a default are dropped, a null default reads as empty, and quotes are removed but the spaces
    // inside them are kept.
    const Case cases[] = {
        {"frmMain", "Caption", "<------->", 256, "Plenara"},
        {"FRMMAIN", "caption", "<------->", 256, "Plenara"},
        {"frmMain", "Caption", "<------->", 5, "Plen"},
        {"frmMain", "Quoted", "", 256, "  spaced  "},
        {"frmMain", "Empty", "<------->", 256, ""},
        {"frmMain", "Break", "", 256, "one\\ntwo"},
        {"frmMain", "Missing", "<------->", 256, "<------->"},
        {"frmMain", "Missing", "<------->", 4, "<--"},
        {"frmMain", "Missing", "padded   ", 256, "padded"},
        {"frmMain", "Missing", nullptr, 256, ""},
        {"NoSection", "Caption", "<------->", 256, "<------->"},
        {"colors", "1", "", 256, "Red"},
        {"frmMain", "Caption", "x", 1, ""},
    };
    for (const Case& c : cases) {
        // Because the buffer starts with text, each call must write its terminator even when it
        // copies nothing.
        char buffer[256] = "garbage";
        DWORD copied = GetPrivateProfileString(c.section, c.key, c.defaultValue, buffer, c.size,
                                               file_.c_str());
        EXPECT_STREQ(buffer, c.expected) << c.section << "/" << c.key << " size " << c.size;
        // The returned count excludes the terminator, so it equals the expected string's length.
        EXPECT_EQ(copied, std::strlen(c.expected)) << c.section << "/" << c.key;
    }
    // A missing file is not an error: the default comes back, and its nine characters are counted.
    char buffer[64];
    EXPECT_EQ(GetPrivateProfileString("frmMain", "Caption", "<------->", buffer, 64,
                                      (root_.path() / "missing.ini").c_str()),
              9u);
    EXPECT_STREQ(buffer, "<------->");
}

TEST_F(IniTest, ListsSectionsAndKeys) {
    char buffer[64];
    // With a null section and key, the buffer gets every section name, each followed by a zero,
    // plus a final zero. The returned length leaves out that last zero, hence length + 1 in the
    // comparison.
    DWORD length =
        GetPrivateProfileString(nullptr, nullptr, nullptr, buffer, sizeof buffer, file_.c_str());
    EXPECT_EQ(std::string(buffer, length + 1), std::string("frmMain\0colors\0\0", 16));
    length =
        GetPrivateProfileString("frmMain", nullptr, nullptr, buffer, sizeof buffer, file_.c_str());
    EXPECT_EQ(std::string(buffer, length + 1),
              std::string("Caption\0Quoted\0Empty\0Break\0\0", 28));
    // The key list needs 28 bytes and does not fit in 10, so the call returns the buffer size
    // minus two: 10 - 2 = 8.
    length = GetPrivateProfileString("frmMain", nullptr, nullptr, buffer, 10, file_.c_str());
    EXPECT_EQ(length, 8u);
}

TEST_F(IniTest, WritesUpdatesAndDeletes) {
    char buffer[64];
    // Writes match keys case-insensitively, so "caption" replaces Caption's value, and unknown
    // keys or sections are added. A null value deletes one key, and a null key deletes the whole
    // section.
    ASSERT_TRUE(WritePrivateProfileString("frmMain", "caption", "Changed", file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("frmMain", "Added", "New", file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("Fresh", "Key", "Value", file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("frmMain", "Empty", nullptr, file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("colors", nullptr, nullptr, file_.c_str()));
    GetPrivateProfileString("frmMain", "Caption", "", buffer, sizeof buffer, file_.c_str());
    EXPECT_STREQ(buffer, "Changed");
    GetPrivateProfileString("frmMain", "Added", "", buffer, sizeof buffer, file_.c_str());
    EXPECT_STREQ(buffer, "New");
    GetPrivateProfileString("Fresh", "Key", "", buffer, sizeof buffer, file_.c_str());
    EXPECT_STREQ(buffer, "Value");
    GetPrivateProfileString("frmMain", "Empty", "gone", buffer, sizeof buffer, file_.c_str());
    EXPECT_STREQ(buffer, "gone");
    GetPrivateProfileString("colors", "1", "gone", buffer, sizeof buffer, file_.c_str());
    EXPECT_STREQ(buffer, "gone");
    // A key that does not exist makes GetPrivateProfileInt return its default, 7.
    EXPECT_EQ(GetPrivateProfileInt("frmMain", "Number", 7, file_.c_str()), 7u);
    std::ifstream in(file_);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("; language texts"), std::string::npos);  // comments survive
}

}  // namespace
