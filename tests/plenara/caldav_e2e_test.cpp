// Plenara over a calendar server, end to end: Ann and Bob keep their calendars on a real server
// (Radicale) and fill them over HTTP; Carol's profile holds three calendar-server stores (her
// account and, through secret files of their own, Ann's and Bob's); a Plenara folder that is a
// calendar of Carol's account merges Ann's and Bob's calendars. Another calendar client
// (python3-caldav, as a phone) sees the marked copies with their colours on Carol's account,
// and its edit of a copy reaches Ann's calendar on the server unmarked. Once the program runs
// nothing is synced by hand: the stores' agents (started by the program, polling every second
// here) and the library-driven engine carry every change. Every wait is for the server to
// show a state, with a limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "caldav_server.h"
#include "merge/library_engine.h"
#include "merge_fixture.h"

namespace plenara_test {
namespace {

using testing_support::CaldavAccount;
using testing_support::CaldavServer;
using testing_support::RunTool;

std::string Event(const std::string& uid, const std::string& summary, int hour,
                  const std::string& people = "") {
    std::string at = std::to_string(hour);
    if (at.size() < 2) at = "0" + at;
    std::string until = std::to_string(hour + 1);
    if (until.size() < 2) until = "0" + until;
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Phone//EN\r\n"
           "BEGIN:VEVENT\r\nUID:" +
           uid + "\r\nDTSTAMP:20261214T080000Z\r\nDTSTART:20261215T" + at +
           "0000Z\r\nDTEND:20261215T" + until + "0000Z\r\nSUMMARY:" + summary + "\r\n" + people +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

constexpr const char* kOtherHolder =
    "plenara:laptop-of-carol/{9C3E2F1A-5B7D-4E8F-A1B2-C3D4E5F60718}/Outlook/board";

constexpr const char* kTeamCalendar =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
    "<D:set><D:prop><D:displayname>Team</D:displayname></D:prop></D:set></C:mkcalendar>";

constexpr const char* kBoardCalendar =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
    "<D:set><D:prop><D:displayname>Board</D:displayname></D:prop></D:set></C:mkcalendar>";

// The merge heartbeat of another installation, written `at` (unix seconds).
std::string OthersHeartbeat(std::int64_t at) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\">"
           "<D:set><D:prop><x:heartbeat xmlns:x=\"urn:plenara:merge\">" +
           std::to_string(at) + " " + kOtherHolder +
           "</x:heartbeat></D:prop></D:set></D:propertyupdate>";
}

class CaldavE2E : public StoreEventMergeTest {
  protected:
    struct ServerStore {
        CaldavAccount account;
        std::string name;    // the store's display name in Carol's profile
        std::string secret;  // the file with the account's password (mode 0600)
    };

    // The helpers of the merge tests, on a profile of its own stores (none of the demo folders
    // StoreEventMergeTest makes).
    void SetUp() override {
        ASSERT_TRUE(CaldavServer::Shared().running()) << "the calendar server did not start:\n"
                                                      << CaldavServer::Shared().Log();
        ::setenv("STANDIN_REPLICA_POLL_SECONDS", "1", 1);  // read by the program's agents
        ProgramTest::SetUp();
        carol_ = Account("carol", "Server - Carol");
        ann_ = Account("ann", "Server - Ann");
        bob_ = Account("bob", "Server - Bob");
        for (const ServerStore* store : {&carol_, &ann_, &bob_})
            AddStore(*store);
        // Carol's Plenara folder is a calendar of her account (made beside the Calendar that
        // her store's first pass made), as phones subscribe to it.
        auto made = Curl(carol_, {"-X", "MKCALENDAR", "-H", "Content-Type: application/xml",
                                  "--data-binary", kTeamCalendar, Url(carol_, "team/")});
        ASSERT_EQ(made.code, 0) << made.err;
        // Board is a calendar another installation of Plenara merges into (its heartbeat
        // fresh): this one must leave it alone although Ann is a member of it here too.
        made = Curl(carol_, {"-X", "MKCALENDAR", "-H", "Content-Type: application/xml",
                             "--data-binary", kBoardCalendar, Url(carol_, "board/")});
        ASSERT_EQ(made.code, 0) << made.err;
        made =
            Curl(carol_, {"-X", "PROPPATCH", "-H", "Content-Type: application/xml", "--data-binary",
                          OthersHeartbeat(std::time(nullptr)), Url(carol_, "board/")});
        ASSERT_EQ(made.code, 0) << made.err;
        auto synced = RunTool(STORE_TOOL, {"sync", carol_.name});
        ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
        ASSERT_TRUE(Load());
        ann = Folder("\\\\" + ann_.name + "\\Calendar");
        bob = Folder("\\\\" + bob_.name + "\\Calendar");
        team = Folder("\\\\" + carol_.name + "\\Team");
        board = Folder("\\\\" + carol_.name + "\\Board");
        Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
        Appl().database()->AddGroup(board.entryId, board.storeId, plenara::kSchemaMyColors);
        Member("Ann", plenara::kMemberUser, 3, ann, team);
        Member("Ann", plenara::kMemberUser, 3, ann, board);
        Member("Bob", plenara::kMemberUser, 5, bob, team);
        form_->TimerSync.SetInterval(1000);  // a library pass every second
        ASSERT_TRUE(Appl().AddFoldersToKorrel());
        ASSERT_TRUE(Appl().plenaraExEngine());
    }
    void TearDown() override {
        StoreEventMergeTest::TearDown();
        ::unsetenv("STANDIN_REPLICA_POLL_SECONDS");
    }

