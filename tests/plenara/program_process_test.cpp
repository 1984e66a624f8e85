// Plenara as a process on a fresh platform root: what a first start writes, a second start
// handing over to the running program, and the end of the program (Restart.exe).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/lib_velmora.h"
#include "app/registry.h"
#include "app/settings.h"
#include "app/system.h"
#include "child_process.h"
#include "program_fixture.h"
#include "run_command.h"
#include "temp_root.h"

namespace plenara_test {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

std::string Stored(const char* key, const char* name) {
    plenara::CRegistry registry;
    return plenara::ValueText(registry.GetValue(key, name, std::string("<none>")));
}

class PlenaraProcessTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(RunChild(STORE_TOOL, {"demo"}), 0);
        ASSERT_EQ(RunChild(REGSVR32_TOOL, {"/s", REDEMPTION_LIBRARY}), 0);
        ASSERT_EQ(RunChild(REGSVR32_TOOL, {"/s", KORREL_LIBRARY}), 0);
        ASSERT_EQ(RunChild(DESK_PROGRAM, {"--register"}), 0);
    }
    static std::vector<std::string> Offscreen() { return {"QT_QPA_PLATFORM=offscreen"}; }
    // Start-up has come through its first-start step.
    static bool Started() { return Stored(plenara::kPlenaraKey, "FirstStart") == "1"; }
    static std::string LibraryLog() { return ReadFile(VelmoraDataFolder() / "Plenara.log"); }
    static bool Logged(const std::string& text) { return LibraryLog().find(text) != std::string::npos; }
    static int Stop(ChildProcess& plenara) {
        kill(plenara.pid(), SIGTERM);
        return plenara.Wait();
    }
};

TEST_F(PlenaraProcessTest, AFirstStartWritesTheSettingsAndASecondStartHandsOver) {
    ChildProcess plenara(PLENARA_PROGRAM, {}, Offscreen());
    ASSERT_TRUE(Eventually(Started, 30));
    fs::path myDir = fs::path(plenara::GetSpecialFolder(26)) / "Velmora" / "Plenara";
    EXPECT_EQ(Stored(plenara::kPlenaraKey, "SyncTime"), "10");
    EXPECT_EQ(Stored(plenara::kPlenaraKey, "MaxErrorCounter"), "20");
    EXPECT_EQ(fs::path(Stored(plenara::kPlenaraKey, "MyDir")), myDir / "");
    EXPECT_EQ(fs::path(Stored(plenara::kPlenaraKey, "InstDir")), fs::path(PLENARA_PROGRAM).parent_path() / "");
    EXPECT_EQ(fs::path(Stored(plenara::kKorrelSettingsKey, "Logs")), myDir / "Korrel.log");
    EXPECT_EQ(Stored(plenara::kPlenaraKey, "Debug"), "<none>");  // read, never written
    bool database = false;
    for (const auto& entry : fs::directory_iterator(myDir))
        database |= entry.path().filename().string().ends_with("GR.mdb");
    EXPECT_TRUE(database);
    EXPECT_FALSE(fs::exists(myDir / "debug.log"));  // Debug is off

    // A second start signals the first and ends after about two seconds.
    auto began = std::chrono::steady_clock::now();
    ChildProcess second(PLENARA_PROGRAM, {}, Offscreen());
    EXPECT_EQ(second.Wait(), 0);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_FALSE(Logged("frmManagementPanel"));

    EXPECT_EQ(Stop(plenara), 0);
}

// The running program opens its wizard for a second start while it has no Plenara folder, and
// its management panel once it has one (seen in the debug log, which is switched on for this).
TEST_F(PlenaraProcessTest, ASecondStartOpensTheWizardOrThePanelOfTheRunningProgram) {
    {
        plenara::CRegistry registry;
        registry.Init(win::HKEY_CURRENT_USER);
        registry.SetValue(plenara::kPlenaraKey, "Debug", "1");
    }
    ChildProcess plenara(PLENARA_PROGRAM, {}, Offscreen());
    ASSERT_TRUE(Eventually(Started, 30));
    fs::path debugLog = fs::path(plenara::GetSpecialFolder(26)) / "Velmora" / "Plenara" / "debug.log";
    EXPECT_EQ(ReadFile(debugLog).find("Wizard shown"), std::string::npos);
    ChildProcess second(PLENARA_PROGRAM, {}, Offscreen());
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return ReadFile(debugLog).find("Wizard shown") != std::string::npos; }, 10))
        << ReadFile(debugLog);
    EXPECT_FALSE(Logged("frmWizard"));  // no error

    // With a Plenara folder in the merge database it opens the panel ("start" as well).
    fs::path myDir = debugLog.parent_path();
    fs::path mdb;
    for (const auto& entry : fs::directory_iterator(myDir))
        if (entry.path().filename().string().ends_with("GR.mdb")) mdb = entry.path();
    ASSERT_EQ(RunChild(JETDB_TOOL, {"sql", mdb.string(),
                                    "INSERT INTO Groups (GroupID, StoreID, color, ID) VALUES ('00AB', '00CD', 1, '{00000000-0000-0000-0000-000000000001}')"}),
              0);
    ChildProcess third(PLENARA_PROGRAM, {"START"}, Offscreen());
    EXPECT_EQ(third.Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return ReadFile(debugLog).find("Management panel shown") != std::string::npos; }, 10))
        << ReadFile(debugLog);
    EXPECT_FALSE(Logged("frmManagementPanel"));
    EXPECT_EQ(Stop(plenara), 0);
}

