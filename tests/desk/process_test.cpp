// desk as a process: Outlook's mutex, the start without a window, registration, and a smoke
// test on a real X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDate>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.h"
#include "core/labels.h"
#include "core/registration.h"
#include "run_command.h"
#include "temp_root.h"
#include "win/kernel.h"
#include "win/shell.h"

namespace {

using namespace std::chrono_literals;

class DeskProcessTest : public testing_support::RootTest {
  protected:
    void SetUp() override { ASSERT_EQ(RunTool(STORE_TOOL, "demo"), 0); }
    static int RunTool(const char* program, const std::string& args) {
        testing_support::ChildProcess tool(program, {args});
        return tool.Wait();
    }
    static bool MutexExists() {
        win::UniqueHandle mutex(win::OpenMutex(0x1F0001, win::FALSE, "_outlook_mutex_"));
        return static_cast<bool>(mutex);
    }
    // Polls for the mutex that a starting desk creates (bounded).
    static bool WaitForMutex() {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
            if (MutexExists()) return true;
        return false;
    }
    static std::vector<std::string> Offscreen() { return {"QT_QPA_PLATFORM=offscreen"}; }
};

TEST_F(DeskProcessTest, TheMutexIsHeldWhileDeskRunsAndGoneWhenItIsKilledOrEnds) {
    EXPECT_FALSE(MutexExists());
    {
        testing_support::ChildProcess desk(DESK_PROGRAM, {"-Embedding"}, Offscreen());
        ASSERT_TRUE(WaitForMutex());
        desk.Kill();
        EXPECT_FALSE(MutexExists());  // a killed owner takes the object with it
    }
    testing_support::ChildProcess desk(DESK_PROGRAM, {"-Embedding"}, Offscreen());
    ASSERT_TRUE(WaitForMutex());
    // A second start hands over to the running desk and ends; the first keeps the mutex.
    testing_support::ChildProcess second(DESK_PROGRAM, {}, Offscreen());
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(MutexExists());
    kill(desk.pid(), SIGTERM);
    EXPECT_EQ(desk.Wait(), 0);
    EXPECT_FALSE(MutexExists());
}

TEST_F(DeskProcessTest, RegistrationNamesDeskAsOutlookAndWritesTheVersion) {
    EXPECT_EQ(desk::RegisteredMajorVersion(), 11);  // nothing written yet
    testing_support::ChildProcess registering(DESK_PROGRAM,
                                              {"--register", "--outlook-version", "12"});
    ASSERT_EQ(registering.Wait(), 0);
    std::string program;
    ASSERT_EQ(win::FindProgram(desk::kOutlookProgram, "", &program), win::ERROR_SUCCESS);
    EXPECT_EQ(std::filesystem::path(program), std::filesystem::absolute(DESK_PROGRAM));
    EXPECT_EQ(desk::RegisteredMajorVersion(), 12);
    EXPECT_EQ(desk::VersionText(12), "12.0.0.6423");

    testing_support::ChildProcess unregistering(DESK_PROGRAM, {"--unregister"});
    ASSERT_EQ(unregistering.Wait(), 0);
    EXPECT_NE(win::FindProgram(desk::kOutlookProgram, "", &program), win::ERROR_SUCCESS);
    EXPECT_EQ(desk::EnsureVersionValue(), win::ERROR_SUCCESS);
    EXPECT_EQ(desk::RegisteredMajorVersion(), 11);
    testing_support::ChildProcess wrong(DESK_PROGRAM, {"--outlook-version", "9"});
    EXPECT_EQ(wrong.Wait(), 2);
}

// A wrong argument is named with the reason, before the usage, and ends desk with 2.
TEST_F(DeskProcessTest, BadArgumentsAreNamedWithTheirReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"--date 2026-13-01", "desk: --date \"2026-13-01\": not a date of the form YYYY-MM-DD"},
        {"--date 15.12.2026", "desk: --date \"15.12.2026\": not a date of the form YYYY-MM-DD"},
        {"--view monthly", "desk: --view \"monthly\": the view is day, workweek, week or month"},
        {"--view", "desk: --view needs a value"},
        {"--outlook-version 9", "desk: --outlook-version \"9\": the version is 11 or 12"},
        {"--shot window --screenshot x.png",
         "desk: --shot \"window\": the picture is of the explorer or the editor"},
        {"--colour red", "desk: unknown argument \"--colour\""},
    };
    for (const auto& [args, reason] : cases) {
        testing_support::CommandResult run =
            testing_support::RunCommand(std::string(DESK_PROGRAM) + " " + args);
        EXPECT_EQ(run.code, 2) << args;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), reason) << args;
        EXPECT_NE(run.out.find("Exit code 0 on success"), std::string::npos) << args;  // the usage
    }
}

// A desk that COM starts for a client writes nothing into the client's output, also when
// another desk runs already; its lines go to desk's log.
TEST_F(DeskProcessTest, AStartForAClientPrintsNothing) {
    testing_support::ChildProcess desk(DESK_PROGRAM, {"-Embedding"}, Offscreen());
    ASSERT_TRUE(WaitForMutex());
    testing_support::CommandResult second = testing_support::RunCommand(
        "QT_QPA_PLATFORM=offscreen " + std::string(DESK_PROGRAM) + " -Embedding");
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.out, "");
    std::ifstream log(root_.path() / "AppData" / "Desk" / "desk.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("started for a client (-Embedding)"), std::string::npos) << text;
}

// Starts desk on a real X server (xvfb-run) and checks that its picture shows the week view
// with a labelled appointment of this week.
TEST_F(DeskProcessTest, SmokeOnAnXServerShowsTheWeekView) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
    std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    std::string put = std::string(STORE_TOOL) + " put '\\\\Mailbox - Ann\\Calendar' --subject Smoke"
                      " --start '" + today + " 09:00' --end '" + today + " 12:00' --label 1 >/dev/null";
    ASSERT_EQ(std::system(put.c_str()), 0);
    std::filesystem::path picture = std::filesystem::path(getenv("STANDIN_ROOT")) / "week.png";
    std::string command = "timeout 60 xvfb-run -a -s '-screen 0 1280x800x24' " +
                          std::string(DESK_PROGRAM) + " --screenshot " + picture.string() +
                          " 2>/dev/null";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::string printed;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, output)) printed += buffer;
    ASSERT_EQ(pclose(output), 0) << printed;
    EXPECT_NE(printed.find("window: Calendar - Mailbox - Ann - Desk"), std::string::npos) << printed;
    EXPECT_NE(printed.find("view: Week"), std::string::npos) << printed;

    QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 800);
    int labelled = 0;  // pixels in the Important label's colour: the appointment's block
    QRgb important = desk::LabelColor(1).rgb();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFFu) == (important & 0xFFFFFFu)) ++labelled;
    EXPECT_GT(labelled, 1000);
}

}  // namespace
