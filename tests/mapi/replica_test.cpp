// Stores that mirror an account on a calendar server, through the store tool as people use
// it, against a real server (Radicale) and a third client on the same account
// (python3-caldav): what a pass pulls and pushes, identity across a rebuilt replica,
// conflicts (also with an edit made while a pull runs), items a pass cannot settle, a server
// that is away, and a pass killed half way.
#include "mapi/replica.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "caldav_server.h"
#include "child_process.h"
#include "com/bstr.h"
#include "dav/dav.h"
#include "db/sqlite.h"
#include "mapi/entryid.h"
#include "mapi/mapi.h"
#include "mapi/named_props.h"
#include "mapi/recurrence.h"
#include "mapi/store_file.h"
#include "temp_root.h"
#include "tool_run.h"

namespace {

using testing_support::RunTool;
using testing_support::ToolRun;

constexpr const char* kName = "Mailbox - Ann";
constexpr const char* kCalendar = "\\\\Mailbox - Ann\\Calendar";

// An event as phones and desktop clients write them.
std::string Event(const std::string& uid, const std::string& summary) {
    return "BEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20261214T080000Z\r\nDTSTART:20261215T090000Z\r\n"
           "DTEND:20261215T100000Z\r\nSUMMARY:" +
           summary + "\r\nEND:VEVENT\r\n";
}
std::string Calendar(const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Phone//EN\r\n" + events +
           "END:VCALENDAR\r\n";
}

// The line of `text` that contains `part`, or empty.
std::string LineWith(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) return line;
    return "";
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "UID|title" of the first line the third client lists.
std::string UidAndTitle(const std::string& listed) {
    return listed.substr(0, listed.find('|', listed.find('|') + 1));
}

class ReplicaTest : public testing_support::CaldavTest {
  protected:
    void SetUp() override {
        CaldavTest::SetUp();
        account_ = server().AddUser("ann");
        secret_ = (root_.path() / "ann.secret").string();
        WriteSecret(secret_, account_.password);
        dav::Account settings{
            account_.base + "/", account_.user, secret_, "", true, 10'000, 60'000};
        ASSERT_TRUE(dav::Client::Open(settings, &client_).ok());
        calendar_ = "/" + account_.user + "/calendar/";
        ASSERT_TRUE(client_->MakeCalendar(calendar_, "Calendar").ok());
        cache_ = (root_.path() / "ann.cache").string();
        ASSERT_EQ(Store({"profile", "create", "Outlook"}).code, 0);
    }

    static void WriteSecret(const std::string& path, const std::string& password) {
        std::ofstream(path) << password << "\n";
        chmod(path.c_str(), 0600);
    }
    static ToolRun Store(const std::vector<std::string>& args) { return RunTool(STORE_TOOL, args); }
    void Add() {
        ToolRun added =
            Store({"add", "--kind", "3", "--name", kName, "--caldav", account_.base + "/", "--user",
                   account_.user, "--secret", secret_, cache_});
        ASSERT_EQ(added.code, 0) << added.err;
    }
    void Sync() {
        ToolRun synced = Store({"sync", kName});
        ASSERT_EQ(synced.code, 0) << synced.err;
    }
    std::string Items() {
        ToolRun items = Store({"items", kCalendar});
        EXPECT_EQ(items.code, 0) << items.err;
        return items.out;
    }
    // Gives the message titled `subject` in the Calendar (or its subfolder `subfolder`) the
    // meeting identity `goid`, as a received invitation or a copy of another's item has one;
    // with `goid` empty, reads it into *read instead.
    void GlobalObjectIdOf(const std::u16string& subject, const mapi::Binary& goid,
                          mapi::Binary* read = nullptr, const std::u16string& subfolder = u"") {
        std::shared_ptr<mapi::StoreFile> store;
        ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
        mapi::ULONG id = 0;
        ASSERT_EQ(
            store->IdFromName({mapi::PSETID_Meeting, mapi::MNID_ID, mapi::PidLidGlobalObjectId, {}},
                              true, &id),
            mapi::S_OK);
        const mapi::ULONG tag = mapi::PROP_TAG(mapi::PT_BINARY, id);
        mapi::StoreFile::Key folder = store->DefaultFolderKey(mapi::DefaultFolder::kCalendar);
        if (!subfolder.empty()) {
            ASSERT_EQ(store->FindFolder(folder, subfolder, &folder), mapi::S_OK);
        }
        std::vector<std::pair<mapi::StoreFile::Key, std::vector<mapi::Property>>> messages;
        ASSERT_EQ(store->FolderMessages(folder, &messages), mapi::S_OK);
        for (auto& [key, props] : messages) {
            const mapi::Property* title = mapi::FindProperty(props, mapi::PR_SUBJECT_W);
            if (title == nullptr || std::get<std::u16string>(title->value) != subject) continue;
            if (goid.empty()) {
                const mapi::Property* held = mapi::FindProperty(props, tag);
                ASSERT_NE(held, nullptr);
                *read = std::get<mapi::Binary>(held->value);
                return;
            }
            props.push_back({tag, goid});
            mapi::StoreFile::Key written = key;
            ASSERT_EQ(store->SaveMessage(folder, props, &written), mapi::S_OK);
            return;
        }
        FAIL() << "no message titled " << com::Utf16ToUtf8(subject);
    }
    // "Review" (UID review-7@example.com) on the server and in the replica, and a new item
    // "Review at ten" saved with its meeting identity, as the merge writes an edited copy back
    // over its source before it deletes the old one; *old is the old item's entry identifier.
    void SaveReviewAtTenInPlaceOfReview(std::string* old) {
        ASSERT_NO_FATAL_FAILURE(ReviewOnServerAndReplica(old));
        ASSERT_NO_FATAL_FAILURE(SaveReviewAtTen());
    }
    // Its two halves, for a test that does something between them.
    void ReviewOnServerAndReplica(std::string* old) {
        PutEvent("review.ics", "review-7@example.com", "Review");
        Add();
        Sync();
        *old = ItemId("Review");
    }
    void SaveReviewAtTen() {
        ASSERT_EQ(Store({"put", kCalendar, "--subject", "Review at ten", "--start",
                         "2026-12-15 10:00", "--end", "2026-12-15 11:00"})
                      .code,
                  0);
        mapi::Binary goid;
        ASSERT_NO_FATAL_FAILURE(GlobalObjectIdOf(u"Review", {}, &goid));
        ASSERT_NO_FATAL_FAILURE(GlobalObjectIdOf(u"Review at ten", goid));
    }
    // The entry identifier of the item with `subject`.
    std::string ItemId(const std::string& subject) {
        std::istringstream lines(Items());
        for (std::string line; std::getline(lines, line);)
            if (line.size() > subject.size() &&
                line.compare(line.size() - subject.size(), subject.size(), subject) == 0)
                return line.substr(0, line.find(' '));
        return "";
    }
    void PutEvent(const std::string& name, const std::string& uid, const std::string& summary) {
        dav::Condition create;
        create.mustBeNew = true;
        std::string etag;
        dav::Result put =
            client_->Put(calendar_ + name, Calendar(Event(uid, summary)), create, &etag);
        ASSERT_TRUE(put.ok()) << put.reason;
    }
    // Writes `ics` at `name` whatever is there, as another client that does not check would.
    void Overwrite(const std::string& name, const std::string& ics) {
        std::string etag;
        dav::Result put = client_->Put(calendar_ + name, ics, {}, &etag);
        ASSERT_TRUE(put.ok()) << put.reason;
    }
    // What python3-caldav sees, one line per event: UID|SUMMARY|COLOR|LOCATION.
    std::string ThirdClient(const std::vector<std::string>& args) {
        std::vector<std::string> words = {THIRD_CLIENT, args.at(0), account_.base + "/",
                                          account_.user, account_.password};
        words.insert(words.end(), args.begin() + 1, args.end());
        ToolRun run = RunTool("/usr/bin/python3", words);
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }
    // A second replica of the account's calendars, as another installation keeps it, pulled.
    void SecondReplica(const mapi::ReplicaAccount& account,
                       std::shared_ptr<mapi::StoreFile>* second) {
        std::string reason;
        ASSERT_EQ(mapi::CreateReplica((root_.path() / "other.cache").string(), u"Mailbox - Ann", 3,
                                      account, &reason, second),
                  mapi::S_OK)
            << reason;
        mapi::SyncResult synced;
        ASSERT_EQ(mapi::SyncReplica(**second, account, {}, &synced), mapi::S_OK) << synced.error;
    }
    // A merger's holder text for `folder`, as Plenara writes it, of installation 'a' or 'b'.
    static std::string Holder(mapi::StoreFile& store, mapi::StoreFile::Key folder, char which) {
        const std::vector<mapi::BYTE> entryId = store.EntryIdOf(mapi::ObjectKind::kFolder, folder);
        return (which == 'a' ? "plenara:host-a/{6F9619FF-8B86-D011-B42D-00C04FC964FF}/Outlook/"
                             : "plenara:host-b/{0B2C4C5E-21D5-4B0C-9E3C-3A1B4B4A5D11}/Outlook/") +
               mapi::HexFromBin(entryId.data(), entryId.size());
    }
    // The server's calendars of the account: display name -> href.
    std::map<std::string, std::string> CalendarHrefs() {
        std::vector<dav::Collection> collections;
        EXPECT_TRUE(client_->ListCollections("/" + account_.user + "/", &collections, false).ok());
        std::map<std::string, std::string> named;
        for (const dav::Collection& c : collections)
            named[c.displayName] = c.href;
        return named;
    }
    // Dates every queued change back past the time a new item waits for another to give up
    // its UID, as if the change were made that long ago.
    void AgeOutbox() {
        std::shared_ptr<mapi::StoreFile> store;
        ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
        ASSERT_EQ(store->WithReplicaTables([](db::Connection& db) {
            db::Statement age;
            db.Prepare("UPDATE dav_outbox SET queued = queued - 600000000", &age);  // a minute
            return age.Step() == SQLITE_DONE ? mapi::S_OK : mapi::MAPI_E_CALL_FAILED;
        }),
                  mapi::S_OK);
    }
    std::string Status() {
        ToolRun status = Store({"sync", kName, "--status"});
        EXPECT_EQ(status.code, 0) << status.err;
        return status.out;
    }
    // A stand-in (caldav_cutting_proxy.py) in front of the server, started with `mode` and its
    // words; `*url` is where it listens.
    void StartStandIn(const std::vector<std::string>& mode,
                      std::unique_ptr<testing_support::ChildProcess>* standIn, std::string* url) {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the stand-in
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        std::vector<std::string> words = {CUTTING_PROXY, std::to_string(listener), account_.base};
        words.insert(words.end(), mode.begin(), mode.end());
        *standIn = std::make_unique<testing_support::ChildProcess>("/usr/bin/python3", words);
        ::close(listener);
        ASSERT_TRUE((*standIn)->running());
        *url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    }
    // A profile `profile` whose store kName (replica `cache`) is the account at `url`.
    void AddProfile(const std::string& profile, const std::string& url, const std::string& cache) {
        ASSERT_EQ(mapi::CreateProfile(profile), mapi::S_OK);
        ASSERT_EQ(mapi::AddProfileStore(profile,
                                        {cache, kName, 3, "caldav", url, account_.user, secret_}),
                  mapi::S_OK);
    }

