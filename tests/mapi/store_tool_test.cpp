#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_command.h"
#include "temp_root.h"

namespace {

using Result = testing_support::CommandResult;

// Runs the store tool with `args` (shell words) in the test's platform root.
Result Store(const std::string& args) {
    return testing_support::RunCommand(std::string(STORE_TOOL) + " " + args);
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

using StoreToolTest = testing_support::RootTest;

// A running `store watch ARGS --count N`, once it has said that it is advised.
class Watcher {
  public:
    explicit Watcher(const std::string& args) {
        pipe_ = popen((std::string(STORE_TOOL) + " watch " + args + " 2>&1").c_str(), "r");
        std::string first = pipe_ ? Next() : "";
        advised_ = first.rfind("watching", 0) == 0;
    }
    ~Watcher() {
        if (pipe_) pclose(pipe_);
    }
    bool advised() const { return advised_; }
    // The next line; empty at the end.
    std::string Next() {
        char line[512];
        return fgets(line, sizeof line, pipe_) != nullptr ? line : "";
    }
    // Every line up to the end, and the exit code.
    int Finish(std::vector<std::string>* lines) {
        for (std::string line = Next(); !line.empty(); line = Next())
            lines->push_back(line);
        int status = pclose(pipe_);
        pipe_ = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    FILE* pipe_ = nullptr;
    bool advised_ = false;
};

TEST_F(StoreToolTest, DemoThenItemsAreCreatedShownChangedAndRemoved) {
    ASSERT_EQ(Store("demo").code, 0);
    EXPECT_NE(Store("profile list").out.find("Outlook (default)"), std::string::npos);
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Ann\\Calendar'").out), 10u);

    Result put = Store(
        "put '\\\\Mailbox - Bob\\Calendar' --subject Dentist --start '2026-12-15 10:00' "
        "--end '2026-12-15 11:00' --label 3 --set 0x00170003=2");
    ASSERT_EQ(put.code, 0) << put.out;
    std::string id = put.out.substr(0, put.out.find('\n'));
    ASSERT_EQ(id.size(), 64u);
    Result shown = Store("show " + id + " --json");
    ASSERT_EQ(shown.code, 0);
    EXPECT_NE(shown.out.find("\"0x0037001F PidTagSubject\":\"Dentist\""), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("/0x8214 PidLidAppointmentColor\":\"3\""), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("\"0x00170003 PidTagImportance\":\"2\""), std::string::npos)
        << shown.out;
    ASSERT_EQ(Store("set " + id + " --subject 'Dentist, moved'").code, 0);
    EXPECT_NE(Store("show " + id).out.find("Dentist, moved"), std::string::npos);
    ASSERT_EQ(Store("mkfolder '\\\\Mailbox - Bob\\Calendar\\Team' --class IPF.Appointment").code,
              0);
    EXPECT_NE(Store("folders").out.find("\\\\Mailbox - Bob\\Calendar\\Team"), std::string::npos);
    ASSERT_EQ(Store("rm " + id).code, 0);

    EXPECT_EQ(Store("show " + id).code, 1);
    EXPECT_EQ(Store("show nothex").code, 1);
    EXPECT_EQ(Store("items '\\\\Nobody\\Calendar'").code, 1);
    EXPECT_EQ(Store("put '\\\\Mailbox - Bob\\Calendar' --subject x").code, 2);
    EXPECT_EQ(Store("frobnicate").code, 2);
    EXPECT_EQ(Store("--help").code, 0);
}

TEST_F(StoreToolTest, WatchPrintsChangesMadeByOtherProcesses) {
    ASSERT_EQ(Store("demo").code, 0);
    Watcher watch("'\\\\Mailbox - Ann\\Calendar' --count 2");
    ASSERT_TRUE(watch.advised());  // advised from here on

    Result put = Store(
        "put '\\\\Mailbox - Ann\\Calendar' --subject Standup --start '2026-12-15 09:00' "
        "--end '2026-12-15 09:15'");
    ASSERT_EQ(put.code, 0) << put.out;
    std::string id = put.out.substr(0, put.out.find('\n'));
    // The removal waits for the addition to be seen: both within one poll would cancel out.
    std::vector<std::string> seen{watch.Next()};
    ASSERT_EQ(Store("rm " + id).code, 0);
    EXPECT_EQ(watch.Finish(&seen), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find(" added    " + id + " Standup"), std::string::npos) << seen[0];
    EXPECT_NE(seen[1].find(" deleted  "), std::string::npos) << seen[1];
}

TEST_F(StoreToolTest, WatchingAStoreShowsItsObjectEvents) {
    ASSERT_EQ(Store("demo").code, 0);
    Watcher watch("--store 'Mailbox - Ann' --count 1");
    ASSERT_TRUE(watch.advised());
    Result put = Store(
        "put '\\\\Mailbox - Ann\\Calendar' --subject Review --start '2026-12-16 09:00' "
        "--end '2026-12-16 10:00'");
    ASSERT_EQ(put.code, 0) << put.out;
    std::string id = put.out.substr(0, put.out.find('\n'));
    std::vector<std::string> seen;
    EXPECT_EQ(watch.Finish(&seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(" created  message " + id + " in "), std::string::npos) << seen[0];
    EXPECT_EQ(Store("watch --store 'Mailbox - Nobody'").code, 1);
}

}  // namespace