TEST_F(PlenaraProcessTest, TheEndStartsRestartExeFromTheProgramsFolder) {
    // A copy of the program and its helper library in a folder of their own, beside a
    // Restart.exe that leaves a mark.
    fs::path folder = fs::path(getenv("STANDIN_ROOT")) / "program";
    fs::create_directories(folder);
    fs::copy_file(PLENARA_PROGRAM, folder / "Plenara");
    fs::copy_file(fs::path(PLENARA_PROGRAM).parent_path() / "korrel.mdb", folder / "korrel.mdb");
    fs::copy_file(VELMORA_LIBRARY, folder / plenara::kVelmoraLibraryName);
    fs::path mark = fs::path(getenv("STANDIN_ROOT")) / "restarted";
    {
        std::ofstream restart(folder / "Restart.exe");
        restart << "#!/bin/sh\necho \"$#\" > '" << mark.string() << "'\n";
    }
    fs::permissions(folder / "Restart.exe", fs::perms::owner_all);
    ChildProcess plenara((folder / "Plenara").string(), {}, Offscreen());
    ASSERT_TRUE(Eventually(Started, 30));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(Stop(plenara), 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(mark) && fs::file_size(mark) > 0; }, 10));
    EXPECT_EQ(ReadFile(mark), "0\n");  // started without parameters

    // A start that fails (no Outlook version) shows nothing, ends, and starts nothing.
    fs::remove(mark);
    ASSERT_EQ(RunChild(DESK_PROGRAM, {"--unregister"}), 0);
    ChildProcess failing((folder / "Plenara").string(), {}, Offscreen());
    EXPECT_EQ(failing.Wait(), 1);
    EXPECT_FALSE(fs::exists(mark));
}

// A start-up that does not come up says why on the terminal and what to do, logs the failing
// statement's line label once, and ends with 1; unknown arguments end it with 2.
TEST(PlenaraStartFailureTest, EachMissingPartOfTheSetUpIsNamedWithItsFix) {
    enum Part { kProfile = 1, kRedemption = 2, kKorrel = 4, kDesk = 8, kAll = 15 };
    struct Case {
        int parts;  // what the set-up does
        std::string arguments, terminal, logged;
        int code;
    };
    const Case cases[] = {
        {kAll & ~kDesk, "",
         "Plenara: start-up failed: The Outlook version is unknown: Outlook (desk) is not "
         "registered\n"
         "Plenara: register desk as Outlook: run desk --register",
         "CAppl_Init() Line = 50: The Outlook version is unknown: Outlook (desk) is not registered",
         1},
        {kAll & ~kProfile, "",
         "Plenara: start-up failed: The logon to the default profile failed\n"
         "Plenara: make a default profile: run store demo, or store profile create NAME and store "
         "profile default NAME",
         "CAppl_Init() Line = 50: The logon to the default profile failed", 1},
        {kAll & ~kRedemption, "",
         "Plenara: start-up failed: ActiveX component can't create object Redemption.RDOSession\n"
         "Plenara: register the Redemption-style layer: run regsvr32 "
         "build/platform/outlook/libredemption.so",
         "CAppl_Init() Line = 50: ActiveX component can't create object Redemption.RDOSession", 1},
        {kAll & ~kKorrel, "",
         "Plenara: start-up failed: ActiveX component can't create object korrel3.Library\n"
         "Plenara: register the sharing library: run korrelctl register",
         "CAppl_Init() Line = 70: ActiveX component can't create object korrel3.Library", 1},
        {kAll, "now", "Plenara: unknown argument \"now\"\nusage: Plenara [start] | --help", "", 2},
        {kAll, "start --verbose", "Plenara: unknown argument \"start --verbose\"\nusage:", "", 2},
        {0, "--help", "usage: Plenara [start] | --help", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "parts " << c.parts << ", arguments \"" << c.arguments << "\"");
        testing_support::TempRoot root;
        const std::pair<int, std::pair<const char*, std::vector<std::string>>> steps[] = {
            {kProfile, {STORE_TOOL, {"demo"}}},
            {kRedemption, {REGSVR32_TOOL, {"/s", REDEMPTION_LIBRARY}}},
            {kKorrel, {REGSVR32_TOOL, {"/s", KORREL_LIBRARY}}},
            {kDesk, {DESK_PROGRAM, {"--register"}}}};
        for (const auto& [part, step] : steps) {
            if (c.parts & part) {
                ASSERT_EQ(RunChild(step.first, step.second), 0);
            }
        }
        testing_support::CommandResult run = testing_support::RunCommand(
            "QT_QPA_PLATFORM=offscreen " + std::string(PLENARA_PROGRAM) + " " + c.arguments);
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.out.find(c.terminal), std::string::npos) << run.out;
        if (c.code == 1) {
            EXPECT_NE(run.out.find("(scripts/run does every step of the set-up)"),
                      std::string::npos)
                << run.out;
        }
        if (!c.logged.empty()) {
            std::string log = ReadFile(VelmoraDataFolder() / "Plenara.log");
            EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace plenara_test