    testing_support::TempRoot root_;
    testing_support::CaldavAccount account_;
    std::string secret_, cache_, calendar_;
    std::unique_ptr<dav::Client> client_;
};

// Entry identifiers come from the server's paths: a replica deleted and built again lists
// every item, pulled or created here, under the same identifier.
TEST_F(ReplicaTest, RebuiltReplicaNamesEveryItemAsBefore) {
    PutEvent("standup.ics", "standup-1@example.com", "Standup");
    PutEvent("retro.ics", "retro-1@example.com", "Sprint review");
    Add();
    Sync();
    ToolRun put = Store({"put", kCalendar, "--subject", "Planning", "--start", "2026-12-16 10:00",
                         "--end", "2026-12-16 11:00", "--label", "3"});
    ASSERT_EQ(put.code, 0) << put.err;
    // One made through the message objects (CreateMessage, SaveChanges), as desk and the
    // library make items: it too gets a new server name, and its key from it.
    const std::string msg = (root_.path() / "planning.msg").string();
    ASSERT_EQ(Store({"export", ItemId("Planning"), msg}).code, 0);
    ToolRun imported = Store({"import", kCalendar, msg});
    ASSERT_EQ(imported.code, 0) << imported.err;
    ASSERT_GT(imported.out.find('\n'), 40u) << imported.out;  // its entry identifier
    Sync();
    ToolRun before = Store({"items", kCalendar, "--json"});
    ASSERT_EQ(Lines(Items()), 4u) << Items();
    std::vector<dav::Resource> onServer;
    ASSERT_TRUE(client_->CalendarQuery(calendar_, "", "", &onServer).ok());
    const std::regex newName(
        ".*/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.ics");
    EXPECT_EQ(
        std::count_if(onServer.begin(), onServer.end(),
                      [&](const dav::Resource& r) { return std::regex_match(r.href, newName); }),
        2);

    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(cache_ + suffix);
    Sync();
    ToolRun after = Store({"items", kCalendar, "--json"});
    EXPECT_EQ(after.out, before.out);
    EXPECT_NE(after.out.find("Planning"), std::string::npos);
    EXPECT_NE(after.out.find(imported.out.substr(0, imported.out.find('\n'))), std::string::npos);
}

// A pull brings what other clients did: a new event written over plain HTTP, an edit made
// with python3-caldav, an event deleted on the server.
TEST_F(ReplicaTest, PullBringsNewEditedAndDeletedEvents) {
    PutEvent("standup.ics", "standup-2@example.com", "Standup");
    PutEvent("lunch.ics", "lunch-2@example.com", "Lunch");
    Add();
    Sync();
    ASSERT_EQ(Lines(Items()), 2u);

    PutEvent("review.ics", "review-2@example.com", "Design review");
    ThirdClient({"edit", "standup-2@example.com", "Standup (moved)"});
    ASSERT_TRUE(client_->Delete(calendar_ + "lunch.ics", "").ok());
    Sync();
    std::string items = Items();
    EXPECT_EQ(Lines(items), 2u) << items;
    EXPECT_NE(items.find("Design review"), std::string::npos) << items;
    EXPECT_NE(items.find("Standup (moved)"), std::string::npos) << items;
    EXPECT_EQ(items.find("Lunch"), std::string::npos) << items;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);  // nothing pulled is sent back
}

// A pull commits its batches, and the names a fresh store makes for its first items, without
// a sync each (the sync token's commit syncs them). The connection that pulled syncs every
// commit again afterwards: a change saved through it is durable once the save returns.
TEST_F(ReplicaTest, CommitsAfterAPullAreSyncedAgain) {
    PutEvent("standup.ics", "standup-3@example.com", "Standup");
    Add();
    std::shared_ptr<mapi::StoreFile> store;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
    mapi::SyncResult result;
    ASSERT_EQ(mapi::SyncReplica(*store, {account_.base + "/", account_.user, secret_}, {}, &result),
              mapi::S_OK)
        << result.error;
    ASSERT_EQ(result.pulled, 1u);
    std::int64_t level = -1;
    ASSERT_EQ(store->WithReplicaTables([&](db::Connection& db) {
        db::Statement pragma;
        if (db.Prepare("PRAGMA synchronous", &pragma) == SQLITE_OK && pragma.Step() == SQLITE_ROW)
            level = pragma.Int(0);
        return mapi::S_OK;
    }),
              mapi::S_OK);
    EXPECT_EQ(level, 2);  // FULL: a sync of the log at every commit
}

// The modification time (korrel's fingerprint of an item) follows the server's LAST-MODIFIED,
// and moves on when the item changed there without it; a read state stays local.
TEST_F(ReplicaTest, ModificationTimeFollowsTheServerAndReadStateStaysLocal) {
    auto event = [](const std::string& summary) {
        return Calendar(
            "BEGIN:VEVENT\r\nUID:memo-6@example.com\r\nDTSTAMP:20261214T080000Z\r\n"
            "LAST-MODIFIED:20261201T120000Z\r\nDTSTART:20261215T090000Z\r\n"
            "DTEND:20261215T100000Z\r\nSUMMARY:" +
            summary + "\r\nEND:VEVENT\r\n");
    };
    std::string etag;
    dav::Condition create;
    create.mustBeNew = true;
    ASSERT_TRUE(client_->Put(calendar_ + "memo.ics", event("Memo"), create, &etag).ok());
    Add();
    Sync();
    std::shared_ptr<mapi::StoreFile> store;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
    auto modified = [&](mapi::StoreFile::Key* key) {
        std::vector<std::pair<mapi::StoreFile::Key, std::vector<mapi::Property>>> messages;
        store->FolderMessages(store->DefaultFolderKey(mapi::DefaultFolder::kCalendar), &messages);
        EXPECT_EQ(messages.size(), 1u);
        *key = messages.at(0).first;
        return std::get<std::int64_t>(
            mapi::FindProperty(messages.at(0).second, mapi::PR_LAST_MODIFICATION_TIME)->value);
    };
    mapi::StoreFile::Key key = 0;
    constexpr std::int64_t kDecember1Noon = 134'406'000'000'000'000;  // 2026-12-01 12:00 UTC
    EXPECT_EQ(modified(&key), kDecember1Noon);

    dav::Condition change;
    change.ifMatch = etag;
    ASSERT_TRUE(client_->Put(calendar_ + "memo.ics", event("Memo (edited)"), change, &etag).ok());
    Sync();
    EXPECT_GT(modified(&key), kDecember1Noon);

    ASSERT_EQ(store->SetMessageFlags(store->DefaultFolderKey(mapi::DefaultFolder::kCalendar), key,
                                     mapi::MSGFLAG_READ),
              mapi::S_OK);
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);
}

// Local creations, edits and deletions reach the server, where another client sees them,
// the label as the standard COLOR; the status shows what waits until the pass sends it.
TEST_F(ReplicaTest, PushIsSeenByAnotherClient) {
    Add();
    Sync();
    ASSERT_EQ(Store({"put", kCalendar, "--subject", "Review", "--start", "2026-12-16 10:00",
                     "--end", "2026-12-16 11:00", "--label", "3", "--location", "Room 4"})
                  .code,
              0);
    std::string status = Status();
    EXPECT_NE(status.find("queued: 1"), std::string::npos) << status;
    EXPECT_NE(status.find("create"), std::string::npos) << status;
    Sync();
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);
    std::string seen = ThirdClient({"list"});
    ASSERT_EQ(Lines(seen), 1u) << seen;
    EXPECT_NE(seen.find("|Review|"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("||"), std::string::npos) << "COLOR and LOCATION: " << seen;

    std::string id = ItemId("Review");
    ASSERT_EQ(Store({"set", id, "--subject", "Review (moved)"}).code, 0);
    Sync();
    EXPECT_NE(ThirdClient({"list"}).find("|Review (moved)|"), std::string::npos);
    ASSERT_EQ(Store({"rm", id}).code, 0);
    Sync();
    EXPECT_EQ(ThirdClient({"list"}), "");
}

// 412: the server's version merges with the local one against the version both started
// from: a property only one side changed keeps that change, one both changed takes the
// server's value, and the pass says so.
TEST_F(ReplicaTest, ChangedOnBothSidesMergesPropertyByProperty) {
    PutEvent("standup.ics", "standup-3@example.com", "Standup");
    Add();
    Sync();
    std::string id = ItemId("Standup");
    ThirdClient({"edit", "standup-3@example.com", "Standup (server)"});
    ASSERT_EQ(Store({"set", id, "--location", "Room 9"}).code, 0);
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_NE(seen.find("|Standup (server)|"), std::string::npos) << seen;
    EXPECT_NE(seen.find("|Room 9"), std::string::npos) << seen;
    EXPECT_NE(Items().find("Standup (server)"), std::string::npos);

    ThirdClient({"edit", "standup-3@example.com", "Standup (server again)"});
    ASSERT_EQ(Store({"set", id, "--subject", "Standup (local)"}).code, 0);
    ToolRun synced = Store({"sync", kName});
    ASSERT_EQ(synced.code, 0) << synced.err;
    EXPECT_NE(synced.out.find("merged: "), std::string::npos) << synced.out;
    EXPECT_NE(Items().find("Standup (server again)"), std::string::npos) << Items();
    seen = ThirdClient({"list"});
    EXPECT_NE(seen.find("|Standup (server again)|"), std::string::npos) << seen;
    EXPECT_NE(seen.find("|Room 9"), std::string::npos) << seen;
}

// 409: an item whose global object id names a UID another item of the calendar has (written
// there since the last pull) goes with a new UID; 404: deleting what the server deleted
// already counts as done.
TEST_F(ReplicaTest, ClashingUidGetsANewOneAndADeleteOfTheGoneIsDone) {
    PutEvent("lunch.ics", "lunch-4@example.com", "Lunch");
    Add();
    Sync();
    ASSERT_EQ(Store({"put", kCalendar, "--subject", "Board meeting", "--start", "2026-12-17 10:00",
                     "--end", "2026-12-17 11:00"})
                  .code,
              0);
    // the item's meeting identity, as a received invitation brings it
    ASSERT_NO_FATAL_FAILURE(
        GlobalObjectIdOf(u"Board meeting", {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74,
                                            0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08}));
    PutEvent("board.ics", "040000008200E00074C5B7101A82E008", "Board meeting (phone)");
    ASSERT_TRUE(client_->Delete(calendar_ + "lunch.ics", "").ok());
    ASSERT_EQ(Store({"rm", ItemId("Lunch")}).code, 0);
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_EQ(Lines(seen), 2u) << seen;
    EXPECT_NE(seen.find("|Board meeting|"), std::string::npos) << seen;
    EXPECT_NE(seen.find("|Board meeting (phone)|"), std::string::npos) << seen;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);
    EXPECT_EQ(Lines(Items()), 2u) << Items();
}