    ServerStore Account(const std::string& user, const std::string& name) {
        ServerStore store{CaldavServer::Shared().AddUser(user), name, ""};
        store.secret = (root_.path() / (store.account.user + ".secret")).string();
        std::ofstream(store.secret) << store.account.password << "\n";
        ::chmod(store.secret.c_str(), 0600);
        return store;
    }
    void AddStore(const ServerStore& store) {
        const std::string cache = (root_.path() / (store.account.user + ".cache")).string();
        auto added = RunTool(STORE_TOOL, {"add", "--kind", "3", "--name", store.name, "--caldav",
                                          store.account.base + "/", "--user", store.account.user,
                                          "--secret", store.secret, cache});
        ASSERT_EQ(added.code, 0) << added.out << added.err;
        auto synced = RunTool(STORE_TOOL, {"sync", store.name});
        ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    }
    static std::string Url(const ServerStore& store, const std::string& below) {
        return store.account.principal + below;
    }
    static testing_support::ToolRun Curl(const ServerStore& store, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-sS", "-f", "-u", store.account.user + ":" + store.account.password});
        return RunTool("/usr/bin/curl", args);
    }
    // An event written by another client straight to the server.
    void PutOnServer(const ServerStore& store, const std::string& uid, const std::string& summary,
                     int hour, const std::string& people = "") {
        auto put =
            Curl(store, {"-X", "PUT", "-H", "If-None-Match: *", "-H", "Content-Type: text/calendar",
                         "--data-binary", Event(uid, summary, hour, people),
                         Url(store, "calendar/" + uid + ".ics")});
        ASSERT_EQ(put.code, 0) << put.err;
    }
    // The calendar at `below` as the server gives it whole (one iCalendar text), asked at
    // most every 200 ms while a wait polls.
    std::string OnServer(const ServerStore& store, const std::string& below) {
        auto now = std::chrono::steady_clock::now();
        if (Url(store, below) == lastUrl_ && now - lastAsked_ < std::chrono::milliseconds(200))
            return lastAnswer_;
        lastAsked_ = now;
        lastUrl_ = Url(store, below);
        lastAnswer_ = Curl(store, {Url(store, below)}).out;
        return lastAnswer_;
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
    // The third client's lines (UID|SUMMARY|COLOR|LOCATION) for Carol's account.
    std::vector<std::vector<std::string>> ThirdClientList() {
        auto listed = RunTool("/usr/bin/python3", {THIRD_CLIENT, "list", carol_.account.base + "/",
                                                   carol_.account.user, carol_.account.password});
        EXPECT_EQ(listed.code, 0) << listed.err;
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '|');)
                fields.push_back(field);
            fields.resize(4);
            rows.push_back(fields);
        }
        return rows;
    }

    ServerStore carol_, ann_, bob_;
    FolderIds ann, bob, team, board;
    std::chrono::steady_clock::time_point lastAsked_{};
    std::string lastUrl_, lastAnswer_;
};

