// CRegistry: values converted by their registry type, values stored by their value type,
// and the errors it raises.
#include "app/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_root.h"
#include "win/root.h"

namespace {

using plenara::CRegistry;
using plenara::HostError;
using plenara::RegistryValue;
using Bytes = std::vector<std::uint8_t>;

// The one key every case reads and writes. The fixture's raw helpers and the CRegistry under test
// both use it under the current user's hive, so each side sees what the other wrote.
constexpr char kKey[] = "Software\\Velmora\\Plenara";

// Works around CRegistry: Store writes typed bytes and Stored reads them back through win::RegKey.
// Each test can then compare CRegistry's conversions with the exact bytes held in the hive.
class RegistryTest : public testing_support::RootTest {
  protected:
    // Creates the key if needed and writes the bytes with an explicit registry type. An ASSERT
    // inside a void helper only returns from the helper, so the calling test goes on after a
    // failed write.
    void Store(const char* name, win::DWORD type, const Bytes& data) {
        win::RegKey key;
        ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, kKey), win::ERROR_SUCCESS);
        ASSERT_EQ(win::RegSetValueEx(key.get(), name, type, data.data(),
                                     static_cast<win::DWORD>(data.size())),
                  win::ERROR_SUCCESS);
    }
    // Returns the type and bytes of a value as they sit in the hive. It uses EXPECT rather than
    // ASSERT because gtest's ASSERT cannot be used in a function that returns a value.
    std::pair<win::DWORD, Bytes> Stored(const char* name) {
        win::RegKey key;
        EXPECT_EQ(key.Open(win::HKEY_CURRENT_USER, kKey), win::ERROR_SUCCESS);
        win::DWORD type = 0;
        Bytes data;
        EXPECT_EQ(key.QueryValue(name, &type, &data), win::ERROR_SUCCESS) << name;
        return {type, data};
    }
    // Gives the text's bytes with no terminator. Cases that need a trailing NUL build a
    // string_view of explicit length, such as "abc\0" of length 4.
    static Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

    CRegistry registry_;
};

TEST_F(RegistryTest, GetValueConvertsByTheStoredType) {
    // The REG_EXPAND_SZ case expands this variable, so "%PLENARA_TEST_DATA%/x/" must come back as
    // the variable's value followed by "/x/".
    setenv("PLENARA_TEST_DATA", "/data/ann", 1);
    const struct {
        const char* name;
        win::DWORD type;
        Bytes stored;
        RegistryValue expected;
    } cases[] = {
        {"text", win::REG_SZ, B(std::string_view("abc\0", 4)), std::string("abc")},
        {"unterminated", win::REG_SZ, B("abc"), std::string("abc")},
        {"empty", win::REG_SZ, {}, std::string()},
        {"multi", win::REG_MULTI_SZ, B(std::string_view("a\0b\0\0", 5)), std::string("a\0b\0", 4)},
        {"expand", win::REG_EXPAND_SZ, B(std::string_view("%PLENARA_TEST_DATA%/x/\0", 23)),
         std::string("/data/ann/x/")},
        {"number", win::REG_DWORD, {15, 0, 0, 0}, 15L},
        {"negative", win::REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, -1L},
        {"bigendian", win::REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}, 258L},
        {"binary", win::REG_BINARY, {1, 2, 3}, Bytes{1, 2, 3}},
    };
    // Every value is stored before any is read, so each read runs against the full set.
    for (const auto& c : cases)
        Store(c.name, c.type, c.stored);
    // The default is a string in every case, yet numbers and binary data come back as long and
    // Bytes: the stored type picks the result. REG_SZ gives "abc" with or without the terminator.
    // REG_MULTI_SZ keeps its inner NULs and drops only the final one. DWORD FF FF FF FF reads as
    // -1, and big-endian {0,0,1,2} reads as 1*256+2 = 258.
    for (const auto& c : cases)
        EXPECT_EQ(registry_.GetValue(kKey, c.name, std::string("default")), c.expected) << c.name;
    // A missing value or key gives the default with its own type.
    EXPECT_EQ(registry_.GetValue(kKey, "missing", -1L), RegistryValue(-1L));
    // A key that does not exist behaves like a missing value.
    EXPECT_EQ(registry_.GetValue("Software\\Nowhere", "x", std::string("?")), RegistryValue("?"));
    // The machine's hive is another root.
    registry_.Init(win::HKEY_LOCAL_MACHINE);
    // Init moves the root to the machine hive, where the value written under the current user is
    // not found, so the default comes back.
    EXPECT_EQ(registry_.GetValue(kKey, "text", std::string("none")), RegistryValue("none"));
}