// A copy in another calendar of the account that keeps its original's meeting identity (as
// Plenara's copies do) goes to the server under a UID of its own: one UID in two calendars of
// one account reads as one event to clients and to servers that schedule.
TEST_F(ReplicaTest, ACopyOfAnItemInAnotherCalendarOfTheAccountGetsAUidOfItsOwn) {
    Add();
    Sync();
    const std::string team = std::string(kCalendar) + "\\Team";
    ASSERT_EQ(Store({"mkfolder", team}).code, 0);
    for (const auto& [folder, subject] :
         {std::pair{std::string(kCalendar), "Review"}, std::pair{team, "[Bob] Review"}})
        ASSERT_EQ(Store({"put", folder, "--subject", subject, "--start", "2026-12-15 09:00",
                         "--end", "2026-12-15 10:00"})
                      .code,
                  0);
    // both carry the identity of the original, an event another client wrote ("bob-review")
    const mapi::Binary goid = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5, 0xB7,
                               0x10, 0x1A, 0x82, 0xE0, 0x08, 0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0x17, 0,    0,    0,    'v',  'C',  'a',  'l',
                               '-',  'U',  'i',  'd',  1,    0,    0,    0,    'b',  'o',  'b',
                               '-',  'r',  'e',  'v',  'i',  'e',  'w',  0};
    ASSERT_NO_FATAL_FAILURE(GlobalObjectIdOf(u"Review", goid));
    ASSERT_NO_FATAL_FAILURE(GlobalObjectIdOf(u"[Bob] Review", goid, nullptr, u"Team"));
    // the second waits for the first to go (it might be saved in its place; here for an hour,
    // so that it waits however slow the machine), and the pass says so and still succeeds;
    // then it goes as a duplicate
    ToolRun held = RunTool(STORE_TOOL, {"sync", kName}, std::chrono::seconds(60),
                           {"STORE_SYNC_UID_HAND_OVER_MS=3600000"});
    EXPECT_EQ(held.code, 0) << held.out << held.err;
    std::smatch due;
    const std::string heldLine = LineWith(held.out, "held back: ");
    ASSERT_TRUE(std::regex_match(
        heldLine, due,
        std::regex("held back: 1 new item\\(s\\) whose UID another item still holds; sent under "
                   "it once that item is gone, under one of their own if it is still there "
                   "after ([0-9]+) ms")))
        << held.out;
    EXPECT_GT(std::stoll(due[1].str()), 0);
    EXPECT_LE(std::stoll(due[1].str()), 3'600'000);
    EXPECT_EQ(Lines(ThirdClient({"list"})), 1u);
    EXPECT_NE(Status().find("queued: 1"), std::string::npos) << Status();
    ASSERT_NO_FATAL_FAILURE(AgeOutbox());
    Sync();
    std::string seen = ThirdClient({"list"});
    ASSERT_EQ(Lines(seen), 2u) << seen;
    std::istringstream lines(seen);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(first.substr(0, first.find('|')), second.substr(0, second.find('|'))) << seen;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
}

// An item saved anew in place of another (as an edited copy is written back over its source:
// the new item first, then the old one deleted) goes to the server under the old one's UID,
// after its DELETE: another client sees its event changed, not replaced by a new one.
TEST_F(ReplicaTest, AnItemSavedInPlaceOfAnotherKeepsItsUidOnTheServer) {
    std::string old;
    ASSERT_NO_FATAL_FAILURE(SaveReviewAtTenInPlaceOfReview(&old));
    ASSERT_EQ(Store({"rm", old}).code, 0);
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_EQ(UidAndTitle(seen), "review-7@example.com|Review at ten") << seen;
    EXPECT_EQ(Lines(seen), 1u) << seen;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
}

// A pass run between the two writes of an item saved in place of another (the new item saved,
// the old one not yet deleted) holds the new one back: once the old one is gone the next pass
// sends it under the UID the others know, and nothing goes twice.
TEST_F(ReplicaTest, AnItemSavedInPlaceOfAnotherWaitsForTheOldOneToGo) {
    std::string old;
    ASSERT_NO_FATAL_FAILURE(SaveReviewAtTenInPlaceOfReview(&old));
    {  // the pass between the save and the delete: nothing sent, a pass due again shortly
        std::shared_ptr<mapi::StoreFile> store;
        ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
        mapi::SyncResult between;
        // held for an hour: however slow the machine, the pass comes within that time
        ASSERT_EQ(mapi::SyncReplica(*store, {account_.base + "/", account_.user, secret_}, {},
                                    &between, nullptr, std::chrono::hours(1)),
                  mapi::S_OK)
            << between.error;
        EXPECT_EQ(between.pushed, 0u);
        EXPECT_EQ(between.heldBack, 1u);
        EXPECT_GT(between.again.count(), 0);
        EXPECT_LE(between.again.count(), 3'600'000);
        EXPECT_TRUE(between.notSent.empty());
    }
    std::string before = ThirdClient({"list"});
    EXPECT_EQ(UidAndTitle(before), "review-7@example.com|Review") << before;
    EXPECT_EQ(Lines(before), 1u) << before;
    ASSERT_EQ(Store({"rm", old}).code, 0);
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_EQ(UidAndTitle(seen), "review-7@example.com|Review at ten") << seen;
    EXPECT_EQ(Lines(seen), 1u) << seen;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
}

// The old item deleted while a pass runs, after the pass read what is queued: its DELETE has
// not gone when the new item's turn comes, and the server still has the UID. The new item
// waits for it (a PUT now would be refused, and the item would take a UID of its own), and the
// next pass sends the DELETE and then the new item under the UID the others know.
TEST_F(ReplicaTest, AnItemWaitsForTheDeleteOfAnOldOneDeletedDuringThePass) {
    std::string old;
    ASSERT_NO_FATAL_FAILURE(ReviewOnServerAndReplica(&old));
    ASSERT_EQ(Store({"put", kCalendar, "--subject", "Standup", "--start", "2026-12-15 08:00",
                     "--end", "2026-12-15 08:30"})
                  .code,
              0);  // queued before the new item: sent first
    ASSERT_NO_FATAL_FAILURE(SaveReviewAtTen());
    {
        std::shared_ptr<mapi::StoreFile> store;
        ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
        mapi::SyncResult during;
        bool deleted = false;
        mapi::SyncReplica(
            *store, {account_.base + "/", account_.user, secret_},
            [&](const mapi::SyncProgress& progress) {  // Standup sent: the old item goes now
                if (progress.step != mapi::SyncProgress::Step::kSent || deleted) return;
                deleted = true;
                EXPECT_EQ(Store({"rm", old}).code, 0);
            },
            &during, nullptr, std::chrono::hours(1));
        ASSERT_EQ(during.hr, mapi::S_OK) << during.error;
        EXPECT_TRUE(deleted);
        EXPECT_EQ(during.pushed, 1u);
        EXPECT_EQ(during.heldBack, 1u);
        EXPECT_TRUE(during.notSent.empty());
    }
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_EQ(LineWith(seen, "|Review at ten|").rfind("review-7@example.com|", 0), 0u) << seen;
    EXPECT_EQ(Lines(seen), 2u) << seen;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
}

// A server that cannot be reached, or refuses the password, is reported with its URL and the
// reason; the pass stops, and the store keeps working from its replica.
TEST_F(ReplicaTest, UnreachableOrRefusingServerLeavesTheReplicaWorking) {
    PutEvent("standup.ics", "standup-5@example.com", "Standup");
    Add();
    Sync();
    std::string wrong = (root_.path() / "wrong.secret").string();
    WriteSecret(wrong, "not-the-password");
    struct Case {
        const char* what;
        std::string url, secret, says;
    } cases[] = {
        {"no server", "http://127.0.0.1:9/", secret_, "127.0.0.1:9"},
        {"refused", account_.base + "/", wrong, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mapi::CreateProfile(c.what), mapi::S_OK);
        ASSERT_EQ(mapi::AddProfileStore(
                      c.what, {cache_, kName, 3, "caldav", c.url, account_.user, c.secret}),
                  mapi::S_OK);
        ToolRun synced = Store({"sync", "--profile", c.what, kName});
        EXPECT_EQ(synced.code, 1);
        EXPECT_NE(synced.err.find(c.says), std::string::npos) << synced.err;
        EXPECT_NE(synced.err.find("keeps working from its replica"), std::string::npos);
        ToolRun items = Store({"items", "--profile", c.what, kCalendar});
        EXPECT_EQ(items.code, 0);
        EXPECT_NE(items.out.find("Standup"), std::string::npos);
        ToolRun status = Store({"sync", "--profile", c.what, kName, "--status"});
        EXPECT_NE(status.out.find("failed: "), std::string::npos) << status.out;
    }
}

// A pass killed with SIGKILL while pulling (a batch applied, the sync token not kept) or
// pushing (an item on the server, its ETag not recorded): the next pass loses nothing and
// makes nothing twice.
TEST_F(ReplicaTest, PassKilledHalfWayLosesAndDuplicatesNothing) {
    std::string events;
    for (int i = 0; i < 101; ++i)  // two batches
        events +=
            Event("seed-" + std::to_string(i) + "@example.com", "Seeded " + std::to_string(i));
    std::string etag;
    ASSERT_TRUE(client_->Put(calendar_, Calendar(events), {}, &etag).ok());
    Add();
    std::string fifo = (root_.path() / "hold").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto killAt = [&](const std::string& step) {
        testing_support::ChildProcess child(
            STORE_TOOL, {"sync", kName}, {"STORE_SYNC_HOLD=" + fifo, "STORE_SYNC_HOLD_AT=" + step});
        ASSERT_TRUE(child.running());
        int fd = ::open(fifo.c_str(), O_RDONLY);  // until the pass reaches the step
        char line[256] = {};
        ASSERT_GT(::read(fd, line, sizeof line - 1), 0);
        ::close(fd);
        EXPECT_EQ(std::string(line).rfind(step, 0), 0u) << line;
        child.Kill();
    };
    killAt("pulled");
    Sync();
    EXPECT_EQ(Lines(Items()), 101u);

    for (const char* subject : {"One", "Two", "Three"})
        ASSERT_EQ(Store({"put", kCalendar, "--subject", subject, "--start", "2026-12-18 10:00",
                         "--end", "2026-12-18 11:00"})
                      .code,
                  0);
    killAt("sent");
    Sync();
    EXPECT_EQ(Lines(ThirdClient({"list"})), 104u);
    EXPECT_EQ(Lines(Items()), 104u);
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);
}

// An event another client wrote with a date this store cannot name (before 1601).
std::string AncientEvent(const std::string& uid, const std::string& summary) {
    return Calendar("BEGIN:VEVENT\r\nUID:" + uid +
                    "\r\nDTSTAMP:20261214T080000Z\r\nDTSTART;VALUE=DATE:16000101\r\nSUMMARY:" +
                    summary + "\r\nEND:VEVENT\r\n");
}

// One item the pass cannot settle (here: its server copy changed into one this store cannot
// read, so the 412 merge has nothing to merge) holds up neither the items queued after it
// nor the pull: the local version goes over the unreadable one.
TEST_F(ReplicaTest, AnItemThatCannotBeMergedHoldsUpNothingElse) {
    PutEvent("standup.ics", "standup-7@example.com", "Standup");
    PutEvent("review.ics", "review-7@example.com", "Review");
    Add();
    Sync();
    ASSERT_EQ(Store({"set", ItemId("Standup"), "--location", "Room 9"}).code, 0);  // queued first
    ASSERT_EQ(Store({"set", ItemId("Review"), "--location", "Room 5"}).code, 0);
    Overwrite("standup.ics", AncientEvent("standup-7@example.com", "Standup"));
    PutEvent("planning.ics", "planning-7@example.com", "Planning");
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.err;
    std::string seen = ThirdClient({"list"});
    EXPECT_NE(LineWith(seen, "review-7@").find("|Review|"), std::string::npos) << seen;
    EXPECT_NE(LineWith(seen, "review-7@").find("|Room 5"), std::string::npos) << seen;
    EXPECT_NE(LineWith(seen, "standup-7@").find("|Room 9"), std::string::npos) << seen;
    EXPECT_NE(Items().find("Planning"), std::string::npos) << Items();
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);
}

