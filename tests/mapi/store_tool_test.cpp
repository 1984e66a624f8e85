/*
 * End-to-end tests of the store command-line tool. Each test runs the tool as a separate process
 * in the test's own root folder and checks its exit code and printed text: 0 for success, 1 for a
 * failed operation, 2 for a refused argument. Store runs one command through the shell and waits
 * for it. Watcher keeps a `watch` process open on a pipe, so changes made by other processes can
 * be read line by line while it runs. A few tests also start parallel writers, read exported
 * calendar files with python libraries, or open a store file directly to see which property names
 * it holds.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "mapi/named_props.h"
#include "mapi/store_file.h"
#include "run_command.h"
#include "temp_root.h"

namespace {

using Result = testing_support::CommandResult;

// Runs the store tool with `args` (shell words) in the test's platform root; `prefix` goes
// before the command (variables, a change of folder).
Result Store(const std::string& args, const std::string& prefix = "") {
    // The prefix is pasted in front of the command as it is, so it must end in a space or "&& ".
    // Arguments reach the shell unchanged, so callers wrap paths and names in single quotes; the
    // doubled backslashes then arrive at the tool as written.
    return testing_support::RunCommand(prefix + std::string(STORE_TOOL) + " " + args);
}

// Counts newline characters, so a last line without a newline is not counted. For listings each
// item or folder ends its line, so the result is the number of entries.
size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

using StoreToolTest = testing_support::RootTest;

// A running `store watch ARGS --count N`, once it has said that it is advised.
class Watcher {
  public:
    // Blocks until the tool prints its first line, so once the constructor returns, changes made
    // by later commands fall inside the watch.
    explicit Watcher(const std::string& args) {
        // popen runs the command through the shell. 2>&1 puts error messages on the same pipe, so
        // a refusal shows up as the first line instead of being lost.
        pipe_ = popen((std::string(STORE_TOOL) + " watch " + args + " 2>&1").c_str(), "r");
        // If popen failed, pipe_ stays null, nothing is read and advised_ stays false.
        std::string first = pipe_ ? Next() : "";
        // rfind with start 0 only tests whether the first line begins with "watching". Any other
        // first line, such as an error, leaves advised_ false.
        advised_ = first.rfind("watching", 0) == 0;
    }
    // pclose waits for the tool to exit. Finish clears pipe_ so this does not close the same
    // stream twice.
    ~Watcher() {
        if (pipe_) pclose(pipe_);
    }
    // Tests assert this before changing anything; a watch that never got going would otherwise
    // just time out or report nothing.
    bool advised() const { return advised_; }
    // The next line; empty at the end.
    std::string Next() {
        char line[512];
        // A line longer than 511 bytes comes back in pieces over several calls. fgets keeps the
        // newline, so a blank output line is "\n" and only end of file or an error gives "".
        return fgets(line, sizeof line, pipe_) != nullptr ? line : "";
    }
    // Every line up to the end, and the exit code.
    int Finish(std::vector<std::string>* lines) {
        // Stops at the first "". The tool ends by itself after --count changes, so this loop ends
        // once that many lines, plus any extras, have been read.
        for (std::string line = Next(); !line.empty(); line = Next())
            lines->push_back(line);
        // pclose returns a wait status, not the exit code. It is decoded below: a tool ended by a
        // signal gives -1.
        int status = pclose(pipe_);
        // Cleared so the destructor does not close the stream again.
        pipe_ = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // Null until popen succeeds, and again after Finish.
    FILE* pipe_ = nullptr;
    // Set once, in the constructor.
    bool advised_ = false;
};

// Four processes making the first save into a fresh store name the calendar's properties
// for the first time at the same moment: every save succeeds.
TEST_F(StoreToolTest, ParallelFirstSavesIntoAFreshStoreAllSucceed) {
    // A fresh profile with no stores. Each round then adds its own empty store, so every round's
    // writers make the first save into a new store.
    ASSERT_EQ(Store("profile create Outlook").code, 0);
    // Six rounds give the race several chances. Four writers each save one appointment, so a round
    // passes only with exactly four items.
    constexpr int kRounds = 6, kWriters = 4;
    // Each round uses its own store name and file, so an earlier round's saved names cannot hide a
    // race in a later one.
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "Mailbox " + std::to_string(round);
        const std::string path = (root_.path() / ("m" + std::to_string(round) + ".store")).string();
        ASSERT_EQ(Store("add --kind 3 --name '" + name + "' '" + path + "'").code, 0);
        std::vector<std::unique_ptr<testing_support::ChildProcess>> writers;
        // All four writers start before any is waited for, so their first saves overlap.
        for (int w = 0; w < kWriters; ++w)
            writers.push_back(std::make_unique<testing_support::ChildProcess>(
                STORE_TOOL,
                std::vector<std::string>{"put", "\\\\" + name + "\\Calendar", "--subject",
                                         "Weekly review " + std::to_string(w), "--start",
                                         "2026-12-15 10:00", "--end", "2026-12-15 11:00"}));
        // Every writer must exit with 0: a save that lost the race and failed shows up here, with
        // the round's store and the writer's number.
        for (int w = 0; w < kWriters; ++w)
            EXPECT_EQ(writers[static_cast<size_t>(w)]->Wait(), 0) << name << ", writer " << w;
        // Four lines means no save was lost or doubled.
        EXPECT_EQ(Lines(Store("items '\\\\" + name + "\\Calendar'").out),
                  static_cast<size_t>(kWriters));
    }
}

// Walks one item and one folder through their whole life with the demo data, then checks which
// mistakes give exit code 1 (the thing named is not there) and which give 2 (the command line
// itself is wrong).
TEST_F(StoreToolTest, DemoThenItemsAreCreatedShownChangedAndRemoved) {
    ASSERT_EQ(Store("demo").code, 0);
    EXPECT_NE(Store("profile list").out.find("Outlook (default)"), std::string::npos);
    // The demo gives Ann's calendar ten items. Other tests count on this number as well.
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Ann\\Calendar'").out), 10u);

    // --set takes a raw property tag and a value. 0x00170003 is shown back as PidTagImportance
    // below, while --label comes out as a named property.
    Result put = Store(
        "put '\\\\Mailbox - Bob\\Calendar' --subject Dentist --start '2026-12-15 10:00' "
        "--end '2026-12-15 11:00' --label 3 --set 0x00170003=2");
    ASSERT_EQ(put.code, 0) << put.out;
    // put prints the new item's identifier as its first line; everything up to the first newline
    // is taken.
    std::string id = put.out.substr(0, put.out.find('\n'));
    // Identifiers are 64 characters long. Other tests rely on this when they cut them out with
    // substr(0, 64).
    ASSERT_EQ(id.size(), 64u);
    Result shown = Store("show " + id + " --json");
    ASSERT_EQ(shown.code, 0);
    // The JSON keys hold the tag in hex followed by its name. The label shows under its
    // named-property id with a leading "/" before 0x8214.
    EXPECT_NE(shown.out.find("\"0x0037001F PidTagSubject\":\"Dentist\""), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("/0x8214 PidLidAppointmentColor\":\"3\""), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("\"0x00170003 PidTagImportance\":\"2\""), std::string::npos)
        << shown.out;
    ASSERT_EQ(Store("set " + id + " --subject 'Dentist, moved'").code, 0);
    EXPECT_NE(Store("show " + id).out.find("Dentist, moved"), std::string::npos);
    // --class sets the folder's class explicitly here. The last test checks the class a folder
    // gets when none is given.
    ASSERT_EQ(Store("mkfolder '\\\\Mailbox - Bob\\Calendar\\Team' --class IPF.Appointment").code,
              0);
    EXPECT_NE(Store("folders").out.find("\\\\Mailbox - Bob\\Calendar\\Team"), std::string::npos);
    // Renamed, moved with what it holds, deleted.
    ASSERT_EQ(Store("put '\\\\Mailbox - Bob\\Calendar\\Team' --subject Offsite --start '2026-12-16 "
                    "09:00' --end '2026-12-16 17:00'")
                  .code,
              0);
    // rnfolder takes only the new last name, not a full path.
    ASSERT_EQ(Store("rnfolder '\\\\Mailbox - Bob\\Calendar\\Team' Crew").code, 0);
    // mvfolder names the new parent. The folder keeps its name, so it ends up at Inbox\Crew, as
    // the next check shows.
    ASSERT_EQ(Store("mvfolder '\\\\Mailbox - Bob\\Calendar\\Crew' '\\\\Mailbox - Bob\\Inbox'").code,
              0);
    EXPECT_NE(Store("items '\\\\Mailbox - Bob\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    // Into another store: moved there (the source goes), copied back, copies refused where
    // the name is taken or below the folder itself.
    ASSERT_EQ(Store("mvfolder '\\\\Mailbox - Bob\\Inbox\\Crew' '\\\\Mailbox - Ann\\Inbox'").code,
              0);
    // After a move into another store the source folder is gone, and listing it fails with 1.
    EXPECT_EQ(Store("items '\\\\Mailbox - Bob\\Inbox\\Crew'").code, 1);
    EXPECT_NE(Store("items '\\\\Mailbox - Ann\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    // A copy leaves the source in place, so the following two checks both find Offsite.
    ASSERT_EQ(Store("cpfolder '\\\\Mailbox - Ann\\Inbox\\Crew' '\\\\Mailbox - Bob\\Inbox'").code,
              0);
    EXPECT_NE(Store("items '\\\\Mailbox - Bob\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    EXPECT_NE(Store("items '\\\\Mailbox - Ann\\Inbox\\Crew'").out.find("Offsite"),
              std::string::npos);
    // Repeating the same copy is refused, because the target already holds a folder of that name.
    Result taken = Store("cpfolder '\\\\Mailbox - Ann\\Inbox\\Crew' '\\\\Mailbox - Bob\\Inbox'");
    EXPECT_EQ(taken.code, 1);
    EXPECT_NE(taken.out.find("already exists"), std::string::npos) << taken.out;
    // Copying a folder into itself is refused with 1.
    EXPECT_EQ(
        Store("cpfolder '\\\\Mailbox - Ann\\Inbox\\Crew' '\\\\Mailbox - Ann\\Inbox\\Crew'").code,
        1);
    ASSERT_EQ(Store("rmfolder '\\\\Mailbox - Ann\\Inbox\\Crew'").code, 0);
    ASSERT_EQ(Store("rmfolder '\\\\Mailbox - Bob\\Inbox\\Crew'").code, 0);
    std::string remaining = Store("folders").out;
    EXPECT_EQ(remaining.find("Bob\\Calendar\\Team"), std::string::npos) << remaining;
    EXPECT_EQ(remaining.find("Crew"), std::string::npos) << remaining;
    // A second removal of the same folder finds nothing and fails with 1.
    EXPECT_EQ(Store("rmfolder '\\\\Mailbox - Bob\\Inbox\\Crew'").code, 1);
    ASSERT_EQ(Store("rm " + id).code, 0);

    // A removed item can no longer be shown, and neither can an identifier that is not hex. Both
    // fail with 1.
    EXPECT_EQ(Store("show " + id).code, 1);
    EXPECT_EQ(Store("show nothex").code, 1);
    EXPECT_EQ(Store("items '\\\\Nobody\\Calendar'").code, 1);
    // A put without --start and --end is a usage error, 2, not a failed operation.
    EXPECT_EQ(Store("put '\\\\Mailbox - Bob\\Calendar' --subject x").code, 2);
    EXPECT_EQ(Store("frobnicate").code, 2);
    // Help is not an error.
    EXPECT_EQ(Store("--help").code, 0);
}

// A live watch on one folder reports changes that other processes make while it runs, in the order
// they happen.
TEST_F(StoreToolTest, WatchPrintsChangesMadeByOtherProcesses) {
    ASSERT_EQ(Store("demo").code, 0);
    // --count 2: the tool exits after reporting two changes, which lets Finish end.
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
    // Collects the remaining line, the deletion, after the addition already in seen.
    EXPECT_EQ(watch.Finish(&seen), 0);
    ASSERT_EQ(seen.size(), 2u);
    // The event words are padded to one width ("added" plus four spaces, "deleted" plus two), so
    // the identifier starts in the same column on each line.
    EXPECT_NE(seen[0].find(" added    " + id + " Standup"), std::string::npos) << seen[0];
    EXPECT_NE(seen[1].find(" deleted  " + id), std::string::npos) << seen[1];
}

// A deletion names the item, also one that was there before the watch began.
TEST_F(StoreToolTest, WatchNamesTheItemsThatWereThereBeforeWhenTheyGo) {
    ASSERT_EQ(Store("demo").code, 0);
    std::string items = Store("items '\\\\Mailbox - Ann\\Calendar'").out;
    // The first word of the first listing line is an item's identifier, so an item that existed
    // before the watch is picked.
    std::string id = items.substr(0, items.find(' '));
    // Started after the item exists, so the deletion must be named from what the watch found when
    // it began.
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
    // --store watches a whole store instead of one folder. Its lines say which kind of object
    // changed and where, instead of the folder-level added/deleted.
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
    // Run as a plain command, not a Watcher: an unknown store fails with 1 at once, before any
    // watch begins.
    EXPECT_EQ(Store("watch --store 'Mailbox - Nobody'").code, 1);
}

// A folder moved into another store: that store's watchers see the folder and its item
// created (with its identifiers), the source store's see the folder deleted.
TEST_F(StoreToolTest, AFolderMovedBetweenStoresShowsInBothStoresWatches) {
    // Watchers on two stores at the same time check that one move between stores is reported to
    // both.
    ASSERT_EQ(Store("demo").code, 0);
    // The folder and its one item are made before the watchers start, so they are reported only
    // because of the move.
    ASSERT_EQ(Store("mkfolder '\\\\Mailbox - Ann\\Calendar\\Offsite'").code, 0);
    ASSERT_EQ(Store("put '\\\\Mailbox - Ann\\Calendar\\Offsite' --subject Offsite --start "
                    "'2026-12-16 09:00' --end '2026-12-16 17:00'")
                  .code,
              0);
    // Ann's store loses one folder, so one event. Bob's gains the folder and its item, so two.
    Watcher ann("--store 'Mailbox - Ann' --count 1");
    Watcher bob("--store 'Mailbox - Bob' --count 2");
    ASSERT_TRUE(ann.advised() && bob.advised());
    ASSERT_EQ(
        Store("mvfolder '\\\\Mailbox - Ann\\Calendar\\Offsite' '\\\\Mailbox - Bob\\Calendar'").code,
        0);
    // The moved item is looked up in its new place after the move; its identifier is the one Bob's
    // watcher must report.
    std::string moved = Store("items '\\\\Mailbox - Bob\\Calendar\\Offsite'").out;
    std::string item = moved.substr(0, moved.find(' '));
    std::vector<std::string> annSaw, bobSaw;
    EXPECT_EQ(ann.Finish(&annSaw), 0);
    EXPECT_EQ(bob.Finish(&bobSaw), 0);
    ASSERT_EQ(annSaw.size(), 1u);
    EXPECT_NE(annSaw[0].find(" deleted  folder "), std::string::npos) << annSaw[0];
    ASSERT_EQ(bobSaw.size(), 2u);
    EXPECT_NE(bobSaw[0].find(" created  folder "), std::string::npos) << bobSaw[0];
    // The search has no leading space, unlike the other event checks, and only needs the text to
    // appear in the line.
    EXPECT_NE(bobSaw[1].find("created  message " + item + " in "), std::string::npos) << bobSaw[1];
}

// Each bad argument is refused with exit code 2 and a message that names it and says why;
// nothing is stored.
TEST_F(StoreToolTest, BadArgumentsAreRefusedNamingTheArgumentAndWhy) {
    // Each case runs against a store that holds the demo data. At the end the test checks that
    // none of them changed it.
    ASSERT_EQ(Store("demo").code, 0);
    // An empty file where a store is expected: the add must refuse it and leave it at zero bytes.
    std::filesystem::path empty = root_.path() / "empty.store";
    // A path that no case is allowed to create, already wrapped in quotes for the shell.
    const std::string x = "'" + (root_.path() / "x.store").string() + "'";
    // Opening for writing and closing at once makes the file with a length of zero.
    std::fclose(std::fopen(empty.c_str(), "w"));
    const std::string put =
        "put '\\\\Mailbox - Ann\\Calendar' --subject Bad --start '2026-12-15 10:00' ";
    // One refused command line: the text its output must contain, the exit code expected, and an
    // optional prefix put before the command.
    struct Case {
        std::string args;
        std::string says;
        int code;
        std::string prefix;
    };
    // Most cases reuse the same valid put and add one bad option. The options other than the bad
    // one must be right, so the refusal can only come from that option. Examples: 11 is one past
    // the largest label; 99999999999 does not fit a 32-bit number; 70000 is above 32767, the
    // largest 16-bit signed value. The Berlin case sets TZ so that 02:30 falls in the hour that is
    // skipped when the clocks change. The one case with code 1 is the empty file: a file that is
    // not a store is a failure, not a usage error.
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
    // Every case is checked, even when one fails; the failure message shows the command and its
    // output.
    for (const Case& c : cases) {
        Result result = Store(c.args, c.prefix);
        EXPECT_EQ(result.code, c.code) << c.args << "\n" << result.out;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << c.args << "\n" << result.out;
    }
    // Still ten items: no refused put saved anything.
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Ann\\Calendar'").out), 10u);
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);  // refused, and not made a database
    // The refused adds with bad kinds and names created no file.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "x.store"));
}

// Failures say in words what is wrong and name the thing that is: the item, not the file.
TEST_F(StoreToolTest, FailuresNameWhatIsWrongInWords) {
    // Starts from the demo data, and makes and removes an item so that its identifier names
    // nothing.
    ASSERT_EQ(Store("demo").code, 0);
    Result put = Store(
        "put '\\\\Mailbox - Ann\\Calendar' --subject Gone --start '2026-12-15 10:00' "
        "--end '2026-12-15 11:00'");
    ASSERT_EQ(put.code, 0) << put.out;
    std::string id = put.out.substr(0, put.out.find('\n'));
    ASSERT_EQ(Store("rm " + id).code, 0);
    Result exported = Store("export " + id + " gone.msg");
    EXPECT_EQ(exported.code, 1);
    // The whole output is compared: one line with the program name, the item's identifier, the
    // reason and the result code. No file path appears in it.
    EXPECT_EQ(exported.out, "store: item " + id + ": not found (0x8004010F)\n");
    // The newest item's identifier is not given to the next one.
    Result next = Store(
        "put '\\\\Mailbox - Ann\\Calendar' --subject Next --start '2026-12-15 10:00' "
        "--end '2026-12-15 11:00'");
    // Cuts the first line of the new put's output and compares it with the removed item's
    // identifier.
    EXPECT_NE(next.out.substr(0, next.out.find('\n')), id);
    // Changing the removed item fails, so its identifier still names nothing after the new save.
    EXPECT_EQ(Store("set " + id + " --subject Wrong").code, 1);

    std::filesystem::path text = root_.path() / "note.msg";
    std::FILE* file = std::fopen(text.c_str(), "w");
    std::fputs("just text, no item file", file);
    std::fclose(file);
    // A file of plain text is refused by content with 1, and the message names the file.
    Result imported = Store("import '\\\\Mailbox - Ann\\Calendar' '" + text.string() + "'");
    EXPECT_EQ(imported.code, 1);
    EXPECT_NE(imported.out.find(text.string() + ": not an Outlook item file"), std::string::npos)
        << imported.out;
}

// ASSERT_NE in a void helper only returns from this function, so a failed open ends the write, not
// the test.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// An RFC 5545 file as Outlook exports one: its own zone by a Windows name, a weekly series
// with a deleted and a moved occurrence, and a single appointment.
constexpr char kOutlookFile[] =
    "BEGIN:VCALENDAR\r\nPRODID:-//Microsoft Corporation//Outlook 16.0 MIMEDIR//EN\r\n"
    "VERSION:2.0\r\nMETHOD:PUBLISH\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Eastern Standard Time\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16011104T020000\r\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010311T020000\r\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E00800000000B0F3A1B2C3D4DB01000000000000000"
    "0100000004F2A1C9E8D7B6A594837261504F3E2D1\r\n"
    "DTSTAMP:20250301T120000Z\r\nSUMMARY:Design review\r\nLOCATION:Room 12\r\n"
    "DTSTART;TZID=Eastern Standard Time:20250303T090000\r\n"
    "DTEND;TZID=Eastern Standard Time:20250303T100000\r\n"
    "RRULE:FREQ=WEEKLY;UNTIL=20250331T130000Z;INTERVAL=1;BYDAY=MO;WKST=SU\r\n"
    "EXDATE;TZID=Eastern Standard Time:20250317T090000\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E00800000000B0F3A1B2C3D4DB01000000000000000"
    "0100000004F2A1C9E8D7B6A594837261504F3E2D1\r\n"
    "RECURRENCE-ID;TZID=Eastern Standard Time:20250324T090000\r\n"
    "DTSTAMP:20250301T120000Z\r\nSUMMARY:Design review (moved)\r\nLOCATION:Room 12\r\n"
    "DTSTART;TZID=Eastern Standard Time:20250325T150000\r\n"
    "DTEND;TZID=Eastern Standard Time:20250325T160000\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:5f1d8a2c-0b7e-4c9a-8e3f-6a2b1c0d9e8f\r\nDTSTAMP:20250301T120000Z\r\n"
    "SUMMARY:Dentist\r\nDTSTART:20250305T150000Z\r\nDURATION:PT45M\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Calendar files: another program's file comes in (zones, series, changed occurrences), goes
// out again as files python's icalendar and vobject read, and a file with an event that does
// not read is refused as a whole.
TEST_F(StoreToolTest, CalendarFilesComeInAndGoOutForOtherPrograms) {
    // Builds an empty mailbox by hand instead of using the demo, so the item counts below hold
    // only what the imports bring.
    ASSERT_EQ(Store("profile create Outlook").code, 0);
    const std::string store = (root_.path() / "ann.store").string();
    ASSERT_EQ(Store("add --kind 3 --name 'Mailbox - Ann' '" + store + "'").code, 0);
    const std::string calendar = "'\\\\Mailbox - Ann\\Calendar'";
    // Passed as a prefix, so the tool shows local times in New York. That is the zone the file's
    // own zone rules describe.
    const std::string zone = "TZ=America/New_York ";
    const auto file = root_.path() / "outlook.ics";
    WriteFile(file, kOutlookFile);

    // On import the file's Windows zone name and its VTIMEZONE rules are read. The moved
    // occurrence is joined to its series by their shared UID.
    Result imported = Store("import " + calendar + " '" + file.string() + "'", zone);
    ASSERT_EQ(imported.code, 0) << imported.out;
    // Three VEVENTs come in as two items: the series with its exception, and the single
    // appointment. Each gets one output line.
    ASSERT_EQ(Lines(imported.out), 2u) << "the series with its changed occurrence is one item";
    // The first 64 characters of the output are the series' identifier, the first item imported.
    const std::string series = imported.out.substr(0, 64);
    Result items = Store("items " + calendar, zone);
    EXPECT_NE(items.out.find("2025-03-03 09:00:00  2025-03-03 10:00:00  Design review"),
              std::string::npos)
        << items.out;
    // The file gives this event in UTC, 15:00Z. Shifted by New York's -05:00 that is 10:00 local;
    // DURATION PT45M makes the end 10:45.
    EXPECT_NE(items.out.find("2025-03-05 10:00:00  2025-03-05 10:45:00  Dentist"),
              std::string::npos)
        << items.out;
    // The shown rule ends on the last Monday: UNTIL 13:00 UTC is 09:00 at -04:00, exactly that
    // day's start time, so that occurrence is kept.
    Result shown = Store("show " + series, zone);
    EXPECT_NE(shown.out.find("every Monday effective 2025-03-03 until 2025-03-31 from 09:00 to "
                             "10:00"),
              std::string::npos)
        << shown.out;

    // Out again, as other programs read it: the series in its zone with its rule, the deleted
    // and the moved occurrence.
    const auto out = root_.path() / "out.ics";
    ASSERT_EQ(Store("export " + calendar + " '" + out.string() + "'", zone).code, 0);
    // The python script prints one line per VEVENT: summary, start with its offset, the RRULE
    // frequency (None if there is none), the excluded starts and the RECURRENCE-ID. It then counts
    // the events as vobject reads them, so the file must parse in both libraries.
    Result read = testing_support::RunCommand(
        "/usr/bin/python3 -c \"import icalendar, vobject, sys\n"
        "text = open(sys.argv[1], 'rb').read()\n"
        "for e in icalendar.Calendar.from_ical(text).walk('VEVENT'):\n"
        "    print(e['SUMMARY'], e['DTSTART'].dt.isoformat(), e.get('RRULE', {}).get('FREQ'),\n"
        "          [d.dt.isoformat() for d in e['EXDATE'].dts] if 'EXDATE' in e else '',\n"
        "          e['RECURRENCE-ID'].dt.isoformat() if 'RECURRENCE-ID' in e else '')\n"
        "print(len(vobject.readOne(text.decode()).vevent_list), 'events')\" '" +
        out.string() + "'");
    ASSERT_EQ(read.code, 0) << read.out;
    // The series starts at -05:00 but the excluded Monday is at -04:00. The exported zone must
    // carry the switch to daylight time, not a fixed offset.
    EXPECT_NE(read.out.find("Design review 2025-03-03T09:00:00-05:00 ['WEEKLY'] "
                            "['2025-03-17T09:00:00-04:00']"),
              std::string::npos)
        << read.out;
    // The moved occurrence has no rule (None) and no EXDATE, whose empty string leaves two spaces.
    // Its RECURRENCE-ID names the Monday slot it replaces.
    EXPECT_NE(read.out.find("Design review (moved) 2025-03-25T15:00:00-04:00 None  "
                            "2025-03-24T09:00:00-04:00"),
              std::string::npos)
        << read.out;
    // The single appointment goes out in UTC, as it came in.
    EXPECT_NE(read.out.find("Dentist 2025-03-05T15:00:00+00:00"), std::string::npos) << read.out;
    // Three VEVENTs: the series, its exception and the single appointment.
    EXPECT_NE(read.out.find("3 events"), std::string::npos) << read.out;

    // Our file comes back in as the same items (their UIDs kept).
    Result again = Store("import '\\\\Mailbox - Ann\\Deleted Items' '" + out.string() + "'", zone);
    ASSERT_EQ(again.code, 0) << again.out;
    // The first imported item is the series. Its rule must survive the round trip.
    Result copy = Store("show " + again.out.substr(0, 64), zone);
    EXPECT_NE(copy.out.find("every Monday effective 2025-03-03"), std::string::npos) << copy.out;

    // An event with a year no stored time can name: the file is refused, named with the
    // reason, and nothing of it is added.
    std::string bad = kOutlookFile;
    // 24 is the length of the whole DTSTART line text. Only the year changes, and only in the
    // single appointment, which is event 2 of 2 once the series and its exception count as one.
    bad.replace(bad.find("DTSTART:20250305T150000Z"), 24, "DTSTART:15000305T150000Z");
    WriteFile(file, bad);
    Result refused = Store("import " + calendar + " '" + file.string() + "'", zone);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find(file.string() + ": event 2 of 2 (UID "
                                               "5f1d8a2c-0b7e-4c9a-8e3f-6a2b1c0d9e8f)"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("nothing was imported"), std::string::npos) << refused.out;
    // Still the two items from the first import: the first, valid event of the refused file was
    // not added either.
    EXPECT_EQ(Lines(Store("items " + calendar).out), 2u);
    // A calendar with no VEVENT at all is also refused with 1.
    WriteFile(file, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
    refused = Store("import " + calendar + " '" + file.string() + "'");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("holds no event"), std::string::npos) << refused.out;
}

// A calendar file that is refused adds nothing to the store, not even the names of its
// carrier lines; a file that comes in adds the names of the items it saved.
TEST_F(StoreToolTest, ARefusedCalendarFileAddsNoNames) {
    // Builds the store by hand, so no property name exists before the first import.
    ASSERT_EQ(Store("profile create Outlook").code, 0);
    const std::string store = (root_.path() / "ann.store").string();
    ASSERT_EQ(Store("add --kind 3 --name 'Mailbox - Ann' '" + store + "'").code, 0);
    const std::string calendar = "'\\\\Mailbox - Ann\\Calendar'";
    // Opens the store file again on each call, so it sees what the last tool run saved. It returns
    // true only if the file opened and the lookup found the name. A null text means the numeric
    // location name in the appointment set, which the LOCATION line needs; a non-null text means
    // that string name in the given set.
    auto named = [&](const char16_t* text, const mapi::GUID& set) {
        std::shared_ptr<mapi::StoreFile> file;
        EXPECT_EQ(mapi::StoreFile::Open(store, &file), mapi::S_OK);
        mapi::PropertyName name;
        name.set = set;
        name.kind = text != nullptr ? mapi::MNID_STRING : mapi::MNID_ID;
        if (text != nullptr)
            name.name = text;
        else
            name.id = mapi::PidLidLocation;
        mapi::ULONG id = 0;
        return file != nullptr && file->IdFromName(name, false, &id) == mapi::S_OK;
    };
    // Carries a LOCATION and one custom string-named property, so importing it must add both
    // names.
    const std::string good =
        "BEGIN:VEVENT\r\nUID:5f1d8a2c-0b7e-4c9a-8e3f-6a2b1c0d9e8f\r\nDTSTAMP:20250301T120000Z\r\n"
        "SUMMARY:Dentist\r\nLOCATION:Main Street 4\r\nDTSTART:20250305T150000Z\r\n"
        "DURATION:PT45M\r\nX-PLENARA-MAPI;X-PROP=\"{00020329-0000-0000-C000-000000000046}/"
        "s:Visit number\";X-TYPE=0003:AQAAAA==\r\nEND:VEVENT\r\n";
    // Its start year cannot be stored, so a file holding it is refused.
    const std::string bad =
        "BEGIN:VEVENT\r\nUID:6a2b1c0d-0b7e-4c9a-8e3f-5f1d8a2c9e8f\r\nDTSTAMP:20250301T120000Z\r\n"
        "SUMMARY:Far past\r\nDTSTART:15000305T150000Z\r\nEND:VEVENT\r\n";
    const auto file = root_.path() / "visits.ics";
    // The refused pass runs first, against a store with no names yet. Had the refused import added
    // names, the check would see them.
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "imported");
        // Both passes write the same good event. Only the bad event, added on the refused pass,
        // decides the outcome.
        WriteFile(file, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n" + good +
                            (refused ? bad : "") + "END:VCALENDAR\r\n");
        Result imported = Store("import " + calendar + " '" + file.string() + "'");
        EXPECT_EQ(imported.code, refused ? 1 : 0) << imported.out;
        // After the refused import neither name may exist; after the accepted one both must.
        EXPECT_EQ(named(u"Visit number", mapi::PS_PUBLIC_STRINGS), !refused);
        EXPECT_EQ(named(nullptr, mapi::PSETID_Appointment), !refused);
    }
    // The Dentist comes from the second, accepted pass.
    EXPECT_NE(Store("items " + calendar).out.find("Dentist"), std::string::npos);
}

// A store that cannot be opened is named with its path and the reason; the others work.
// Stores are kept by absolute path, so a store added by a relative one is found elsewhere.
TEST_F(StoreToolTest, AStoreThatCannotBeOpenedLeavesTheOthersWorking) {
    // The demo stores live under the root's stores folder; Bob's file is moved away below.
    ASSERT_EQ(Store("demo").code, 0);
    std::filesystem::path folder = root_.path() / "mine";
    std::filesystem::create_directory(folder);
    // The store is added with a path relative to another folder. Every later command runs from
    // elsewhere, so finding its folders shows the absolute path was kept.
    ASSERT_EQ(Store("add --kind 0 --name Mine mine.store", "cd '" + folder.string() + "' && ").code,
              0);
    EXPECT_NE(Store("folders").out.find("\\\\Mine\\Calendar"), std::string::npos);

    std::filesystem::path bob = root_.path() / "stores" / "bob.store";
    // Bob's file is moved away, but Bob stays in the profile, now pointing at a missing file.
    std::filesystem::rename(bob, root_.path() / "moved.store");
    Result items = Store("items '\\\\Mailbox - Ann\\Calendar'");
    // A missing store is reported but does not fail a command that does not need it.
    EXPECT_EQ(items.code, 0);
    // The report names the store and the path it was added with.
    EXPECT_NE(items.out.find("store \"Mailbox - Bob\" (" + bob.string() +
                             ") cannot be opened: there is no such file"),
              std::string::npos)
        << items.out;
    EXPECT_EQ(Lines(items.out), 11u);  // the report and Ann's ten items
    Result folders = Store("folders");
    EXPECT_EQ(folders.code, 0);
    EXPECT_NE(folders.out.find("\\\\Mine\\Calendar"), std::string::npos);
    // A command that does need the missing store fails with 1.
    EXPECT_EQ(Store("put '\\\\Mailbox - Bob\\Calendar' --subject x --start '2026-12-15 10:00' "
                    "--end '2026-12-15 11:00'")
                  .code,
              1);
}

// Stores leave a profile (their files stay), profiles go, and the first profile made is the
// default one.
TEST_F(StoreToolTest, StoresLeaveProfilesAndProfilesAreDeleted) {
    // Adds run from the root, so the relative file names below land there and can be checked.
    const std::string inRoot = "cd '" + root_.path().string() + "' && ";
    // Before any profile exists, every command fails with 1 and says how to make one.
    Result none = Store("folders");
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.out.find("there is no default profile: make one with \"store demo\""),
              std::string::npos)
        << none.out;
    ASSERT_EQ(Store("profile create Work").code, 0);
    // No default was set: the first profile made becomes the default.
    EXPECT_EQ(Store("profile default").out, "Work\n");
    ASSERT_EQ(Store("add --kind 3 --name A a.store", inRoot).code, 0);
    ASSERT_EQ(Store("add --kind 3 --name B b.store", inRoot).code, 0);
    ASSERT_EQ(Store("remove A").code, 0);
    // Removing a store from the profile leaves its file on disk.
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "a.store"));
    // Adding C after A's removal must not displace B.
    ASSERT_EQ(Store("add --kind 3 --name C c.store", inRoot).code, 0);  // B stays
    std::string folders = Store("folders").out;
    // A store's root line is its name alone followed by a newline. Searching for "\\A\n" cannot
    // match B, C or a folder below them.
    EXPECT_EQ(folders.find("\\\\A\n"), std::string::npos) << folders;
    EXPECT_NE(folders.find("\\\\B\n"), std::string::npos) << folders;
    EXPECT_NE(folders.find("\\\\C\n"), std::string::npos) << folders;
    // A second removal of the same store fails with 1 and names the profile and the store.
    Result again = Store("remove A");
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.out.find("profile \"Work\" has no store named \"A\""), std::string::npos);

    ASSERT_EQ(Store("profile delete Work").code, 0);
    // After the only profile is deleted, the list is empty.
    EXPECT_EQ(Store("profile list").out, "");
    EXPECT_EQ(Store("profile delete Work").code, 1);
    // Deleting the profile leaves its stores' files in place.
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "b.store"));
}

// A demo that stopped half-way is finished by the next one, without doubling anything.
TEST_F(StoreToolTest, DemoFinishesWhatAnInterruptedDemoLeftOut) {
    std::filesystem::path room = root_.path() / "stores" / "room.store";
    // A folder at the path where the demo writes the meeting-room store makes that store's
    // creation fail, so the demo stops after the stores before it.
    std::filesystem::create_directories(room);  // a folder where a store file should go
    Result first = Store("demo");
    // The stopped demo fails with 1 and names the store and its path.
    EXPECT_EQ(first.code, 1);
    EXPECT_NE(first.out.find("\"Mailbox - Meeting Room 1\" (" + room.string() + "): not a store"),
              std::string::npos)
        << first.out;
    // The folder is empty, so remove takes it away and the next demo can make the file.
    std::filesystem::remove(room);
    Result second = Store("demo");
    EXPECT_EQ(second.code, 0) << second.out;
    // The second demo reports only the stores it still had to make.
    EXPECT_NE(second.out.find("Mailbox - Meeting Room 1: "), std::string::npos);
    EXPECT_EQ(second.out.find("Mailbox - Ann: "), std::string::npos);  // kept as it was
    // Ten items each, not twenty: the stores the first demo made were not filled again.
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Ann\\Calendar'").out), 10u);
    EXPECT_EQ(Lines(Store("items '\\\\Mailbox - Meeting Room 1\\Calendar'").out), 10u);
    // A third demo finds nothing left to do.
    EXPECT_NE(Store("demo").out.find("complete already"), std::string::npos);
}

// A folder takes its parent's class, and columns line up by what names take on screen.
TEST_F(StoreToolTest, NewFoldersTakeTheirParentsClassAndListAligned) {
    // The new folders are made below Ann's calendar without --class, so they must take its class.
    ASSERT_EQ(Store("demo").code, 0);
    // The names differ in bytes but not in screen width: Team is 4 bytes and the other two are 5
    // and 6.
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
        // The search for a space starts after the calendar prefix, whose store name holds spaces
        // of its own. The new names hold none, so the first space found ends the path.
        size_t start = folders.find(' ', at + calendar.size());
        // The rest runs to the end of that path's line: padding, class and count.
        rests.push_back(folders.substr(start, folders.find('\n', at) - start));
    }
    EXPECT_NE(rests[0].find("IPF.Appointment"), std::string::npos) << folders;
    // Four columns each: the class starts in the same column.
    EXPECT_EQ(rests[1], rests[0]) << folders;
    EXPECT_EQ(rests[2], rests[0]) << folders;
}

}  // namespace
