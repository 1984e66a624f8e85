#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "run_command.h"
#include "temp_root.h"

namespace {

using Result = testing_support::CommandResult;

// Runs the store tool with `args` (shell words) in the test's platform root; `prefix` goes
// before the command (variables, a change of folder).
Result Store(const std::string& args, const std::string& prefix = "") {
    return testing_support::RunCommand(prefix + std::string(STORE_TOOL) + " " + args);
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

// Four processes making the first save into a fresh store name the calendar's properties
// for the first time at the same moment: every save succeeds.
TEST_F(StoreToolTest, ParallelFirstSavesIntoAFreshStoreAllSucceed) {
    ASSERT_EQ(Store("profile create Outlook").code, 0);
    constexpr int kRounds = 6, kWriters = 4;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "Mailbox " + std::to_string(round);
        const std::string path = (root_.path() / ("m" + std::to_string(round) + ".store")).string();
        ASSERT_EQ(Store("add --kind 3 --name '" + name + "' '" + path + "'").code, 0);
        std::vector<std::unique_ptr<testing_support::ChildProcess>> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.push_back(std::make_unique<testing_support::ChildProcess>(
                STORE_TOOL,
                std::vector<std::string>{"put", "\\\\" + name + "\\Calendar", "--subject",
                                         "Weekly review " + std::to_string(w), "--start",
                                         "2026-12-15 10:00", "--end", "2026-12-15 11:00"}));
        for (int w = 0; w < kWriters; ++w)
            EXPECT_EQ(writers[static_cast<size_t>(w)]->Wait(), 0) << name << ", writer " << w;
        EXPECT_EQ(Lines(Store("items '\\\\" + name + "\\Calendar'").out),
                  static_cast<size_t>(kWriters));
    }
}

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
    // Renamed, moved with what it holds, deleted.
    ASSERT_EQ(Store("put '\\\\Mailbox - Bob\\Calendar\\Team' --subject Offsite --start '2026-12-16 "
                    "09:00' --end '2026-12-16 17:00'")
                  .code,
              0);
    ASSERT_EQ(Store("rnfolder '\\\\Mailbox - Bob\\Calendar\\Team' Crew").code, 0);
    ASSERT_EQ(Store("mvfolder '\\\\Mailbox - Bob\\Calendar\\Crew' '\\\\Mailbox - Bob\\Inbox'").code,
              0);
    EXPECT_NE(Store("items '\\\\Mailbox - Bob\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    // Into another store: moved there (the source goes), copied back, copies refused where
    // the name is taken or below the folder itself.
    ASSERT_EQ(Store("mvfolder '\\\\Mailbox - Bob\\Inbox\\Crew' '\\\\Mailbox - Ann\\Inbox'").code,
              0);
    EXPECT_EQ(Store("items '\\\\Mailbox - Bob\\Inbox\\Crew'").code, 1);
    EXPECT_NE(Store("items '\\\\Mailbox - Ann\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    ASSERT_EQ(Store("cpfolder '\\\\Mailbox - Ann\\Inbox\\Crew' '\\\\Mailbox - Bob\\Inbox'").code,
              0);
    EXPECT_NE(Store("items '\\\\Mailbox - Bob\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    EXPECT_NE(Store("items '\\\\Mailbox - Ann\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    Result taken = Store("cpfolder '\\\\Mailbox - Ann\\Inbox\\Crew' '\\\\Mailbox - Bob\\Inbox'");
    EXPECT_EQ(taken.code, 1);
    EXPECT_NE(taken.out.find("already exists"), std::string::npos) << taken.out;
    EXPECT_EQ(
        Store("cpfolder '\\\\Mailbox - Ann\\Inbox\\Crew' '\\\\Mailbox - Ann\\Inbox\\Crew'").code,
        1);
    ASSERT_EQ(Store("rmfolder '\\\\Mailbox - Ann\\Inbox\\Crew'").code, 0);
    ASSERT_EQ(Store("rmfolder '\\\\Mailbox - Bob\\Inbox\\Crew'").code, 0);
    std::string remaining = Store("folders").out;
    EXPECT_EQ(remaining.find("Bob\\Calendar\\Team"), std::string::npos) << remaining;
    EXPECT_EQ(remaining.find("Crew"), std::string::npos) << remaining;
    EXPECT_EQ(Store("rmfolder '\\\\Mailbox - Bob\\Inbox\\Crew'").code, 1);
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
    EXPECT_NE(seen[1].find(" deleted  " + id), std::string::npos) << seen[1];
}

// A deletion names the item, also one that was there before the watch began.
TEST_F(StoreToolTest, WatchNamesTheItemsThatWereThereBeforeWhenTheyGo) {
    ASSERT_EQ(Store("demo").code, 0);
    std::string items = Store("items '\\\\Mailbox - Ann\\Calendar'").out;
    std::string id = items.substr(0, items.find(' '));
    Watcher watch("'\\\\Mailbox - Ann\\Calendar' --count 1");
    ASSERT_TRUE(watch.advised());
    ASSERT_EQ(Store("rm " + id).code, 0);
    std::vector<std::string> seen;
    EXPECT_EQ(watch.Finish(&seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(" deleted  " + id), std::string::npos) << seen[0];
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

// A folder moved into another store: that store's watchers see the folder and its item
// created (with its identifiers), the source store's see the folder deleted.
TEST_F(StoreToolTest, AFolderMovedBetweenStoresShowsInBothStoresWatches) {
    ASSERT_EQ(Store("demo").code, 0);
    ASSERT_EQ(Store("mkfolder '\\\\Mailbox - Ann\\Calendar\\Offsite'").code, 0);
    ASSERT_EQ(Store("put '\\\\Mailbox - Ann\\Calendar\\Offsite' --subject Offsite --start "
                    "'2026-12-16 09:00' --end '2026-12-16 17:00'")
                  .code,
              0);
    Watcher ann("--store 'Mailbox - Ann' --count 1");
    Watcher bob("--store 'Mailbox - Bob' --count 2");
    ASSERT_TRUE(ann.advised() && bob.advised());
    ASSERT_EQ(
        Store("mvfolder '\\\\Mailbox - Ann\\Calendar\\Offsite' '\\\\Mailbox - Bob\\Calendar'").code,
        0);
    std::string moved = Store("items '\\\\Mailbox - Bob\\Calendar\\Offsite'").out;
    std::string item = moved.substr(0, moved.find(' '));
    std::vector<std::string> annSaw, bobSaw;
    EXPECT_EQ(ann.Finish(&annSaw), 0);
    EXPECT_EQ(bob.Finish(&bobSaw), 0);
    ASSERT_EQ(annSaw.size(), 1u);
    EXPECT_NE(annSaw[0].find(" deleted  folder "), std::string::npos) << annSaw[0];
    ASSERT_EQ(bobSaw.size(), 2u);
    EXPECT_NE(bobSaw[0].find(" created  folder "), std::string::npos) << bobSaw[0];
    EXPECT_NE(bobSaw[1].find("created  message " + item + " in "), std::string::npos) << bobSaw[1];
}

// Each bad argument is refused with exit code 2 and a message that names it and says why;
// nothing is stored.
TEST_F(StoreToolTest, BadArgumentsAreRefusedNamingTheArgumentAndWhy) {
    ASSERT_EQ(Store("demo").code, 0);
    std::filesystem::path empty = root_.path() / "empty.store";
    const std::string x = "'" + (root_.path() / "x.store").string() + "'";
    std::fclose(std::fopen(empty.c_str(), "w"));
    const std::string put =
        "put '\\\\Mailbox - Ann\\Calendar' --subject Bad --start '2026-12-15 10:00' ";
    struct Case {
        std::string args;
        std::string says;
        int code;
        std::string prefix;
    };
    const Case cases[] = {
        {put + "--end '2026-12-15 11:00' --label abc",
         "--label abc: a label is a whole number from 0 to 10", 2, ""},
        {put + "--end '2026-12-15 11:00' --label 99999999999", "--label 99999999999: a label", 2,
         ""},
        {put + "--end '2026-12-15 11:00' --label 11", "--label 11: a label", 2, ""},
        {put + "--end '2026-12-15 09:00'", "the end (2026-12-15 09:00:00) is before the start", 2,
         ""},
        {put + "--end '2026-12-15 11:00' --set 0x00170003=abc",
         "--set 0x00170003=abc: a PT_LONG value is a whole number", 2, ""},
        {put + "--end '2026-12-15 11:00' --set 0x0017000B=maybe",
         "--set 0x0017000B=maybe: a PT_BOOLEAN value", 2, ""},
        {put + "--end '2026-12-15 11:00' --set 0x00170002=70000",
         "--set 0x00170002=70000: a PT_I2 value", 2, ""},
        {put + "--end 'next week'", "--end next week: not a local date and time", 2, ""},
        {"put '\\\\Mailbox - Ann\\Calendar' --subject Bad --start '2026-03-29 02:30' --end "
         "'2026-03-29 04:00'",
         "--start 2026-03-29 02:30: that local time does not exist", 2, "TZ=Europe/Berlin "},
        {put + "--end '2026-12-15 11:00' --lable 3", "--lable: not an option of this command", 2,
         ""},
        {"put --subject x", "FOLDER is missing", 2, ""},
        {"add --kind 7 --name X " + x,
         "--kind 7: a store kind is 3 (mailbox), 5 (public folders) or 0", 2, ""},
        {"add --kind abc --name X " + x, "--kind abc: a store kind", 2, ""},
        {"add --kind 3 --name 'mailbox - ann' " + x,
         "--name mailbox - ann: profile \"Outlook\" has a store of that name", 2, ""},
        {"add --kind 3 --name 'Ann\\Bob' " + x, "a store name cannot hold \"\\\"", 2, ""},
        {"add --kind 3 --name Empty '" + empty.string() + "'",
         empty.string() + ": not a store file", 1, ""},
        {"watch '\\\\Mailbox - Ann\\Calendar' --count abc",
         "--count abc: a count of changes is a whole number", 2, ""},
        {"frobnicate", "\"frobnicate\" is not a command", 2, ""},
        {"profile rename x", "a profile command is create, list, default or delete", 2, ""},
    };
    for (const Case& c : cases) {
        Result result = Store(c.args, c.prefix);
        EXPECT_EQ(result.code, c.code) << c.args << "\n" << result.out;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << c.args << "\n" << result.out;
    }
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Ann\\Calendar'").out), 10u);
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);  // refused, and not made a database
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "x.store"));
}

// Failures say in words what is wrong and name the thing that is: the item, not the file.
TEST_F(StoreToolTest, FailuresNameWhatIsWrongInWords) {
    ASSERT_EQ(Store("demo").code, 0);
    Result put = Store(
        "put '\\\\Mailbox - Ann\\Calendar' --subject Gone --start '2026-12-15 10:00' "
        "--end '2026-12-15 11:00'");
    ASSERT_EQ(put.code, 0) << put.out;
    std::string id = put.out.substr(0, put.out.find('\n'));
    ASSERT_EQ(Store("rm " + id).code, 0);
    Result exported = Store("export " + id + " gone.msg");
    EXPECT_EQ(exported.code, 1);
    EXPECT_EQ(exported.out, "store: item " + id + ": not found (0x8004010F)\n");
    // The newest item's identifier is not given to the next one.
    Result next = Store(
        "put '\\\\Mailbox - Ann\\Calendar' --subject Next --start '2026-12-15 10:00' "
        "--end '2026-12-15 11:00'");
    EXPECT_NE(next.out.substr(0, next.out.find('\n')), id);
    EXPECT_EQ(Store("set " + id + " --subject Wrong").code, 1);

    std::filesystem::path text = root_.path() / "note.msg";
    std::FILE* file = std::fopen(text.c_str(), "w");
    std::fputs("just text, no item file", file);
    std::fclose(file);
    Result imported = Store("import '\\\\Mailbox - Ann\\Calendar' '" + text.string() + "'");
    EXPECT_EQ(imported.code, 1);
    EXPECT_NE(imported.out.find(text.string() + ": not an Outlook item file"), std::string::npos)
        << imported.out;
}

// A store that cannot be opened is named with its path and the reason; the others work.
// Stores are kept by absolute path, so a store added by a relative one is found elsewhere.
TEST_F(StoreToolTest, AStoreThatCannotBeOpenedLeavesTheOthersWorking) {
    ASSERT_EQ(Store("demo").code, 0);
    std::filesystem::path folder = root_.path() / "mine";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(Store("add --kind 0 --name Mine mine.store", "cd '" + folder.string() + "' && ").code,
              0);
    EXPECT_NE(Store("folders").out.find("\\\\Mine\\Calendar"), std::string::npos);

    std::filesystem::path bob = root_.path() / "stores" / "bob.store";
    std::filesystem::rename(bob, root_.path() / "moved.store");
    Result items = Store("items '\\\\Mailbox - Ann\\Calendar'");
    EXPECT_EQ(items.code, 0);
    EXPECT_NE(items.out.find("store \"Mailbox - Bob\" (" + bob.string() +
                             ") cannot be opened: there is no such file"),
              std::string::npos)
        << items.out;
    EXPECT_EQ(Lines(items.out), 11u);  // the report and Ann's ten items
    Result folders = Store("folders");
    EXPECT_EQ(folders.code, 0);
    EXPECT_NE(folders.out.find("\\\\Mine\\Calendar"), std::string::npos);
    EXPECT_EQ(Store("put '\\\\Mailbox - Bob\\Calendar' --subject x --start '2026-12-15 10:00' "
                    "--end '2026-12-15 11:00'")
                  .code,
              1);
}

// Stores leave a profile (their files stay), profiles go, and the first profile made is the
// default one.
TEST_F(StoreToolTest, StoresLeaveProfilesAndProfilesAreDeleted) {
    const std::string inRoot = "cd '" + root_.path().string() + "' && ";
    Result none = Store("folders");
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.out.find("there is no default profile: make one with \"store demo\""),
              std::string::npos)
        << none.out;
    ASSERT_EQ(Store("profile create Work").code, 0);
    EXPECT_EQ(Store("profile default").out, "Work\n");
    ASSERT_EQ(Store("add --kind 3 --name A a.store", inRoot).code, 0);
    ASSERT_EQ(Store("add --kind 3 --name B b.store", inRoot).code, 0);
    ASSERT_EQ(Store("remove A").code, 0);
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "a.store"));
    ASSERT_EQ(Store("add --kind 3 --name C c.store", inRoot).code, 0);  // B stays
    std::string folders = Store("folders").out;
    EXPECT_EQ(folders.find("\\\\A\n"), std::string::npos) << folders;
    EXPECT_NE(folders.find("\\\\B\n"), std::string::npos) << folders;
    EXPECT_NE(folders.find("\\\\C\n"), std::string::npos) << folders;
    Result again = Store("remove A");
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.out.find("profile \"Work\" has no store named \"A\""), std::string::npos);