TEST_F(CaldavE2E, CopiesReachAPhoneOnCarolsServerAndAPhoneEditReachesAnnUnmarked) {
    PutOnServer(ann_, "ann-review", "Review", 9);
    // A meeting Ann organises (as her phone writes it): its copies name nobody, so no server
    // sends invitations from Carol's calendar.
    PutOnServer(ann_, "ann-planning", "Planning", 11,
                "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
                "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n");
    PutOnServer(ann_, "ann-retro", "Retro", 14);
    PutOnServer(bob_, "bob-standup", "Standup", 8);
    PutOnServer(bob_, "bob-interview", "Interview", 13);
    PutOnServer(bob_, "bob-demo", "Demo", 16);

    // Pulled by Ann's and Bob's agents, merged into Carol's Plenara folder, pushed by hers.
    ASSERT_TRUE(Eventually(
        [&] {
            std::string merged = OnServer(carol_, "team/");
            return Count(merged, "SUMMARY:[Ann] ") == 3 && Count(merged, "SUMMARY:[Bob] ") == 3;
        },
        30))
        << lastAnswer_ << ::testing::PrintToString(Subjects(Items(ann)))
        << ::testing::PrintToString(Subjects(Items(bob)))
        << ::testing::PrintToString(Subjects(Items(team)));
    EXPECT_EQ(Count(lastAnswer_, "ORGANIZER"), 0u) << lastAnswer_;
    EXPECT_EQ(Count(lastAnswer_, "ATTENDEE"), 0u) << lastAnswer_;
    // Each of Ann's events went to both of her memberships in one step, so Board was passed
    // over by now: no copy there, the refusal named in the error log, and Team's heartbeat is
    // this installation's.
    EXPECT_TRUE(Items(board).empty()) << ::testing::PrintToString(Subjects(Items(board)));
    EXPECT_EQ(Count(OnServer(carol_, "board/"), "BEGIN:VEVENT"), 0u) << lastAnswer_;
    const std::string log = LibraryLog();
    EXPECT_EQ(Count(log, "Another Plenara merges into this calendar on the server (" +
                             std::string(kOtherHolder)),
              1u)
        << log;
    auto heartbeat = Curl(carol_, {"-X", "PROPFIND", "-H", "Depth: 0", "--data-binary",
                                   "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                   "<x:heartbeat xmlns:x=\"urn:plenara:merge\"/></D:prop>"
                                   "</D:propfind>",
                                   Url(carol_, "team/")});
    EXPECT_NE(heartbeat.out.find("plenara:"), std::string::npos) << heartbeat.out;
    EXPECT_NE(heartbeat.out.find("/" + team.entryId + "<"), std::string::npos) << heartbeat.out;

    std::string reviewUid;
    int marked = 0;
    for (const auto& row : ThirdClientList()) {
        const bool ofAnn = row[1].rfind("[Ann] ", 0) == 0, ofBob = row[1].rfind("[Bob] ", 0) == 0;
        if (!ofAnn && !ofBob) continue;
        ++marked;
        EXPECT_FALSE(row[2].empty()) << "no COLOR on " << row[1];
        if (row[1] == "[Ann] Review") reviewUid = row[0];
    }
    EXPECT_EQ(marked, 6);
    ASSERT_FALSE(reviewUid.empty());

    // A phone edits the copy on Carol's server; the edit reaches Ann's own calendar unmarked.
    auto edited = RunTool("/usr/bin/python3",
                          {THIRD_CLIENT, "edit", carol_.account.base + "/", carol_.account.user,
                           carol_.account.password, reviewUid, "[Ann] Review at ten"});
    ASSERT_EQ(edited.code, 0) << edited.err;
    ASSERT_TRUE(Eventually(
        [&] {
            std::string calendar = OnServer(ann_, "calendar/");
            return Count(calendar, "SUMMARY:Review at ten") == 1 &&
                   Count(calendar, "SUMMARY:Review") == 1;
        },
        30))
        << lastAnswer_;
    EXPECT_EQ(Count(lastAnswer_, "[Ann]"), 0u);
    // Written back as a DELETE and a PUT of the same UID: Ann's phone keeps its event.
    EXPECT_EQ(Count(lastAnswer_, "UID:ann-review\r"), 1u) << lastAnswer_;
    EXPECT_EQ(Count(lastAnswer_, "BEGIN:VEVENT"), 3u);
    EXPECT_TRUE(prompt_.asked.empty());
}

}  // namespace
}  // namespace plenara_test