// A server event this store cannot read is left out, not counted as pulled: every pass names
// it (the collection's sync token stays before it) until it changes into one it can read.
TEST_F(ReplicaTest, UnreadableServerEventIsNamedUntilItCanBeRead) {
    PutEvent("standup.ics", "standup-8@example.com", "Standup");
    Overwrite("ancient.ics", AncientEvent("ancient-8@example.com", "Ancient"));
    Add();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ToolRun synced = Store({"sync", kName});
        EXPECT_EQ(synced.code, 1) << synced.err;  // the pass did not take everything
        EXPECT_NE(synced.err.find("1 server event(s) left out"), std::string::npos) << synced.err;
        EXPECT_NE(synced.out.find(pass == 0 ? "1 pulled" : "0 pulled"), std::string::npos)
            << synced.out;
        EXPECT_NE(synced.out.find("left out: " + calendar_ + "ancient.ics"), std::string::npos)
            << synced.out;
        EXPECT_NE(Status().find(calendar_ + "ancient.ics"), std::string::npos) << Status();
    }
    Overwrite("ancient.ics", Calendar(Event("ancient-8@example.com", "Ancient (fixed)")));
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_NE(synced.out.find("1 pulled"), std::string::npos) << synced.out;
    EXPECT_EQ(synced.out.find("left out"), std::string::npos) << synced.out;
    EXPECT_NE(Items().find("Ancient (fixed)"), std::string::npos) << Items();
    EXPECT_EQ(Status().find("ancient.ics"), std::string::npos) << Status();
}

// A local edit made while a pull is between its batches, to an item the pull has not written
// yet, is not overwritten by the server's version: the next pass merges the two.
TEST_F(ReplicaTest, LocalEditDuringAPullIsMergedNotOverwritten) {
    auto seed = [](const std::string& suffix) {
        std::string events;
        for (int i = 0; i < 101; ++i)  // two batches
            events += Event("seed-" + std::to_string(i) + "@example.com",
                            "Seeded " + std::to_string(i) + suffix);
        return Calendar(events);
    };
    Overwrite("", seed(""));
    Add();
    Sync();
    Overwrite("", seed(" (server)"));

    std::shared_ptr<mapi::StoreFile> store;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
    std::vector<std::string> edited;
    mapi::SyncResult result;
    mapi::SyncReplica(
        *store, {account_.base + "/", account_.user, secret_},
        [&](const mapi::SyncProgress& progress) {
            if (progress.step != mapi::SyncProgress::Step::kPulled || progress.done != 100) return;
            std::istringstream lines(Items());  // desk edits what still shows the old subject
            for (std::string line; std::getline(lines, line);) {
                if (line.find("(server)") != std::string::npos) continue;
                std::string id = line.substr(0, line.find(' '));
                ASSERT_EQ(Store({"set", id, "--location", "Room L"}).code, 0);
                edited.push_back(line.substr(line.find("Seeded ")));
            }
        },
        &result);
    ASSERT_EQ(result.hr, mapi::S_OK) << result.error;
    ASSERT_EQ(edited.size(), 1u);
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_NE(LineWith(seen, "|" + edited[0] + " (server)|").find("|Room L"), std::string::npos)
        << seen;
    EXPECT_NE(Items().find(edited[0] + " (server)"), std::string::npos) << Items();
    EXPECT_NE(Status().find("queued: 0"), std::string::npos);
}

// Servers that answer sync-collection otherwise than the test server, through a stand-in in
// front of it: one that gives at most 40 items per answer (the rest follows from the token
// it gives, after a 507 for the collection) and one without sync-collection (501), listed
// by PROPFIND of the ETags instead. Either way the first pass pulls every event, and a later
// one sees an edit and a deletion made on the server and removes nothing else.
TEST_F(ReplicaTest, ServersThatCutOrLackSyncCollectionArePulledWhole) {
    std::string events;
    for (int i = 0; i < 101; ++i)
        events +=
            Event("seed-" + std::to_string(i) + "@example.com", "Seeded " + std::to_string(i));
    Overwrite("", Calendar(events));
    const std::vector<std::vector<std::string>> modes = {{"cut", "40"}, {"nosync"}};
    for (size_t m = 0; m < modes.size(); ++m) {
        const std::string& mode = modes[m][0];
        SCOPED_TRACE(mode);
        std::unique_ptr<testing_support::ChildProcess> standIn;
        std::string url;
        ASSERT_NO_FATAL_FAILURE(StartStandIn(modes[m], &standIn, &url));
        std::string profile = "Through " + mode;
        std::string calendar = "\\\\" + std::string(kName) + "\\Calendar";
        ASSERT_NO_FATAL_FAILURE(
            AddProfile(profile, url, (root_.path() / (mode + ".cache")).string()));
        auto items = [&] {
            ToolRun listed = Store({"items", "--profile", profile, calendar});
            EXPECT_EQ(listed.code, 0) << listed.err;
            return listed.out;
        };
        ToolRun synced = Store({"sync", "--profile", profile, kName});
        ASSERT_EQ(synced.code, 0) << synced.err;
        EXPECT_EQ(Lines(items()), 101u - m) << synced.out;  // less what the last case deleted

        ThirdClient({"edit", "seed-" + std::to_string(m) + "@example.com", "Edited " + mode});
        std::vector<dav::Resource> all;
        ASSERT_TRUE(client_->CalendarQuery(calendar_, "", "", &all).ok());
        std::string uid = "UID:seed-" + std::to_string(50 + m) + "@example.com";
        auto doomed = std::find_if(all.begin(), all.end(), [&](const dav::Resource& item) {
            return item.data.find(uid) != std::string::npos;
        });
        ASSERT_NE(doomed, all.end());
        ASSERT_TRUE(client_->Delete(doomed->href, doomed->etag).ok());
        synced = Store({"sync", "--profile", profile, kName});
        ASSERT_EQ(synced.code, 0) << synced.err;
        std::string after = items();
        EXPECT_NE(after.find("Edited " + mode), std::string::npos) << synced.out;
        EXPECT_EQ(after.find("Seeded " + std::to_string(50 + m) + "\n"), std::string::npos);
        EXPECT_EQ(Lines(after), 100u - m) << synced.out;
    }
}

// A calendar whose pull fails (the server refuses it to this account, fails on it, or it
// was deleted there) is named, and the calendars after it are pulled all the same.
TEST_F(ReplicaTest, ACalendarThatCannotBePulledHoldsUpNoOther) {
    const std::string work = "/" + account_.user + "/work/";
    ASSERT_TRUE(client_->MakeCalendar(work, "Work").ok());
    auto putWork = [&](const std::string& name, const std::string& summary) {
        dav::Condition create;
        create.mustBeNew = true;
        std::string etag;
        ASSERT_TRUE(
            client_
                ->Put(work + name, Calendar(Event(name + "@example.com", summary)), create, &etag)
                .ok());
    };
    PutEvent("standup.ics", "standup-9@example.com", "Standup");
    putWork("review.ics", "Review");
    const std::string workFolder = "\\\\" + std::string(kName) + "\\Work";
    struct Case {
        const char* what;
        std::vector<std::string> standIn;  // none: the calendar is deleted on the server
        const char* says;
    } cases[] = {
        {"refused", {"refuse", "REPORT", calendar_, "403"}, "403"},
        {"server error", {"refuse", "REPORT", calendar_, "500"}, "500"},
        {"deleted", {}, "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<testing_support::ChildProcess> standIn;
        std::string url = account_.base + "/";
        if (!c.standIn.empty()) {
            ASSERT_NO_FATAL_FAILURE(StartStandIn(c.standIn, &standIn, &url));
        }
        ASSERT_NO_FATAL_FAILURE(
            AddProfile(c.what, url, (root_.path() / (std::string(c.what) + ".cache")).string()));
        std::string expected = "Review";
        if (c.standIn.empty()) {  // pulled once, then the calendar goes and Work gains an item
            ASSERT_EQ(Store({"sync", "--profile", c.what, kName}).code, 0);
            ASSERT_TRUE(client_->Delete(calendar_, "").ok());
            ASSERT_NO_FATAL_FAILURE(putWork("planning.ics", "Planning"));
            expected = "Planning";
        }
        ToolRun synced = Store({"sync", "--profile", c.what, kName});
        EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
        EXPECT_NE(synced.err.find("1 calendar(s) not pulled"), std::string::npos) << synced.err;
        std::string named = LineWith(synced.out, "not pulled: Calendar: ");
        EXPECT_NE(named.find(c.says), std::string::npos) << synced.out;
        EXPECT_NE(named.find(calendar_), std::string::npos) << synced.out;
        ToolRun items = Store({"items", "--profile", c.what, workFolder});
        EXPECT_NE(items.out.find(expected), std::string::npos) << items.out << items.err;
        ToolRun status = Store({"sync", "--profile", c.what, kName, "--status"});
        EXPECT_NE(status.out.find("not pulled: Calendar: "), std::string::npos) << status.out;
    }
}

// An item the server answers 412 at every attempt (a stand-in in front of it) stays queued
// and is named, and the pass says it did not send everything; the items after it are sent.
TEST_F(ReplicaTest, AnItemRefusedAtEveryAttemptIsNamedAndStaysQueued) {
    PutEvent("standup.ics", "standup-10@example.com", "Standup");
    PutEvent("review.ics", "review-10@example.com", "Review");
    std::unique_ptr<testing_support::ChildProcess> standIn;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(StartStandIn({"refuse", "PUT", "standup.ics", "412"}, &standIn, &url));
    ASSERT_EQ(
        mapi::AddProfileStore("Outlook", {cache_, kName, 3, "caldav", url, account_.user, secret_}),
        mapi::S_OK);
    Sync();
    ASSERT_EQ(Store({"set", ItemId("Standup"), "--location", "Room 9"}).code, 0);
    ASSERT_EQ(Store({"set", ItemId("Review"), "--location", "Room 5"}).code, 0);
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
    std::string named = LineWith(synced.out, "not sent: ");
    EXPECT_NE(named.find(calendar_ + "standup.ics"), std::string::npos) << synced.out;
    EXPECT_NE(named.find("3 attempts"), std::string::npos) << synced.out;
    EXPECT_NE(synced.err.find("1 item(s) not sent"), std::string::npos) << synced.err;
    EXPECT_NE(LineWith(ThirdClient({"list"}), "review-10@").find("|Room 5"), std::string::npos);
    std::string status = Status();
    EXPECT_NE(status.find("queued: 1"), std::string::npos) << status;
    EXPECT_NE(status.find("not sent: "), std::string::npos) << status;
}

// A 403 on one item or on one calendar made here concerns that item or calendar alone: it is
// named as not sent, stays queued, and the pass goes on to pull what the server has. So does
// a 405 to MKCALENDAR where nothing is (as Radicale answers an account that may not write).
TEST_F(ReplicaTest, ARefusalOfOneItemOrCalendarHoldsUpNotThePull) {
    PutEvent("standup.ics", "standup-14@example.com", "Standup");
    struct Case {
        const char* what;
        std::vector<std::string> standIn;
        std::vector<std::string> change;  // the store tool's words, after --profile
        const char* says;
    } cases[] = {
        {"an item",
         {"refuse", "PUT", "standup.ics", "403"},
         {"set", "", "--location", "Room 9"},
         "403"},
        {"a calendar",
         {"refuse", "MKCALENDAR", "/" + account_.user + "/", "403"},
         {"mkfolder", std::string(kCalendar) + "\\Team"},
         "403"},
        {"a calendar where nothing is",
         {"refuse", "MKCALENDAR", "/" + account_.user + "/", "405"},
         {"mkfolder", std::string(kCalendar) + "\\Team"},
         "405"},
    };
    int round = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<testing_support::ChildProcess> standIn;
        std::string url;
        ASSERT_NO_FATAL_FAILURE(StartStandIn(c.standIn, &standIn, &url));
        ASSERT_NO_FATAL_FAILURE(
            AddProfile(c.what, url, (root_.path() / (std::string(c.what) + ".cache")).string()));
        auto store = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, {"--profile", c.what});
            return Store(args);
        };
        ASSERT_EQ(store({"sync", kName}).code, 0);
        if (c.change[0] == "set") {
            std::string items = store({"items", kCalendar}).out;
            c.change[1] =
                LineWith(items, "Standup").substr(0, LineWith(items, "Standup").find(' '));
        }
        ASSERT_EQ(store(c.change).code, 0);
        std::string review = "review-14-" + std::to_string(++round) + "@example.com";
        PutEvent(review + ".ics", review, "Review " + std::to_string(round));
        ToolRun synced = store({"sync", kName});
        EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
        EXPECT_NE(LineWith(synced.out, "not sent: ").find(c.says), std::string::npos)
            << synced.out << synced.err;
        EXPECT_EQ(synced.err.find("sync stopped"), std::string::npos) << synced.err;
        EXPECT_NE(store({"items", kCalendar}).out.find("Review " + std::to_string(round)),
                  std::string::npos)
            << synced.out << synced.err;
        EXPECT_NE(store({"sync", kName, "--status"}).out.find("queued: 1"), std::string::npos);
    }
}