    ASSERT_EQ(Store("profile delete Work").code, 0);
    EXPECT_EQ(Store("profile list").out, "");
    EXPECT_EQ(Store("profile delete Work").code, 1);
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "b.store"));
}

// A demo that stopped half-way is finished by the next one, without doubling anything.
TEST_F(StoreToolTest, DemoFinishesWhatAnInterruptedDemoLeftOut) {
    std::filesystem::path room = root_.path() / "stores" / "room.store";
    std::filesystem::create_directories(room);  // a folder where a store file should go
    Result first = Store("demo");
    EXPECT_EQ(first.code, 1);
    EXPECT_NE(first.out.find("\"Mailbox - Meeting Room 1\" (" + room.string() + "): not a store"),
              std::string::npos)
        << first.out;
    std::filesystem::remove(room);
    Result second = Store("demo");
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_NE(second.out.find("Mailbox - Meeting Room 1: "), std::string::npos);
    EXPECT_EQ(second.out.find("Mailbox - Ann: "), std::string::npos);  // kept as it was
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Ann\\Calendar'").out), 10u);
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Meeting Room 1\\Calendar'").out), 10u);
    EXPECT_NE(Store("demo").out.find("complete already"), std::string::npos);
}

// A folder takes its parent's class, and columns line up by what names take on screen.
TEST_F(StoreToolTest, NewFoldersTakeTheirParentsClassAndListAligned) {
    ASSERT_EQ(Store("demo").code, 0);
    for (const char* name : {"Team",
                             "\xC3\x9C"
                             "ber",
                             "\xE6\x97\xA5\xE7\xA8\x8B"})  // Über, 日程
        ASSERT_EQ(Store(std::string("mkfolder '\\\\Mailbox - Ann\\Calendar\\") + name + "'").code,
                  0);
    std::string folders = Store("folders").out;
    // What follows each path: padding, class and count.
    const std::string calendar = "\\\\Mailbox - Ann\\Calendar\\";
    std::vector<std::string> rests;
    for (const char* name : {"Team",
                             "\xC3\x9C"
                             "ber",
                             "\xE6\x97\xA5\xE7\xA8\x8B"}) {
        size_t at = folders.find(calendar + name);
        ASSERT_NE(at, std::string::npos) << folders;
        size_t start = folders.find(' ', at + calendar.size());
        rests.push_back(folders.substr(start, folders.find('\n', at) - start));
    }
    EXPECT_NE(rests[0].find("IPF.Appointment"), std::string::npos) << folders;
    // Four columns each: the class starts in the same column.
    EXPECT_EQ(rests[1], rests[0]) << folders;
    EXPECT_EQ(rests[2], rests[0]) << folders;
}

}  // namespace
