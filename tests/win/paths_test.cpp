/*
 * Checks the helpers for GUIDs, special folders, temporary file names and program launching, all
 * of which must stay inside the test's private root. The shell test registers a program under an
 * App Paths registry key and starts it through ShellExecute. Its argument tells the program to set
 * a named event, so the wait on that event shows it really started.
 */
#include "win/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "temp_root.h"
#include "win/guid.h"
#include "win/kernel.h"
#include "win/registry.h"
#include "win/shell.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

using PathsTest = testing_support::RootTest;

TEST_F(PathsTest, GuidsAreNewEveryTimeAndReadBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string text = GuidToString(NewGuid());
        ASSERT_EQ(text.size(), kGuidTextLength);
        // Generated text must use upper-case hex digits only, and each of the 100 values must be
        // new.
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        EXPECT_TRUE(seen.insert(text).second);
    }
    // Parsing accepts lower-case digits and prints them back in upper case. Text without braces,
    // or with a non-hex digit, gives no value.
    auto parsed = GuidFromString("{9f803347-6C7B-49A8-9498-77DEBFB65EFA}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(GuidToString(*parsed), "{9F803347-6C7B-49A8-9498-77DEBFB65EFA}");
    EXPECT_EQ(parsed->Data4[7], 0xFA);
    EXPECT_FALSE(GuidFromString("9F803347-6C7B-49A8-9498-77DEBFB65EFA"));
    EXPECT_FALSE(GuidFromString("{9F803347-6C7B-49A8-9498-77DEBFB65EFG}"));
}

TEST_F(PathsTest, FoldersOfAPrivateRootStayInsideIt) {
    std::string appData = GetSpecialFolder(CSIDL_APPDATA);
    // The application data folder is a direct child of the root and already exists. An unknown
    // folder id such as 12345 yields an empty string.
    EXPECT_EQ(fs::path(appData).parent_path(), root_.path());
    EXPECT_TRUE(fs::is_directory(appData));
    std::string temp = GetTempPath();
    // The temp path is the root's Temp folder with a trailing slash, so file names can be appended
    // to it directly.
    EXPECT_EQ(temp, (root_.path() / "Temp").string() + "/");
    EXPECT_EQ(GetSpecialFolder(12345), "");
    EXPECT_FALSE(GetUserName().empty());
}

TEST_F(PathsTest, TempFileNamesAreUniqueAndCreated) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        // With a zero unique number, each call picks a new name and creates an empty file. Only
        // the first three characters of the prefix are used, as the KRL check shows.
        ASSERT_EQ(GetTempFileName(GetTempPath(), "KRLX", 0, &path), ERROR_SUCCESS);
        EXPECT_EQ(fs::path(path).filename().string().substr(0, 3), "KRL");
        EXPECT_EQ(fs::path(path).extension(), ".tmp");
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_TRUE(names.insert(path).second);
    }
    std::string path;
    // A nonzero unique number is written into the name in hex, so 0x1A gives KRL1A.tmp and no file
    // search takes place.
    EXPECT_EQ(GetTempFileName(GetTempPath(), "KRL", 0x1A, &path), ERROR_SUCCESS);
    EXPECT_EQ(path, GetTempPath() + "KRL1A.tmp");
    // A directory that does not exist yields ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetTempFileName((root_.path() / "nowhere").string(), "KRL", 0, &path),
              ERROR_PATH_NOT_FOUND);
}

TEST_F(PathsTest, ShellStartFindsProgramsByAppPathsOrFolder) {
    RegKey appPath;
    ASSERT_EQ(appPath.Create(HKEY_LOCAL_MACHINE, std::string(kAppPathsKey) + "\\outlook.exe"),
              ERROR_SUCCESS);
    // The App Paths key's default value holds the program path. The launch asks for the name in
    // upper case, so the lookup must match the lower-case key case-insensitively.
    auto program = RegStringBytes(WIN_TEST_CHILD);
    ASSERT_EQ(RegSetValueEx(appPath.get(), "", REG_SZ, program.data(),
                            static_cast<DWORD>(program.size())),
              ERROR_SUCCESS);
    UniqueHandle started(CreateEvent(FALSE, FALSE, "Shell.Started"));
    ASSERT_EQ(ShellExecute("open", "OUTLOOK.EXE", "set-event Shell.Started", ""), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(started.get(), INFINITE), WAIT_OBJECT_0);

    fs::path folder = root_.path() / "install";
    fs::create_directories(folder);
    {
        std::ofstream script(folder / "Restart");
        // Without an App Paths entry, the program is found in the given folder under its name
        // without .exe. The script forwards its arguments to the test helper.
        script << "#!/bin/sh\nexec \"" << WIN_TEST_CHILD << "\" \"$@\"\n";
    }
    // owner_all includes the execute bit, which the launch needs.
    fs::permissions(folder / "Restart", fs::perms::owner_all);
    ASSERT_EQ(ShellExecute("open", "Restart.exe", "set-event \"Shell.Started\"", folder.string()),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(started.get(), INFINITE), WAIT_OBJECT_0);

    // An unknown program gives ERROR_FILE_NOT_FOUND, and the verb print on a found program gives
    // ERROR_NO_ASSOCIATION.
    EXPECT_EQ(ShellExecute("open", "missing.exe", "", folder.string()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ShellExecute("print", "Restart.exe", "", folder.string()), ERROR_NO_ASSOCIATION);
}

}  // namespace