// A changed occurrence of a series keeps its own busy status, label and reminder both ways:
// a phone's override (free, a colour, no alarm where the series has one) becomes the
// exception's own values, and they go out again on the override when the series is sent.
TEST_F(ReplicaTest, AnOccurrencesBusyStatusLabelAndReminderTravelBothWays) {
    const std::string series =
        "BEGIN:VEVENT\r\nUID:weekly-11@example.com\r\nDTSTAMP:20261214T080000Z\r\n"
        "DTSTART:20261214T090000Z\r\nDTEND:20261214T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
        "SUMMARY:Weekly\r\nTRANSP:OPAQUE\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
        "DESCRIPTION:Weekly\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:weekly-11@example.com\r\nDTSTAMP:20261214T080000Z\r\n"
        "RECURRENCE-ID:20261221T090000Z\r\nDTSTART:20261221T110000Z\r\n"
        "DTEND:20261221T120000Z\r\nSUMMARY:Weekly\r\nTRANSP:TRANSPARENT\r\nCOLOR:plum\r\n"
        "END:VEVENT\r\n";
    Overwrite("weekly.ics", Calendar(series));
    Add();
    Sync();
    {
        std::shared_ptr<mapi::StoreFile> store;
        ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
        mapi::ULONG id = 0;
        ASSERT_EQ(store->IdFromName(
                      {mapi::PSETID_Appointment, mapi::MNID_ID, mapi::PidLidAppointmentRecur, {}},
                      false, &id),
                  mapi::S_OK);
        std::vector<std::pair<mapi::StoreFile::Key, std::vector<mapi::Property>>> messages;
        store->FolderMessages(store->DefaultFolderKey(mapi::DefaultFolder::kCalendar), &messages);
        ASSERT_EQ(messages.size(), 1u);
        std::vector<mapi::Property> props;
        ASSERT_EQ(store->MessageProperties(messages[0].first, &props), mapi::S_OK);
        const mapi::Property* value =
            mapi::FindProperty(props, mapi::PROP_TAG(mapi::PT_BINARY, id));
        ASSERT_NE(value, nullptr);
        mapi::recur::AppointmentRecurrence read;
        ASSERT_TRUE(mapi::recur::Parse(std::get<mapi::Binary>(value->value), &read));
        ASSERT_EQ(read.exceptions.size(), 1u);
        const mapi::recur::Exception& e = read.exceptions[0];
        namespace flag = mapi::recur::override_flag;
        EXPECT_EQ(e.overrideFlags & (flag::kBusyStatus | flag::kAppointmentColor | flag::kReminder),
                  flag::kBusyStatus | flag::kAppointmentColor | flag::kReminder);
        EXPECT_EQ(e.busyStatus, 0u);
        EXPECT_EQ(e.appointmentColor, 8u);  // plum
        EXPECT_EQ(e.reminderSet, 0u);
    }
    ASSERT_EQ(Store({"set", ItemId("Weekly"), "--location", "Room 3"}).code, 0);
    Sync();
    std::vector<dav::Resource> found;
    ASSERT_TRUE(client_->Multiget(calendar_, {calendar_ + "weekly.ics"}, &found).ok());
    ASSERT_EQ(found.size(), 1u);
    std::string text = std::regex_replace(found[0].data, std::regex("\r\n "), "");
    EXPECT_NE(text.find("LOCATION:Room 3"), std::string::npos) << text;
    const size_t from = text.find("RECURRENCE-ID");
    ASSERT_NE(from, std::string::npos) << text;
    const std::string occurrence = text.substr(from, text.find("END:VEVENT", from) - from);
    EXPECT_NE(occurrence.find("TRANSP:TRANSPARENT"), std::string::npos) << text;
    EXPECT_NE(occurrence.find("X-MICROSOFT-CDO-BUSYSTATUS:FREE"), std::string::npos) << text;
    EXPECT_NE(occurrence.find("COLOR:plum"), std::string::npos) << text;
    EXPECT_NE(occurrence.find("X-PLENARA-LABEL:8"), std::string::npos) << text;
    EXPECT_EQ(occurrence.find("BEGIN:VALARM"), std::string::npos) << text;
    EXPECT_NE(text.find("TRIGGER:-PT10M"), std::string::npos) << text;  // the series' own
}

// Calendar folders made, renamed and deleted here are made (MKCALENDAR, with the items made
// in them meanwhile), renamed (PROPPATCH) and deleted (DELETE) on the server; one made below
// the Calendar keeps its place here. A calendar the server changed since the last pull is not
// deleted there: it comes back as a folder.
TEST_F(ReplicaTest, CalendarFoldersMadeRenamedAndDeletedHereReachTheServer) {
    Add();
    Sync();
    const std::string team = std::string(kCalendar) + "\\Team";
    ASSERT_EQ(Store({"mkfolder", team}).code, 0);
    ASSERT_EQ(Store({"put", team, "--subject", "Team lunch", "--start", "2026-12-17 12:00", "--end",
                     "2026-12-17 13:00"})
                  .code,
              0);
    EXPECT_NE(Status().find("make calendar"), std::string::npos) << Status();
    // The server's calendars by display name, with their items' subjects.
    auto calendars = [&] {
        std::vector<dav::Collection> collections;
        EXPECT_TRUE(client_->ListCollections("/" + account_.user + "/", &collections, false).ok());
        std::map<std::string, std::pair<std::string, std::string>> named;
        for (const dav::Collection& c : collections) {
            std::vector<dav::Resource> items;
            EXPECT_TRUE(client_->CalendarQuery(c.href, "", "", &items).ok());
            std::string subjects;
            for (const dav::Resource& item : items)
                subjects += LineWith(item.data, "SUMMARY:");
            named[c.displayName] = {c.href, subjects};
        }
        return named;
    };
    Sync();
    auto seen = calendars();
    ASSERT_EQ(seen.count("Team"), 1u);
    EXPECT_NE(seen["Team"].second.find("Team lunch"), std::string::npos);
    const std::string href = seen["Team"].first;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
    EXPECT_NE(Store({"items", team}).out.find("Team lunch"), std::string::npos);

    ASSERT_EQ(Store({"rnfolder", team, "Team (renamed)"}).code, 0);
    Sync();
    seen = calendars();
    ASSERT_EQ(seen.count("Team (renamed)"), 1u);
    EXPECT_EQ(seen["Team (renamed)"].first, href);

    // Deleted with a calendar below it, which has no journal line of its own.
    ASSERT_EQ(Store({"mkfolder", std::string(kCalendar) + "\\Team (renamed)\\Sub"}).code, 0);
    Sync();
    ASSERT_EQ(calendars().count("Sub"), 1u);
    ASSERT_EQ(Store({"rmfolder", std::string(kCalendar) + "\\Team (renamed)"}).code, 0);
    Sync();
    EXPECT_EQ(calendars().count("Team (renamed)"), 0u);
    EXPECT_EQ(calendars().count("Sub"), 0u);
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();

    // Changed there since the last pull: the server's calendar wins.
    const std::string board = std::string(kCalendar) + "\\Board";
    ASSERT_EQ(Store({"mkfolder", board}).code, 0);
    Sync();
    const std::string boardHref = calendars()["Board"].first;
    ASSERT_FALSE(boardHref.empty());
    dav::Condition create;
    create.mustBeNew = true;
    std::string etag;
    ASSERT_TRUE(client_
                    ->Put(boardHref + "agenda.ics",
                          Calendar(Event("agenda-12@example.com", "Agenda")), create, &etag)
                    .ok());
    ASSERT_EQ(Store({"rmfolder", board}).code, 0);
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_NE(synced.out.find("not deleted there"), std::string::npos) << synced.out;
    EXPECT_EQ(calendars().count("Board"), 1u);
    Sync();
    ToolRun items = Store({"items", "\\\\" + std::string(kName) + "\\Board"});
    EXPECT_NE(items.out.find("Agenda"), std::string::npos) << items.out << items.err;
}

// A calendar of the server whose folder is deleted here before a pull took it whole (here:
// it holds an event this store cannot read, so its sync token stays empty) is not deleted
// there: what the replica never had would go with it. It comes back as a folder. One
// without a token whose every item the replica has (a server without sync-collection gives
// none) is deleted there; a folder made and deleted here before any pass reached the server
// leaves nothing queued.
TEST_F(ReplicaTest, ACalendarNeverPulledWholeIsNotDeletedThere) {
    const std::string team = "/" + account_.user + "/team/";
    ASSERT_TRUE(client_->MakeCalendar(team, "Team").ok());
    std::string etag;
    ASSERT_TRUE(client_
                    ->Put(team + "lunch.ics", Calendar(Event("lunch-13@example.com", "Team lunch")),
                          {}, &etag)
                    .ok());
    {
        std::unique_ptr<testing_support::ChildProcess> standIn;
        std::string url;
        ASSERT_NO_FATAL_FAILURE(StartStandIn({"nosync"}, &standIn, &url));
        ASSERT_NO_FATAL_FAILURE(
            AddProfile("nosync", url, (root_.path() / "nosync.cache").string()));
        ASSERT_EQ(Store({"sync", "--profile", "nosync", kName}).code, 0);
        const std::string teamFolder = "\\\\" + std::string(kName) + "\\Team";
        ASSERT_NE(Store({"items", "--profile", "nosync", teamFolder}).out.find("Team lunch"),
                  std::string::npos);
        ASSERT_EQ(Store({"rmfolder", "--profile", "nosync", teamFolder}).code, 0);
        ToolRun synced = Store({"sync", "--profile", "nosync", kName});
        EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
        dav::Collection gone;
        EXPECT_EQ(client_->CollectionInfo(team, &gone).hr, dav::DAV_E_NOT_FOUND) << synced.out;
    }

    const std::string work = "/" + account_.user + "/work/";
    ASSERT_TRUE(client_->MakeCalendar(work, "Work").ok());
    ASSERT_TRUE(client_
                    ->Put(work + "ancient.ics", AncientEvent("ancient-13@example.com", "Ancient"),
                          {}, &etag)
                    .ok());
    ASSERT_TRUE(client_
                    ->Put(work + "review.ics", Calendar(Event("review-13@example.com", "Review")),
                          {}, &etag)
                    .ok());
    Add();
    ToolRun first = Store({"sync", kName});
    ASSERT_EQ(first.code, 1) << first.out << first.err;  // the ancient event is left out
    const std::string workFolder = "\\\\" + std::string(kName) + "\\Work";
    ASSERT_NE(Store({"items", workFolder}).out.find("Review"), std::string::npos);
    ASSERT_EQ(Store({"rmfolder", workFolder}).code, 0);
    ToolRun second = Store({"sync", kName});
    EXPECT_NE(second.out.find("not deleted there"), std::string::npos) << second.out;
    std::vector<dav::Resource> items;
    dav::Result listed = client_->CalendarQuery(work, "", "", &items);
    EXPECT_TRUE(listed.ok()) << listed.reason << "\n" << second.out << second.err;
    EXPECT_EQ(items.size(), 2u) << second.out << second.err;
    Store({"sync", kName});
    EXPECT_NE(Store({"items", workFolder}).out.find("Review"), std::string::npos);

    const std::string brief = std::string(kCalendar) + "\\Brief";
    ASSERT_EQ(Store({"mkfolder", brief}).code, 0);
    ASSERT_EQ(Store({"rmfolder", brief}).code, 0);
    Store({"sync", kName});
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
}

