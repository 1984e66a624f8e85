/*
 * Tests the registry layer, which keeps HKEY_CURRENT_USER in a hive file under the test root. It
 * checks values of every type, size queries, letter-case rules for names, key deletion, access
 * rights, damaged hives, and writers that run at once or are killed. RegKey opens or creates a key
 * and closes it when destroyed, so tests reopen paths to read back what was stored. The
 * multi-process cases run WIN_TEST_CHILD writers through ChildProcess and then inspect the hive
 * from this process.
 */
#include "win/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "temp_root.h"
#include "win/kernel.h"

namespace {

using namespace win;
using testing_support::ChildProcess;
using testing_support::RootTest;

class RegistryTest : public RootTest {
  protected:
    // EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed create still yields a key object, and later checks on it show the failure.
    RegKey CreateKey(const char* path) {
        RegKey key;
        EXPECT_EQ(key.Create(HKEY_CURRENT_USER, path), ERROR_SUCCESS);
        return key;
    }
    static LONG Set(const RegKey& key, const char* name, DWORD type,
                    const std::vector<BYTE>& data) {
        return RegSetValueEx(key.get(), name, type, data.data(), static_cast<DWORD>(data.size()));
    }
    // This is the hive file that the damaged-hive test reads, overwrites and checks again.
    std::filesystem::path HiveFile() const { return root_.path() / "registry" / "HKCU.hive"; }
};

// Copies the characters without adding a terminator. RegStringBytes, by contrast, adds one, as the
// 11-byte size of a ten-digit string shows below.
std::vector<BYTE> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST_F(RegistryTest, EveryTypeRoundTripsThroughAFreshView) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Empty REG_SZ data and a DWORD stored little-endian (15 as 0F 00 00 00) must come back byte
    // for byte. The same holds for the big-endian form, a REG_MULTI_SZ ending in two zeros, and
    // the empty name of the default value.
    const std::vector<Case> cases = {
        {"Text", REG_SZ, RegStringBytes("hello")},
        {"EmptyText", REG_SZ, {}},
        {"Expandable", REG_EXPAND_SZ, RegStringBytes("%HOME%/x")},
        {"Binary", REG_BINARY, {0x00, 0xFF, 0x10}},
        {"Number", REG_DWORD, {15, 0, 0, 0}},
        {"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 15}},
        {"Multi", REG_MULTI_SZ, Bytes(std::string_view("a\0bc\0\0", 6))},
        {"", REG_SZ, RegStringBytes("default value")},
    };
    {
        // The writing key closes at the end of this block, before the path is opened again in
        // other letter case.
        RegKey key = CreateKey("Software\\Velmora\\Plenara");
        for (const Case& c : cases)
            ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    }
    RegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "software\\VELMORA\\plenara"), ERROR_SUCCESS);
    for (const Case& c : cases) {
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(key.QueryValue(c.name, &type, &data), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
}

TEST_F(RegistryTest, ExpandableStringExpandsThroughTheEnvironment) {
    // setenv changes this process's environment, which ExpandEnvironmentStrings reads. The stored
    // value itself stays unexpanded.
    setenv("REGTEST_DIR", "/data/user", 1);
    RegKey key = CreateKey("Expand");
    ASSERT_EQ(Set(key, "MyDir", REG_EXPAND_SZ, RegStringBytes("%REGTEST_DIR%/Velmora/")),
              ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(key.QueryValue("MyDir", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    const auto* stored = reinterpret_cast<const char*>(data.data());
    // With a null buffer and size 0, the call returns the size it needs. A second call with a
    // buffer of that size fills it and returns the same count.
    DWORD needed = ExpandEnvironmentStrings(stored, nullptr, 0);
    std::string expanded(needed, '\0');
    EXPECT_EQ(ExpandEnvironmentStrings(stored, expanded.data(), needed), needed);
    EXPECT_STREQ(expanded.c_str(), "/data/user/Velmora/");
    EXPECT_EQ(ExpandEnvironmentStrings("%HOME%"), std::getenv("HOME"));
    // A lone % and an undefined variable are left as written, and variable names match regardless
    // of case.
    EXPECT_EQ(ExpandEnvironmentStrings("100% sure, %NO_SUCH_VAR_X%"), "100% sure, %NO_SUCH_VAR_X%");
    EXPECT_EQ(ExpandEnvironmentStrings("%regtest_dir%"), "/data/user");
}

TEST_F(RegistryTest, QueryReportsSizeFirstAndMoreDataForASmallBuffer) {
    RegKey key = CreateKey("Sizes");
    ASSERT_EQ(Set(key, "Name", REG_SZ, RegStringBytes("0123456789")), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null data pointer asks only for type and size: 11 bytes, the ten digits plus the
    // terminator. A 4-byte buffer gets ERROR_MORE_DATA with the needed size written back.
    EXPECT_EQ(RegQueryValueEx(key.get(), "NAME", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 11u);
    BYTE small[4];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueEx(key.get(), "Name", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 11u);
    BYTE fits[32];
    size = sizeof fits;
    EXPECT_EQ(RegQueryValueEx(key.get(), "Name", &type, fits, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 11u);
    EXPECT_STREQ(reinterpret_cast<char*>(fits), "0123456789");
    // A missing value gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegQueryValueEx(key.get(), "Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    RegKey key = CreateKey("Case\\MixedKey");
    ASSERT_EQ(Set(key, "SyncTime", REG_SZ, RegStringBytes("10")), ERROR_SUCCESS);
    // Setting an existing name spelled in other letters replaces the data but keeps the first
    // spelling, so only SyncTime is listed.
    ASSERT_EQ(Set(key, "SYNCTIME", REG_SZ, RegStringBytes("15")), ERROR_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(key.ValueNames(&names), ERROR_SUCCESS);
    EXPECT_EQ(names, std::vector<std::string>{"SyncTime"});
    DWORD disposition = 0;
    RegKey again;
    // Create on an existing key opens it and reports REG_OPENED_EXISTING_KEY through disposition.
    ASSERT_EQ(again.Create(HKEY_CURRENT_USER, "CASE\\mixedkey", KEY_ALL_ACCESS, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegKey parent;
    ASSERT_EQ(parent.Open(HKEY_CURRENT_USER, "case"), ERROR_SUCCESS);
    ASSERT_EQ(parent.SubKeyNames(&names), ERROR_SUCCESS);
    EXPECT_EQ(names, std::vector<std::string>{"MixedKey"});
}

TEST_F(RegistryTest, KeysAreDeletedAloneOrWithTheirTree) {
    CreateKey("Tree\\A\\B");
    RegKey open;
    ASSERT_EQ(open.Open(HKEY_CURRENT_USER, "Tree\\A\\B"), ERROR_SUCCESS);
    // RegDeleteKey fails with ERROR_ACCESS_DENIED on Tree\A, which still has the subkey B.
    // RegDeleteTree removes both even though B is open, and the open handle then gets
    // ERROR_KEY_DELETED.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Tree\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Tree\\A"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueEx(open.get(), "x", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    RegKey gone;
    EXPECT_EQ(gone.Open(HKEY_CURRENT_USER, "Tree\\A"), ERROR_FILE_NOT_FOUND);
    // Tree now has no subkeys, so RegDeleteKey removes it, and a second delete finds nothing.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Tree"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Tree"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadOnlyHandleCannotWrite) {
    CreateKey("ReadOnly");
    RegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "ReadOnly", KEY_READ), ERROR_SUCCESS);
    // A KEY_READ handle refuses writes with ERROR_ACCESS_DENIED. After release the caller owns the
    // raw handle: the first close succeeds, and a second reports ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegSetValueEx(key.get(), "v", REG_SZ, nullptr, 0), ERROR_ACCESS_DENIED);
    HKEY raw = key.release();
    EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, DamagedOrForeignHiveIsReportedAndLeftAlone) {
    CreateKey("Software\\Kept");
    std::string original;
    {
        std::ifstream in(HiveFile(), std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Three kinds of damage: text that is no hive, the valid hive short of its last three bytes,
    // and the valid hive with one byte near its end replaced.
    const std::vector<std::string> damaged = {
        "just some text file",                                          // foreign
        original.substr(0, original.size() - 3),                        // cut short
        std::string(original).replace(original.size() - 2, 1, "\x7F"),  // flipped byte
    };
    for (const std::string& content : damaged) {
        std::ofstream(HiveFile(), std::ios::binary | std::ios::trunc) << content;
        RegKey key;
        // Open and create must both report ERROR_BADDB. The file's bytes must stay exactly as
        // written, so a damaged hive is neither repaired nor replaced.
        EXPECT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Kept"), ERROR_BADDB);
        EXPECT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\New"), ERROR_BADDB);
        std::ifstream in(HiveFile(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
}

// Two children each write kCount values under Test at the same time. The key must end with 2 × 60
// = 120 names, so no process's writes are lost to the other's.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kCount = 60;
    ChildProcess first(WIN_TEST_CHILD, {"reg-write", "first", std::to_string(kCount)});
    ChildProcess second(WIN_TEST_CHILD, {"reg-write", "second", std::to_string(kCount)});
    ASSERT_EQ(first.Wait(), 0);
    ASSERT_EQ(second.Wait(), 0);
    RegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Test"), ERROR_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(key.ValueNames(&names), ERROR_SUCCESS);
    EXPECT_EQ(names.size(), 2u * kCount);
}

TEST_F(RegistryTest, WriterKilledMidWriteLeavesASoundHive) {
    UniqueHandle ready(CreateEvent(TRUE, FALSE, "RegWriterReady"));
    ChildProcess writer(WIN_TEST_CHILD, {"reg-write-forever", "RegWriterReady"});
    // The kill comes after the child signals that it is writing. Each value left in the hive must
    // read back whole, 20001 bytes, and at least one must exist.
    ASSERT_EQ(WaitForSingleObject(ready.get(), INFINITE), WAIT_OBJECT_0);
    writer.Kill();
    RegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Test"), ERROR_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(key.ValueNames(&names), ERROR_SUCCESS);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(key.QueryValue(name, &type, &data), ERROR_SUCCESS);
        EXPECT_EQ(data.size(), 20001u);
    }
    // The hive still takes writes after the crash.
    RegKey again = CreateKey("AfterCrash");
    EXPECT_EQ(Set(again, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
}

}  // namespace
