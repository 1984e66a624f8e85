// The host's settings: defaults and write-back of a first start, the debug switch, the
// synchronisation interval, the error count and the data folder.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/system.h"
#include "temp_root.h"

namespace {

using namespace plenara;

// Fixture over RootTest, whose root_ supplies a temporary folder; registry_ is
// default-constructed, and the first test shows its root key is HKEY_CURRENT_USER.
class SettingsTest : public testing_support::RootTest {
  protected:
    // Reads a value back through a separate CRegistry and returns "<missing>" when it is absent,
    // so a test can tell a value that was never written from one written empty.
    std::string Stored(const char* name, win::HKEY root = win::HKEY_CURRENT_USER) {
        CRegistry registry(root);
        return ValueText(registry.GetValue(kPlenaraKey, name, std::string("<missing>")));
    }
    // An ASSERT inside a void helper fails the test but returns only from this helper, so the
    // calling test keeps running.
    void Store(const char* name, const std::string& value) {
        ASSERT_TRUE(registry_.SetValue(kPlenaraKey, name, value));
    }
    CRegistry registry_;
};

// Each Read* call on an empty key writes its default back, which is why every read is followed by
// a Stored check; Debug is the one setting read with a default and not written.
TEST_F(SettingsTest, AFirstStartWritesTheDefaults) {
    std::filesystem::path program = root_.path() / "program";
    std::filesystem::create_directories(program);
    // The program folder passed in exists, so it becomes both the result and the stored InstDir.
    EXPECT_EQ(ReadInstDir(registry_, program.string() + "/"), program.string() + "/");
    EXPECT_EQ(registry_.RootKey(), win::HKEY_CURRENT_USER);
    EXPECT_EQ(Stored("InstDir"), program.string() + "/");
    EXPECT_EQ(ReadSyncTime(registry_), 10);
    EXPECT_EQ(Stored("SyncTime"), "10");
    EXPECT_TRUE(IsFirstStart(registry_));
    MarkFirstStartDone(registry_);
    EXPECT_FALSE(IsFirstStart(registry_));
    EXPECT_EQ(Stored("FirstStart"), "1");
    EXPECT_EQ(ReadMaxErrorCounter(registry_), 20);
    EXPECT_EQ(Stored("MaxErrorCounter"), "20");
    std::string myDir = GetSpecialFolder(26) + "/Velmora/Plenara/";
    EXPECT_EQ(ReadMyDir(registry_), myDir);
    EXPECT_EQ(Stored("MyDir"), myDir);
    EXPECT_EQ(Stored("Debug"), "<missing>");  // read with its default, never written
    EXPECT_FALSE(ReadDebug(registry_));
}

// The user's InstDir names a folder that does not exist, so the machine-wide value is used and
// copied into the user's key; once that folder is gone too, the program folder argument wins.
TEST_F(SettingsTest, InstDirFallsBackToTheMachineThenTheProgramFolder) {
    std::filesystem::path machine = root_.path() / "machine";
    std::filesystem::create_directories(machine);
    Store("InstDir", (root_.path() / "gone/").string());
    CRegistry(win::HKEY_LOCAL_MACHINE).SetValue(kPlenaraKey, "InstDir", machine.string() + "/");
    EXPECT_EQ(ReadInstDir(registry_, "/prog/"), machine.string() + "/");
    EXPECT_EQ(Stored("InstDir"), machine.string() + "/");
    // An existing folder of the user's is kept as it is.
    EXPECT_EQ(ReadInstDir(registry_, "/prog/"), machine.string() + "/");
    // After this, both the user's copy and the machine value name a missing folder.
    std::filesystem::remove_all(machine);
    EXPECT_EQ(ReadInstDir(registry_, "/prog/"), "/prog/");
    EXPECT_EQ(Stored("InstDir"), "/prog/");
}

// Only "1" switches the debug log on; no value of the switch is ever an error.
TEST_F(SettingsTest, OnlyOneSwitchesTheDebugLogOn) {
    // The cases include empty text, letters and another number, and each one reads as off rather
    // than failing.
    const std::pair<const char*, bool> cases[] = {
        {"0", false}, {"1", true}, {"", false}, {"abc", false}, {"2", false}, {"yes", false},
    };
    for (const auto& [value, on] : cases) {
        Store("Debug", value);
        EXPECT_EQ(ReadDebug(registry_), on) << value;
    }
    // A numeric value of 1 also counts as on, so the value's type does not matter for the switch.
    ASSERT_TRUE(registry_.SetValue(kPlenaraKey, "Debug", 1L, kRegistryNumber));
    EXPECT_TRUE(ReadDebug(registry_));
}

// Each case gives the stored text (or none), the seconds returned and the text stored afterwards.
// For example, "-30" returns 10 and is overwritten with "10", while "0" is kept as it is.
TEST_F(SettingsTest, SyncTimeDefaultsAndWriteBack) {
    const struct {
        const char* stored;  // null: missing
        long seconds;
        const char* after;
    } cases[] = {
        {nullptr, 10, "10"}, {"0", 0, "0"}, {"45", 45, "45"}, {"-1", 10, "10"}, {"-30", 10, "10"},
    };
    for (const auto& c : cases) {
        // Writing a placeholder makes sure the value exists before the raw key is opened; deleting
        // it then starts each case with SyncTime missing.
        CRegistry(win::HKEY_CURRENT_USER).SetValue(kPlenaraKey, "SyncTime", std::string("x"));
        win::RegKey key;
        key.Open(win::HKEY_CURRENT_USER, kPlenaraKey, win::KEY_ALL_ACCESS);
        win::RegDeleteValue(key.get(), "SyncTime");
        if (c.stored) Store("SyncTime", c.stored);
        EXPECT_EQ(ReadSyncTime(registry_), c.seconds) << (c.stored ? c.stored : "missing");
        EXPECT_EQ(Stored("SyncTime"), c.after);
    }
    ASSERT_TRUE(registry_.SetValue(kPlenaraKey, "SyncTime", 15L, kRegistryNumber));
    EXPECT_EQ(ReadSyncTime(registry_), 15);
    // Unlike MaxErrorCounter, non-numeric SyncTime text throws HostError instead of falling back
    // to the default.
    Store("SyncTime", "abc");
    EXPECT_THROW(ReadSyncTime(registry_), HostError);
}

// A stored number is kept. Any other text is replaced by the default 20, which is also written
// back.
TEST_F(SettingsTest, MaxErrorCounterKeepsNumbersAndReplacesTheRest) {
    Store("MaxErrorCounter", "35");
    EXPECT_EQ(ReadMaxErrorCounter(registry_), 35);
    EXPECT_EQ(Stored("MaxErrorCounter"), "35");
    Store("MaxErrorCounter", "abc");
    EXPECT_EQ(ReadMaxErrorCounter(registry_), 20);
    EXPECT_EQ(Stored("MaxErrorCounter"), "20");
}

// A value containing %NAME% is stored as REG_EXPAND_SZ, checked here with a raw query, and
// ReadMyDir expands it from the environment. A path without a trailing slash gets one appended.
TEST_F(SettingsTest, MyDirAsAnExpandableStringIsExpanded) {
    setenv("PLENARA_TEST_HOME", "/home/ann", 1);
    Store("MyDir", "%PLENARA_TEST_HOME%/plenara/");
    win::RegKey key;
    ASSERT_EQ(key.Open(win::HKEY_CURRENT_USER, kPlenaraKey), win::ERROR_SUCCESS);
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(key.QueryValue("MyDir", &type, &data), win::ERROR_SUCCESS);
    EXPECT_EQ(type, win::REG_EXPAND_SZ);
    EXPECT_EQ(ReadMyDir(registry_), "/home/ann/plenara/");
    Store("MyDir", "/data/no-slash");
    EXPECT_EQ(ReadMyDir(registry_), "/data/no-slash/");
    // The library's log location is stored under its own settings key as the folder plus
    // "Korrel.log".
    WriteKorrelLogLocation(registry_, "/data/x/");
    EXPECT_EQ(ValueText(registry_.GetValue(kKorrelSettingsKey, "Logs", std::string())),
              "/data/x/Korrel.log");
}

}  // namespace