// A calendar made here whose MKCALENDAR reached the server in a pass killed before it
// recorded the send (the server answers the next MKCALENDAR with 409) is named and pulled
// from then on, as one made there in the same pass. So is a server calendar renamed here
// before a pull took it whole (its sync token empty, as the push takes one made here).
TEST_F(ReplicaTest, ACalendarMadeThereBeforeAKillIsSettledNextPass) {
    Add();
    Sync();
    const std::string team = std::string(kCalendar) + "\\Team";
    ASSERT_EQ(Store({"mkfolder", team}).code, 0);
    std::string line = LineWith(Status(), "make calendar");
    ASSERT_FALSE(line.empty()) << Status();
    std::string href = line.substr(line.rfind(' ') + 1);
    while (!href.empty() && (href.back() == '\n' || href.back() == '\r'))
        href.pop_back();
    ASSERT_TRUE(client_->MakeCalendar(href, "Team").ok()) << href;  // the killed pass's send
    dav::Condition create;
    create.mustBeNew = true;
    std::string etag;
    ASSERT_TRUE(client_
                    ->Put(href + "lunch.ics", Calendar(Event("lunch-15@example.com", "Team lunch")),
                          create, &etag)
                    .ok());
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
    EXPECT_NE(Store({"items", team}).out.find("Team lunch"), std::string::npos) << synced.out;

    const std::string work = "/" + account_.user + "/work/";
    ASSERT_TRUE(client_->MakeCalendar(work, "Work").ok());
    ASSERT_TRUE(client_
                    ->Put(work + "ancient.ics", AncientEvent("ancient-15@example.com", "Ancient"),
                          {}, &etag)
                    .ok());
    ASSERT_EQ(Store({"sync", kName}).code, 1);  // the ancient event is left out
    ASSERT_EQ(Store({"rnfolder", "\\\\" + std::string(kName) + "\\Work", "Projects"}).code, 0);
    synced = Store({"sync", kName});
    EXPECT_EQ(LineWith(synced.out, "not sent: "), "") << synced.out;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
    dav::Collection renamed;
    ASSERT_TRUE(client_->CollectionInfo(work, &renamed).ok());
    EXPECT_EQ(renamed.displayName, "Projects");
}

// An item moved into a calendar folder whose calendar the server refused to make stays in its
// old calendar there (named as waiting), instead of being deleted there with nowhere to go.
TEST_F(ReplicaTest, AnItemMovedIntoACalendarNotMadeThereStaysOnTheServer) {
    PutEvent("standup.ics", "standup-15@example.com", "Standup");
    std::unique_ptr<testing_support::ChildProcess> standIn;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(
        StartStandIn({"refuse", "MKCALENDAR", "/" + account_.user + "/", "403"}, &standIn, &url));
    ASSERT_NO_FATAL_FAILURE(AddProfile("refusing", url, (root_.path() / "r.cache").string()));
    auto store = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--profile", "refusing"});
        return Store(args);
    };
    ASSERT_EQ(store({"sync", kName}).code, 0);
    ASSERT_EQ(store({"mkfolder", std::string(kCalendar) + "\\Team"}).code, 0);
    std::string line = LineWith(store({"items", kCalendar}).out, "Standup");
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(store({"mv", line.substr(0, line.find(' ')), std::string(kCalendar) + "\\Team"}).code,
              0);
    ToolRun synced = store({"sync", kName});
    EXPECT_NE(synced.out.find("waits for it"), std::string::npos) << synced.out << synced.err;
    std::vector<dav::Resource> there;
    ASSERT_TRUE(client_->ListItems(calendar_, &there).ok());
    EXPECT_EQ(there.size(), 1u) << synced.out << synced.err;
}

// An item moved into another calendar of the server is put there before its old copy is
// deleted: a calendar that refuses the PUT (shared read-only: 403) leaves the old copy on
// the server, and the item is named and stays queued. One that takes it gets the item under
// its UID (the server holds the UID in both calendars for a moment) and the old copy goes.
TEST_F(ReplicaTest, AnItemMovedBetweenCalendarsLeavesItsOldCopyUntilTheNewIsTaken) {
    PutEvent("standup.ics", "standup-16@example.com", "Standup");
    const std::string team = "/" + account_.user + "/team/";
    ASSERT_TRUE(client_->MakeCalendar(team, "Team").ok());
    const std::string teamFolder = "\\\\" + std::string(kName) + "\\Team";
    std::unique_ptr<testing_support::ChildProcess> standIn;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(StartStandIn({"refuse", "PUT", team, "403"}, &standIn, &url));
    ASSERT_NO_FATAL_FAILURE(AddProfile("refusing", url, (root_.path() / "r.cache").string()));
    auto uids = [&](const std::string& calendar) {
        std::vector<dav::Resource> items;
        EXPECT_TRUE(client_->CalendarQuery(calendar, "", "", &items).ok());
        std::string seen;
        for (const dav::Resource& item : items)
            seen += LineWith(item.data, "UID:");
        return seen;
    };
    Add();
    for (const std::string profile : {"refusing", "Outlook"}) {
        SCOPED_TRACE(profile);
        auto store = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, {"--profile", profile});
            return Store(args);
        };
        ASSERT_EQ(store({"sync", kName}).code, 0);
        std::string line = LineWith(store({"items", kCalendar}).out, "Standup");
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(store({"mv", line.substr(0, line.find(' ')), teamFolder}).code, 0);
        ToolRun synced = store({"sync", kName});
        const bool refused = profile == "refusing";
        EXPECT_EQ(synced.code, refused ? 1 : 0) << synced.out << synced.err;
        if (refused) {
            std::string said = LineWith(synced.out, "not sent: ");
            EXPECT_NE(said.find("standup.ics stays where it is there"), std::string::npos)
                << synced.out;
            EXPECT_NE(said.find("403"), std::string::npos) << synced.out;
            synced = store({"sync", kName});  // and again: the old copy stays
            EXPECT_NE(store({"sync", kName, "--status"}).out.find("queued: 1"), std::string::npos);
        } else {
            EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
        }
        EXPECT_EQ(uids(calendar_).find("standup-16@example.com") != std::string::npos, refused)
            << synced.out << synced.err;
        EXPECT_EQ(uids(team).find("standup-16@example.com") != std::string::npos, !refused)
            << synced.out << synced.err;
        EXPECT_NE(store({"items", teamFolder}).out.find("Standup"), std::string::npos);
    }
    Sync();  // the moved item stays one item, in its new calendar
    EXPECT_EQ(Lines(Store({"items", teamFolder}).out), 1u);
    EXPECT_EQ(Items().find("Standup"), std::string::npos) << Items();
}

// A move half done (the new copy taken, the DELETE of the old one refused) whose new calendar
// is then deleted here, or moved into Deleted Items: the old copy still goes, and nothing of
// the event is left on the server or comes back here.
TEST_F(ReplicaTest, AHalfDoneMoveIntoACalendarDeletedSinceLeavesNoOldCopy) {
    const std::string bin = "\\\\" + std::string(kName) + "\\Deleted Items";
    auto uids = [&](const std::string& calendar) {
        std::vector<dav::Resource> items;
        EXPECT_TRUE(client_->CalendarQuery(calendar, "", "", &items).ok());
        std::string seen;
        for (const dav::Resource& item : items)
            seen += LineWith(item.data, "UID:");
        return seen;
    };
    std::unique_ptr<testing_support::ChildProcess> standIn;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(StartStandIn({"refuse", "DELETE", "standup", "500"}, &standIn, &url));
    ASSERT_NO_FATAL_FAILURE(AddProfile("refusing", url, (root_.path() / "r.cache").string()));
    ASSERT_NO_FATAL_FAILURE(
        AddProfile("direct", account_.base + "/", (root_.path() / "r.cache").string()));
    auto store = [&](const char* profile, std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--profile", profile});
        return Store(args);
    };
    const char* const ends[] = {"rmfolder", "mvfolder"};
    for (int i = 0; i < 2; ++i) {
        const std::string end = ends[i];
        SCOPED_TRACE(end);
        const std::string uid = "standup-" + std::to_string(16 + i) + "@example.com";
        const std::string file = "standup" + std::to_string(i) + ".ics";
        PutEvent(file, uid, "Standup");
        const std::string team = "/" + account_.user + "/team" + std::to_string(i) + "/";
        const std::string teamName = "Team" + std::to_string(i);
        ASSERT_TRUE(client_->MakeCalendar(team, teamName).ok());
        const std::string teamFolder = "\\\\" + std::string(kName) + "\\" + teamName;
        ASSERT_EQ(store("refusing", {"sync", kName}).code, 0);
        std::string line = LineWith(store("refusing", {"items", kCalendar}).out, "Standup");
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(store("refusing", {"mv", line.substr(0, line.find(' ')), teamFolder}).code, 0);
        store("refusing", {"sync", kName});  // the new copy taken, the old one's DELETE: 500
        ASSERT_NE(uids(team).find(uid), std::string::npos);
        ASSERT_NE(uids(calendar_).find(uid), std::string::npos);
        if (end == "rmfolder")
            ASSERT_EQ(store("direct", {"rmfolder", teamFolder}).code, 0);
        else
            ASSERT_EQ(store("direct", {"mvfolder", teamFolder, bin}).code, 0);
        ToolRun synced = store("direct", {"sync", kName});
        EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
        store("direct", {"sync", kName});
        EXPECT_EQ(uids(calendar_).find(uid), std::string::npos) << synced.out;
        EXPECT_EQ(store("direct", {"items", kCalendar}).out.find("Standup"), std::string::npos);
        EXPECT_NE(store("direct", {"sync", kName, "--status"}).out.find("queued: 0"),
                  std::string::npos);
    }
}

// While the DELETE of a moved item's old copy keeps failing, a pull that lists the old calendar
// whole (a server without sync-collection) takes that copy for no new item.
TEST_F(ReplicaTest, AnOldCopyStillToGoIsNotPulledAsANewItem) {
    PutEvent("standup.ics", "standup-16@example.com", "Standup");
    const std::string team = "/" + account_.user + "/team/";
    ASSERT_TRUE(client_->MakeCalendar(team, "Team").ok());
    const std::string teamFolder = "\\\\" + std::string(kName) + "\\Team";
    std::unique_ptr<testing_support::ChildProcess> standIn;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(
        StartStandIn({"refuse", "DELETE", "standup.ics", "500", "nosync"}, &standIn, &url));
    ASSERT_NO_FATAL_FAILURE(AddProfile("refusing", url, (root_.path() / "r.cache").string()));
    auto store = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--profile", "refusing"});
        return Store(args);
    };
    ASSERT_EQ(store({"sync", kName}).code, 0);
    std::string line = LineWith(store({"items", kCalendar}).out, "Standup");
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(store({"mv", line.substr(0, line.find(' ')), teamFolder}).code, 0);
    for (int pass = 0; pass < 2; ++pass) {
        ToolRun synced = store({"sync", kName});  // the old copy's DELETE: 500
        EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
        EXPECT_EQ(store({"items", kCalendar}).out.find("Standup"), std::string::npos) << synced.out;
        EXPECT_EQ(Lines(store({"items", teamFolder}).out), 1u);
    }
}