TEST_F(RegistryTest, SetValueStoresByValueType) {
    const struct {
        const char* name;
        RegistryValue value;
        // Selects the registry type to write. Per the cases below: 1 is text, 2 is expandable
        // text, 3 is binary, 4 is DWORD and 5 is big-endian DWORD.
        int valueType;
        win::DWORD type;
        Bytes stored;
    } cases[] = {
        {"plain", std::string("abc"), 1, win::REG_SZ, B(std::string_view("abc\0", 4))},
        {"percent", std::string("50%"), 1, win::REG_SZ, B(std::string_view("50%\0", 4))},
        {"expand", std::string("%APPDATA%\\x"), 1, win::REG_EXPAND_SZ,
         B(std::string_view("%APPDATA%\\x\0", 12))},
        {"expand2", std::string("a%b%"), 2, win::REG_EXPAND_SZ, B(std::string_view("a%b%\0", 5))},
        {"empty", std::string(), 1, win::REG_SZ, {}},
        {"number text", 20L, 1, win::REG_SZ, B(std::string_view("20\0", 3))},
        {"bytes", Bytes{9, 8}, 3, win::REG_BINARY, {9, 8}},
        {"number", 15L, 4, win::REG_DWORD, {15, 0, 0, 0}},
        {"bigendian", 258L, 5, win::REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}},
    };
    // With valueType 1, text holding a %NAME% pair is stored as REG_EXPAND_SZ, while a lone
    // percent as in "50%" stays REG_SZ. An empty string is stored with no bytes, not even a
    // terminator. A long under type 1 is written as its decimal text plus a NUL, so 20 becomes
    // "20\0".
    for (const auto& c : cases) {
        ASSERT_TRUE(registry_.SetValue(kKey, c.name, c.value, c.valueType)) << c.name;
        EXPECT_EQ(Stored(c.name), std::make_pair(c.type, c.stored)) << c.name;
    }
    // Round trip: the big-endian bytes written for 258 read back as 258.
    EXPECT_EQ(registry_.GetValue(kKey, "bigendian", 0L), RegistryValue(258L));
    // Types a value does not fit, and unknown types, store nothing.
    EXPECT_FALSE(registry_.SetValue(kKey, "bad", std::string("15"), 4));
    EXPECT_FALSE(registry_.SetValue(kKey, "bad", 1L, 7));
    // Neither rejected call (a string as DWORD, unknown type 7) left a value behind.
    EXPECT_EQ(registry_.GetValue(kKey, "bad", std::string("none")), RegistryValue("none"));
}

TEST_F(RegistryTest, FailuresRaiseTheComponentErrors) {
    // Runs the call and requires a HostError whose number, description and source all match.
    // Returning without a throw counts as a failure.
    auto expectError = [](auto&& call, long number, const char* description) {
        try {
            call();
            ADD_FAILURE() << "no error for " << description;
        } catch (const HostError& error) {
            EXPECT_EQ(error.info().number, number);
            EXPECT_EQ(error.info().description, description);
            // The source is the running program's short name, from glibc's
            // program_invocation_short_name, followed by ".CRegistry".
            EXPECT_EQ(error.info().source,
                      std::string(program_invocation_short_name) + ".CRegistry");
        }
    };
    // An empty key name is rejected with the same error on read and on write.
    expectError([&] { registry_.GetValue("", "x", 0L); }, static_cast<long>(0x80044651),
                "Invalid KeyName value");
    expectError([&] { registry_.SetValue("", "x", 0L, 4); }, static_cast<long>(0x80044651),
                "Invalid KeyName value");
    // A damaged hive: reads give the default, writes fail.
    ASSERT_TRUE(registry_.SetValue(kKey, "x", std::string("1")));
    // The hive file exists only after a value has been written, hence the SetValue just before.
    std::filesystem::path hive = win::RootFolder("registry") / "HKCU.hive";
    ASSERT_TRUE(std::filesystem::exists(hive));
    // Overwriting the hive file damages it. Reads then fall back to the default, while writes
    // raise the component failure.
    std::ofstream(hive, std::ios::trunc) << "not a hive";
    EXPECT_EQ(registry_.GetValue(kKey, "x", std::string("d")), RegistryValue("d"));
    expectError([&] { registry_.SetValue(kKey, "x", std::string("2")); },
                static_cast<long>(0x80044653), "CRegistry component failure");
}

}  // namespace