// A move given up before its new copy was recorded as taken (the item moved back) keeps its
// record until the DELETE of the new name is answered 2xx or 404: a copy a killed pass sent
// there could stay otherwise, and come back as a second item.
TEST_F(ReplicaTest, AMoveGivenUpIsKeptUntilItsNewNameIsGoneThere) {
    PutEvent("standup.ics", "standup-16@example.com", "Standup");
    const std::string team = "/" + account_.user + "/team/";
    ASSERT_TRUE(client_->MakeCalendar(team, "Team").ok());
    const std::string teamFolder = "\\\\" + std::string(kName) + "\\Team";
    std::unique_ptr<testing_support::ChildProcess> standIn;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(
        StartStandIn({"refuse", "PUT", team, "500", "DELETE", team, "500"}, &standIn, &url));
    ASSERT_NO_FATAL_FAILURE(AddProfile("refusing", url, (root_.path() / "r.cache").string()));
    ASSERT_NO_FATAL_FAILURE(
        AddProfile("direct", account_.base + "/", (root_.path() / "r.cache").string()));
    auto store = [&](const char* profile, std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--profile", profile});
        return Store(args);
    };
    ASSERT_EQ(store("refusing", {"sync", kName}).code, 0);
    std::string line = LineWith(store("refusing", {"items", kCalendar}).out, "Standup");
    ASSERT_FALSE(line.empty());
    const std::string entry = line.substr(0, line.find(' '));
    ASSERT_EQ(store("refusing", {"mv", entry, teamFolder}).code, 0);
    EXPECT_EQ(store("refusing", {"sync", kName}).code, 1);  // the PUT there: 500
    line = LineWith(store("refusing", {"items", teamFolder}).out, "Standup");
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(store("refusing", {"mv", line.substr(0, line.find(' ')), kCalendar}).code, 0);
    ToolRun synced = store("refusing", {"sync", kName});  // the DELETE of the new name: 500
    EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
    EXPECT_NE(store("refusing", {"sync", kName, "--status"}).out.find("queued: 1"),
              std::string::npos);
    synced = store("direct", {"sync", kName});  // 404 there now: the move is over
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_NE(store("direct", {"sync", kName, "--status"}).out.find("queued: 0"),
              std::string::npos);
    std::vector<dav::Resource> items;
    ASSERT_TRUE(client_->CalendarQuery(team, "", "", &items).ok());
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(Lines(store("direct", {"items", kCalendar}).out), 1u);
}

// A calendar folder moved into Deleted Items is deleted on the server, as one deleted outright,
// with a calendar below it; one changed on the server since the last pull is not (the server's
// calendar comes back as a folder).
TEST_F(ReplicaTest, ACalendarMovedIntoDeletedItemsIsDeletedThere) {
    Add();
    Sync();
    const std::string bin = "\\\\" + std::string(kName) + "\\Deleted Items";
    const std::string team = std::string(kCalendar) + "\\Team";
    ASSERT_EQ(Store({"mkfolder", team}).code, 0);
    ASSERT_EQ(Store({"mkfolder", team + "\\Sub"}).code, 0);
    ASSERT_EQ(Store({"put", team, "--subject", "Team lunch", "--start", "2026-12-17 12:00", "--end",
                     "2026-12-17 13:00"})
                  .code,
              0);
    Sync();
    ASSERT_EQ(CalendarHrefs().count("Team"), 1u);
    ASSERT_EQ(CalendarHrefs().count("Sub"), 1u);
    ASSERT_EQ(Store({"mvfolder", team, bin}).code, 0);
    EXPECT_NE(Status().find("queued: 1"), std::string::npos) << Status();
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_EQ(CalendarHrefs().count("Team"), 0u) << synced.out;
    EXPECT_EQ(CalendarHrefs().count("Sub"), 0u) << synced.out;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
    EXPECT_NE(Store({"items", bin + "\\Team"}).out.find("Team lunch"), std::string::npos);

    // Changed there since the last pull: the server's calendar wins.
    const std::string board = std::string(kCalendar) + "\\Board";
    ASSERT_EQ(Store({"mkfolder", board}).code, 0);
    Sync();
    const std::string boardHref = CalendarHrefs()["Board"];
    ASSERT_FALSE(boardHref.empty());
    std::string etag;
    ASSERT_TRUE(client_
                    ->Put(boardHref + "agenda.ics",
                          Calendar(Event("agenda-17@example.com", "Agenda")), {}, &etag)
                    .ok());
    ASSERT_EQ(Store({"mvfolder", board, bin}).code, 0);
    synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_NE(synced.out.find("not deleted there"), std::string::npos) << synced.out;
    EXPECT_EQ(CalendarHrefs().count("Board"), 1u);
    Sync();
    ToolRun items = Store({"items", "\\\\" + std::string(kName) + "\\Board"});
    EXPECT_NE(items.out.find("Agenda"), std::string::npos) << items.out << items.err;
}

// A calendar deleted on the server because its folder went into Deleted Items is a calendar
// again once the folder comes back out: made there anew, with the items it kept, one added
// since and the calendar below it.
TEST_F(ReplicaTest, ACalendarRestoredFromDeletedItemsIsOnTheServerAgain) {
    Add();
    Sync();
    const std::string bin = "\\\\" + std::string(kName) + "\\Deleted Items";
    const std::string team = std::string(kCalendar) + "\\Team";
    ASSERT_EQ(Store({"mkfolder", team}).code, 0);
    ASSERT_EQ(Store({"mkfolder", team + "\\Sub"}).code, 0);
    ASSERT_EQ(Store({"put", team, "--subject", "Team lunch", "--start", "2026-12-17 12:00", "--end",
                     "2026-12-17 13:00"})
                  .code,
              0);
    Sync();
    const std::string oldHref = CalendarHrefs()["Team"];
    ASSERT_FALSE(oldHref.empty());
    ASSERT_EQ(Store({"mvfolder", team, bin}).code, 0);
    Sync();
    ASSERT_EQ(CalendarHrefs().count("Team"), 0u);
    ASSERT_EQ(Store({"mvfolder", bin + "\\Team", kCalendar}).code, 0);
    ASSERT_EQ(Store({"put", team, "--subject", "Team dinner", "--start", "2026-12-18 19:00",
                     "--end", "2026-12-18 20:00"})
                  .code,
              0);
    ToolRun synced = Store({"sync", kName});
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
    std::map<std::string, std::string> now = CalendarHrefs();
    ASSERT_EQ(now.count("Team"), 1u) << synced.out;
    EXPECT_EQ(now.count("Sub"), 1u) << synced.out;
    EXPECT_NE(now["Team"], oldHref);
    std::vector<dav::Resource> items;
    ASSERT_TRUE(client_->CalendarQuery(now["Team"], "", "", &items).ok());
    std::string subjects;
    for (const dav::Resource& item : items)
        subjects += LineWith(item.data, "SUMMARY:");
    EXPECT_EQ(items.size(), 2u) << subjects;
    EXPECT_NE(subjects.find("Team lunch"), std::string::npos) << subjects;
    EXPECT_NE(subjects.find("Team dinner"), std::string::npos) << subjects;
    Sync();  // and the pull after it changes nothing here
    EXPECT_EQ(Lines(Store({"items", team}).out), 2u);
}

// An event whose UID is an Outlook id in lower-case hex (as some programs write it) keeps that
// spelling on the server when an item saved in its place (a copy written back) or the item
// moved into another calendar goes out: its global object id holds the id, not the text.
TEST_F(ReplicaTest, AUidInLowerCaseHexKeepsItsSpelling) {
    const std::string uid =
        "040000008200e00074c5b7101a82e00800000000d0b5d3b1c35adb010000000000000000100000"
        "00a1e8f3c5b2d94a4e9f1b0c2d3e4f5a6b";
    const std::string team = "/" + account_.user + "/team/";
    ASSERT_TRUE(client_->MakeCalendar(team, "Team").ok());
    PutEvent("review.ics", uid, "Review");
    Add();
    Sync();
    const std::string old = ItemId("Review");
    ASSERT_FALSE(old.empty()) << Items();
    // written back: a new item with the old one's identity, the old one deleted
    ASSERT_EQ(Store({"put", kCalendar, "--subject", "Review at ten", "--start", "2026-12-15 10:00",
                     "--end", "2026-12-15 11:00"})
                  .code,
              0);
    mapi::Binary goid;
    ASSERT_NO_FATAL_FAILURE(GlobalObjectIdOf(u"Review", {}, &goid));
    ASSERT_NO_FATAL_FAILURE(GlobalObjectIdOf(u"Review at ten", goid));
    ASSERT_EQ(Store({"rm", old}).code, 0);
    Sync();
    EXPECT_EQ(ThirdClient({"list"}).substr(0, uid.size() + 14), uid + "|Review at ten");
    // moved into another calendar
    ASSERT_EQ(Store({"mv", ItemId("Review at ten"), "\\\\" + std::string(kName) + "\\Team"}).code,
              0);
    Sync();
    std::string seen = ThirdClient({"list"});
    EXPECT_EQ(seen.substr(0, uid.size() + 14), uid + "|Review at ten");
    EXPECT_EQ(Lines(seen), 1u) << seen;
    EXPECT_NE(Status().find("queued: 0"), std::string::npos) << Status();
}

}  // namespace

// The merge claim of a calendar: two installations with a replica of one account each (a
// merger's holder text as Plenara writes it), the clock given. The second is refused while the
// first's heartbeat keeps changing, takes the calendar once it has seen it unchanged for the
// stale time, and the first then learns it lost it; the heartbeat is on the server, so a rebuilt
// replica meets it, and no client sees it among the items.
TEST_F(ReplicaTest, ASecondMergerIsRefusedWhileTheFirstsHeartbeatIsFresh) {
    using State = mapi::MergeClaim::State;
    PutEvent("standup.ics", "standup-1@example.com", "Standup");
    Add();
    Sync();
    const mapi::ReplicaAccount account{account_.base + "/", account_.user, secret_};
    std::shared_ptr<mapi::StoreFile> first, second;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &first), mapi::S_OK);
    ASSERT_NO_FATAL_FAILURE(SecondReplica(account, &second));
    const auto folder = first->DefaultFolderKey(mapi::DefaultFolder::kCalendar);
    ASSERT_EQ(second->DefaultFolderKey(mapi::DefaultFolder::kCalendar), folder);
    const std::string holderA = Holder(*first, folder, 'a');
    const std::string holderB = Holder(*first, folder, 'b');
    const mapi::MergeClaimTimes times{60, 180};
    const std::int64_t t0 = 1'797'000'000;
    auto heartbeat = [&] {
        std::string value;
        bool present = false;
        dav::Result read = client_->GetProperty(calendar_, mapi::kMergeClaimNamespace,
                                                mapi::kMergeClaimProperty, &value, &present);
        EXPECT_TRUE(read.ok()) << read.reason;
        return present ? value : std::string("(none)");
    };

    mapi::MergeClaim claim;
    ASSERT_EQ(mapi::AskMergeClaim(*first, folder, holderA, t0, times, &claim), mapi::S_OK);
    EXPECT_EQ(claim.state, State::kUnknown);  // nothing looked at yet: the merger waits
    EXPECT_EQ(mapi::AskMergeClaim(*first, first->DefaultFolderKey(mapi::DefaultFolder::kInbox),
                                  holderA, t0, times, &claim),
              mapi::MAPI_E_NOT_FOUND);
    ASSERT_EQ(mapi::CheckMergeClaim(*first, account, folder, holderA, t0, times, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, State::kHeld) << claim.reason;
    EXPECT_EQ(heartbeat(), std::to_string(t0) + " " + holderA);

    struct Step {
        const char* what;
        mapi::StoreFile* store;
        const std::string* holder;
        std::int64_t at;
        State expected;
        const std::string* other;  // the holder a refusal names
    };
    const Step steps[] = {
        {"second while the first is fresh", second.get(), &holderB, t0 + 10, State::kRefused,
         &holderA},
        {"the first renews after a period", first.get(), &holderA, t0 + 60, State::kHeld, nullptr},
        {"second sees the renewal: fresh", second.get(), &holderB, t0 + 230, State::kRefused,
         &holderA},
        {"second after a stale time: the renewal's time is old, but it was seen only 10 s",
         second.get(), &holderB, t0 + 240, State::kRefused, &holderA},
        {"second once it saw the renewal unchanged for a stale time", second.get(), &holderB,
         t0 + 410, State::kHeld, nullptr},
        {"the first learns it was taken over", first.get(), &holderA, t0 + 415, State::kRefused,
         &holderB},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(mapi::CheckMergeClaim(*step.store, account, folder, *step.holder, step.at, times,
                                        &claim),
                  mapi::S_OK)
            << step.what;
        EXPECT_EQ(claim.state, step.expected) << step.what << ": " << claim.reason;
        if (step.other != nullptr) {
            EXPECT_EQ(claim.other, *step.other) << step.what;
        }
        // What the merger reads from its replica without the network says the same.
        ASSERT_EQ(mapi::AskMergeClaim(*step.store, folder, *step.holder, step.at, times, &claim),
                  mapi::S_OK);
        EXPECT_EQ(claim.state, step.expected) << step.what;
    }
    EXPECT_EQ(heartbeat(), std::to_string(t0 + 410) + " " + holderB);

    // The heartbeat lives on the server: a replica rebuilt here meets the second's.
    first.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(cache_ + suffix);
    Sync();
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &first), mapi::S_OK);
    ASSERT_EQ(mapi::CheckMergeClaim(*first, account, folder, holderA, t0 + 420, times, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, State::kRefused) << claim.reason;
    EXPECT_EQ(claim.other, holderB);
    EXPECT_EQ(claim.otherAt, t0 + 410);

    // Not an item to anyone: the replicas, the store tool and another client list the event
    // alone.
    EXPECT_EQ(Lines(Items()), 1u) << Items();
    EXPECT_EQ(Lines(ThirdClient({"list"})), 1u);
    mapi::SyncResult synced;
    ASSERT_EQ(mapi::SyncReplica(*second, account, {}, &synced), mapi::S_OK) << synced.error;
    std::vector<mapi::StoreFile::Key> messages;
    ASSERT_EQ(second->Messages(folder, &messages), mapi::S_OK);
    EXPECT_EQ(messages.size(), 1u);

    // The second's renewal keeps it while its merger asks; once no one asked for a stale time
    // the heartbeat is taken off the server, and the first may take the calendar at once.
    ASSERT_EQ(mapi::RenewMergeClaims(*second, account, t0 + 470, times), mapi::S_OK);
    EXPECT_EQ(heartbeat(), std::to_string(t0 + 470) + " " + holderB);
    ASSERT_EQ(mapi::RenewMergeClaims(*second, account, t0 + 410 + 180, times), mapi::S_OK);
    EXPECT_EQ(heartbeat(), "(none)");
    ASSERT_EQ(mapi::CheckMergeClaim(*first, account, folder, holderA, t0 + 591, times, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, State::kHeld) << claim.reason;

    // A text there that no merger wrote (another program's, or a holder text too long to be
    // one) holds nothing: the second takes the calendar over it.
    for (const std::string& foreign : {std::string("taken"), std::string("1797000999"),
                                       std::to_string(t0 + 700) + " " + std::string(2000, 'h')}) {
        ASSERT_TRUE(client_
                        ->SetProperties(calendar_, {{mapi::kMergeClaimNamespace,
                                                     mapi::kMergeClaimProperty, foreign}})
                        .ok());
        ASSERT_EQ(mapi::CheckMergeClaim(*second, account, folder, holderB, t0 + 700, times, &claim),
                  mapi::S_OK);
        EXPECT_EQ(claim.state, State::kHeld) << foreign.substr(0, 20) << ": " << claim.reason;
        EXPECT_EQ(heartbeat(), std::to_string(t0 + 700) + " " + holderB);
        ASSERT_EQ(mapi::RenewMergeClaims(*second, account, t0 + 700 + 180, times), mapi::S_OK);
    }
}

// A look that failed (here: no server at the address) is not tried again for a period: the
// merger asking in between is told no look is due, and a check then sends nothing (the
// working server would have given the claim), so no merge waits for the server each time.
TEST_F(ReplicaTest, AFailedClaimLookIsTriedAgainOnlyAPeriodLater) {
    using State = mapi::MergeClaim::State;
    PutEvent("standup.ics", "standup-1@example.com", "Standup");
    Add();
    Sync();
    const mapi::ReplicaAccount account{account_.base + "/", account_.user, secret_};
    const mapi::ReplicaAccount unreachable{"http://127.0.0.1:9/", account_.user, secret_};
    std::shared_ptr<mapi::StoreFile> store;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
    const auto folder = store->DefaultFolderKey(mapi::DefaultFolder::kCalendar);
    const std::string holder = Holder(*store, folder, 'a');
    const mapi::MergeClaimTimes times{60, 180};
    const std::int64_t t0 = 1'797'000'000;

    mapi::MergeClaim claim;
    bool lookDue = false;
    ASSERT_EQ(mapi::AskMergeClaim(*store, folder, holder, t0, times, &claim, &lookDue), mapi::S_OK);
    EXPECT_TRUE(lookDue);  // never looked
    ASSERT_EQ(mapi::CheckMergeClaim(*store, unreachable, folder, holder, t0, times, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, State::kUnknown);
    EXPECT_NE(claim.reason.find("127.0.0.1:9"), std::string::npos) << claim.reason;

    const struct {
        std::int64_t at;
        bool due;
    } asks[] = {{t0 + 1, false}, {t0 + 59, false}, {t0 + 60, true}};
    for (const auto& ask : asks) {
        ASSERT_EQ(mapi::AskMergeClaim(*store, folder, holder, ask.at, times, &claim, &lookDue),
                  mapi::S_OK);
        EXPECT_EQ(claim.state, State::kUnknown) << ask.at - t0;
        EXPECT_EQ(lookDue, ask.due) << ask.at - t0;
    }
    ASSERT_EQ(mapi::CheckMergeClaim(*store, account, folder, holder, t0 + 1, times, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, State::kUnknown) << "looked again within the period";
    ASSERT_EQ(mapi::CheckMergeClaim(*store, account, folder, holder, t0 + 60, times, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, State::kHeld) << claim.reason;
}

// Staleness is judged by this replica's clock: another holder's heartbeat counts as gone once
// this replica has seen its text unchanged for the stale time, whatever time the text gives.
// A holder a day fast that wrote once and went away locks the calendar for the stale time
// only, and a replica a day fast does not take over a holder that just wrote.
TEST_F(ReplicaTest, AClaimIsTakenOverByTheTakersClockNotTheTimeInTheHeartbeat) {
    using State = mapi::MergeClaim::State;
    PutEvent("standup.ics", "standup-1@example.com", "Standup");
    Add();
    Sync();
    const mapi::ReplicaAccount account{account_.base + "/", account_.user, secret_};
    std::shared_ptr<mapi::StoreFile> first, second;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &first), mapi::S_OK);
    ASSERT_NO_FATAL_FAILURE(SecondReplica(account, &second));
    const auto folder = first->DefaultFolderKey(mapi::DefaultFolder::kCalendar);
    const std::vector<mapi::BYTE> entryId = first->EntryIdOf(mapi::ObjectKind::kFolder, folder);
    const std::string folderId = mapi::HexFromBin(entryId.data(), entryId.size());
    const mapi::MergeClaimTimes times{60, 180};
    const std::int64_t t0 = 1'797'000'000, day = 86'400;
    // The second's file has the claims table as replicas made before the seen heartbeat was
    // kept: it gains the columns.
    ASSERT_EQ(second->WithReplicaTables([](db::Connection& db) {
        return db.Execute(
                   "CREATE TABLE dav_merge_claims(folder INTEGER NOT NULL, holder TEXT NOT "
                   "NULL, asked INTEGER NOT NULL, checked INTEGER NOT NULL DEFAULT 0, "
                   "state INTEGER NOT NULL DEFAULT 0, at INTEGER NOT NULL DEFAULT 0, "
                   "other TEXT NOT NULL DEFAULT '', other_at INTEGER NOT NULL DEFAULT 0, "
                   "reason TEXT NOT NULL DEFAULT '', PRIMARY KEY(folder, holder))") == SQLITE_OK
                   ? mapi::S_OK
                   : mapi::E_FAIL;
    }),
              mapi::S_OK);

    const struct {
        const char* what;
        std::int64_t firstClock, secondClock;  // when each machine's clock says t0
    } cases[] = {
        {"the holder's clock a day fast", t0 + day, t0},
        {"the taker's clock a day fast", t0, t0 + day},
        {"clocks alike", t0, t0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string holderA = "plenara:host-a" + std::to_string(n) +
                                    "/{6F9619FF-8B86-D011-B42D-00C04FC964FF}/Outlook/" + folderId;
        const std::string holderB = "plenara:host-b" + std::to_string(n) +
                                    "/{0B2C4C5E-21D5-4B0C-9E3C-3A1B4B4A5D11}/Outlook/" + folderId;
        ASSERT_TRUE(
            client_
                ->RemoveProperties(calendar_,
                                   {{mapi::kMergeClaimNamespace, mapi::kMergeClaimProperty, {}}})
                .ok());
        mapi::MergeClaim claim;
        ASSERT_EQ(
            mapi::CheckMergeClaim(*first, account, folder, holderA, c.firstClock, times, &claim),
            mapi::S_OK);
        ASSERT_EQ(claim.state, State::kHeld) << claim.reason;
        // The first writes once and goes away; the second looks a period apart.
        const struct {
            std::int64_t after;  // seconds on the second's clock since it first looked
            State expected;
        } looks[] = {{0, State::kRefused},
                     {60, State::kRefused},
                     {179, State::kRefused},
                     {180, State::kHeld}};
        for (const auto& look : looks) {
            ASSERT_EQ(mapi::CheckMergeClaim(*second, account, folder, holderB,
                                            c.secondClock + look.after, times, &claim),
                      mapi::S_OK);
            EXPECT_EQ(claim.state, look.expected) << look.after << ": " << claim.reason;
            if (look.expected == State::kRefused) {
                EXPECT_EQ(claim.other, holderA);
                EXPECT_EQ(claim.otherAt, c.firstClock);  // reported as the text gives it
            }
        }
    }
}
