// The calendar-server client against a real server (Radicale, started once for this
// program): discovery, calendars, writes with their preconditions, following changes, and
// the errors people see, in words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "caldav_server.h"
#include "dav/dav.h"
#include "temp_root.h"

namespace dav {
namespace {

using testing_support::CaldavAccount;

// An event as phones and desktop clients write them.
std::string Event(const std::string& uid, const std::string& summary) {
    // Lines end in CRLF, and only UID and SUMMARY vary. The fixed start and end fall inside the
    // week that FollowsChangesBySyncToken queries and before its later range, so two live items
    // match the first query and none match the second.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Plenara//Tests//EN\r\n"
           "BEGIN:VEVENT\r\nUID:" +
           uid +
           "\r\nDTSTAMP:20260105T080000Z\r\nDTSTART:20260105T090000Z\r\n"
           "DTEND:20260105T100000Z\r\nSUMMARY:" +
           summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Tests build paths from account_.user rather than the name they passed, because AddUser returns
// the account the server actually uses.
class CaldavClientTest : public testing_support::CaldavTest {
  protected:
    // A client for `account`, its password in a file of `mode`.
    Result Connect(const CaldavAccount& account, std::unique_ptr<Client>* client,
                   mode_t mode = 0600, const std::string& password = {}) {
        // One secret file per user in the test's own root, so a second Connect for the same
        // account rewrites the same file.
        std::string secret = (root_.path() / (account.user + ".secret")).string();
        {
            // The stream's scope closes it, so the password is on disk before chmod runs and
            // before Open reads it.
            std::ofstream out(secret);
            // An empty password means the account's real one. Only SaysInWordsWhatWentWrong passes
            // a wrong one, and it writes it with the same trailing newline.
            out << (password.empty() ? account.password : password) << "\n";
        }
        // The mode is set after writing. Open checks it, and SaysInWordsWhatWentWrong expects 0644
        // to be refused.
        chmod(secret.c_str(), mode);
        Account settings;
        settings.url = account.base + "/";
        settings.user = account.user;
        settings.secretFile = secret;
        // Open succeeds with a wrong password or a dead address. Those errors surface only on the
        // first request, Discover, as SaysInWordsWhatWentWrong shows.
        return Client::Open(settings, client);
    }

    // A new user with a client and one calendar, "calendar".
    void SetUpCalendar(const std::string& name) {
        account_ = server().AddUser(name);
        ASSERT_TRUE(Connect(account_, &client_).ok());
        // Item hrefs are made by appending a file name straight to this path, so it keeps its
        // trailing slash.
        calendar_ = "/" + account_.user + "/calendar/";
        // A fatal assertion here returns only from this helper, not from the test that called it.
        Result made = client_->MakeCalendar(calendar_, "Calendar");
        ASSERT_TRUE(made.ok()) << made.reason;
    }

    // Holds the secret files written by Connect.
    testing_support::TempRoot root_;
    CaldavAccount account_;
    std::unique_ptr<Client> client_;
    // The href of the calendar made by SetUpCalendar, of the form /user/calendar/.
    std::string calendar_;
};

TEST_F(CaldavClientTest, DiscoversTheHomeAndListsTheCalendarsMadeThere) {
    account_ = server().AddUser("ann");
    ASSERT_TRUE(Connect(account_, &client_).ok());
    std::string principal, home;
    Result found = client_->Discover(&principal, &home);
    ASSERT_TRUE(found.ok()) << found.reason;
    // The principal is the user's own path. Url turns the home href into the full address kept as
    // account_.principal.
    EXPECT_EQ(principal, "/" + account_.user + "/");
    EXPECT_EQ(client_->Url(home), account_.principal);

    ASSERT_TRUE(client_->MakeCalendar(home + "work/", "Work & more").ok());
    // Making a calendar where one exists fails, and its HRESULT is the one DAV_E_HTTP builds from
    // the HTTP status received.
    Result again = client_->MakeCalendar(home + "work/", "Work");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.hr, DAV_E_HTTP(again.status));
    // The display name carries markup characters. Reading back "Work <team>" below shows they are
    // escaped on the way out and unescaped on the way in.
    ASSERT_TRUE(client_
                    ->SetProperties(home + "work/",
                                    {{"DAV:", "displayname", "Work <team>"},
                                     {"http://apple.com/ns/ical/", "calendar-color", "#1E90FFFF"}})
                    .ok());
    std::vector<Collection> collections;
    Result listed = client_->ListCollections(home, &collections);
    ASSERT_TRUE(listed.ok()) << listed.reason;
    // Only "work" is listed: this account got no calendar from SetUpCalendar, and the home itself
    // is not among the results.
    ASSERT_EQ(collections.size(), 1u);
    EXPECT_EQ(collections[0].href, home + "work/");
    EXPECT_EQ(collections[0].displayName, "Work <team>");
    EXPECT_TRUE(collections[0].calendar);
    EXPECT_EQ(collections[0].components, std::vector<std::string>{"VEVENT"});
    EXPECT_FALSE(collections[0].syncToken.empty());
    EXPECT_FALSE(collections[0].ctag.empty());
    // Listed by name and kind only, without the tokens the server computes from every item.
    std::vector<Collection> named;
    // The third argument false asks for names and kinds only, so syncToken stays empty below.
    ASSERT_TRUE(client_->ListCollections(home, &named, false).ok());
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].displayName, "Work <team>");
    EXPECT_TRUE(named[0].calendar);
    EXPECT_TRUE(named[0].syncToken.empty());
}

TEST_F(CaldavClientTest, WritesOnlyWhenTheItemIsAsExpected) {
    SetUpCalendar("bob");
    const std::string item = calendar_ + "5d2f0a9e-3b7c-4f0e-8d61-0c2a7e1b9f44.ics";
    std::string created, changed, ignored;
    // A Condition of an empty ETag and true asks that the item not exist yet, and the new ETag
    // lands in created.
    Result put = client_->Put(item, Event("5d2f0a9e", "Planning"), {{}, true}, &created);
    ASSERT_TRUE(put.ok()) << put.reason;
    ASSERT_FALSE(created.empty());

    struct Case {
        const char* what;
        Condition condition;
        HRESULT hr;
    } cases[] = {
        {"a new item where one exists", {{}, true}, DAV_E_PRECONDITION_FAILED},
        {"a stale ETag", {"\"0000\"", false}, DAV_E_PRECONDITION_FAILED},
        {"the current ETag", {created, false}, com::S_OK},
        {"the ETag it had before", {created, false}, DAV_E_PRECONDITION_FAILED},
    };
    // The cases run in order against one item, each on the state the previous one left. The third
    // write, with created, succeeds and changes the ETag, so the fourth, with created again, is
    // stale.
    for (const Case& c : cases) {
        Result result = client_->Put(item, Event("5d2f0a9e", c.what), c.condition, &changed);
        EXPECT_EQ(result.hr, c.hr) << c.what << ": " << result.reason;
        if (!result.ok()) {
            // A refused write names the item's href in its reason.
            EXPECT_NE(result.reason.find(item), std::string::npos) << result.reason;
        }
    }
    // The one successful write in the loop gave the item a new ETag.
    EXPECT_NE(changed, created);

    // The same UID under another name in the calendar is a conflict the server names.
    Result twin =
        client_->Put(calendar_ + "twin.ics", Event("5d2f0a9e", "Twin"), {{}, true}, &ignored);
    // A second href holding the same UID is refused as a conflict, and the reason quotes the
    // server's no-uid-conflict condition.
    EXPECT_EQ(twin.hr, DAV_E_CONFLICT);
    EXPECT_NE(twin.reason.find("no-uid-conflict"), std::string::npos) << twin.reason;

    // Moves keep the item, deletions want the current ETag; a missing item is a 404.
    const std::string moved = calendar_ + "moved.ics";
    // The move is conditioned on the current ETag. The deletes that follow show the moved item
    // kept it: created is refused and changed is accepted.
    ASSERT_TRUE(client_->Move(item, moved, changed).ok());
    EXPECT_EQ(client_->Delete(moved, created).hr, DAV_E_PRECONDITION_FAILED);
    EXPECT_TRUE(client_->Delete(moved, changed).ok());
    // An empty ETag puts no condition on the delete, so the missing item yields the server's 404.
    Result gone = client_->Delete(moved, {});
    EXPECT_EQ(gone.hr, DAV_E_NOT_FOUND);
    EXPECT_EQ(gone.status, 404);
}

TEST_F(CaldavClientTest, FollowsChangesBySyncTokenAndFetchesThemTogether) {
    SetUpCalendar("carol");
    std::vector<std::string> items;
    // Sized ahead so each &etags[i] handed to Put points into storage that does not move while
    // items are added.
    std::vector<std::string> etags(3);
    for (size_t i = 0; i < 3; ++i) {
        items.push_back(calendar_ + "item-" + std::to_string(i) + ".ics");
        ASSERT_TRUE(client_
                        ->Put(items[i],
                              Event("uid-" + std::to_string(i), "Event " + std::to_string(i)),
                              {{}, true}, &etags[i])
                        .ok());
    }
    SyncChanges initial;
    // An empty token asks for everything, so all three items come back as changed.
    Result synced = client_->SyncCollection(calendar_, {}, &initial);
    ASSERT_TRUE(synced.ok()) << synced.reason;
    EXPECT_EQ(initial.changed.size(), 3u);
    EXPECT_FALSE(initial.token.empty());

    ASSERT_TRUE(
        client_->Put(items[1], Event("uid-1", "Moved to noon"), {etags[1], false}, nullptr).ok());
    ASSERT_TRUE(client_->Delete(items[2], etags[2]).ok());
    SyncChanges delta;
    // Starting from the first token, only what happened since is reported: item 1 with a new ETag,
    // item 2 as removed, and item 0, untouched, not at all.
    ASSERT_TRUE(client_->SyncCollection(calendar_, initial.token, &delta).ok());
    ASSERT_EQ(delta.changed.size(), 1u);
    EXPECT_EQ(delta.changed[0].href, items[1]);
    EXPECT_NE(delta.changed[0].etag, etags[1]);
    EXPECT_EQ(delta.removed, std::vector<std::string>{items[2]});
    EXPECT_NE(delta.token, initial.token);

    SyncChanges none;
    // A token in the server's own form that it never issued is refused with 403, which the client
    // maps to DAV_E_INVALID_SYNC_TOKEN.
    Result stale = client_->SyncCollection(
        calendar_, "http://radicale.org/ns/sync/0000000000000000000000000000000000000000", &none);
    EXPECT_EQ(stale.hr, DAV_E_INVALID_SYNC_TOKEN);
    EXPECT_EQ(stale.status, 403);

    // Fetched together: what exists comes with its data, a missing one is left out.
    std::vector<Resource> fetched;
    // Three hrefs are asked for. items[2] was deleted, so two come back, in an order the test does
    // not assume.
    ASSERT_TRUE(client_->Multiget(calendar_, {items[0], items[1], items[2]}, &fetched).ok());
    ASSERT_EQ(fetched.size(), 2u);
    auto second = std::find_if(fetched.begin(), fetched.end(),
                               [&](const Resource& r) { return r.href == items[1]; });
    ASSERT_NE(second, fetched.end());
    EXPECT_NE(second->data.find("SUMMARY:Moved to noon"), std::string::npos);
    // Multiget and sync-collection agree on the item's current ETag.
    EXPECT_EQ(second->etag, delta.changed[0].etag);
    std::vector<Resource> week, later;
    ASSERT_TRUE(
        client_->CalendarQuery(calendar_, "20260105T000000Z", "20260112T000000Z", &week).ok());
    EXPECT_EQ(week.size(), 2u);
    // An empty end leaves the range open. Nothing starts after this point, so the result is empty.
    ASSERT_TRUE(client_->CalendarQuery(calendar_, "20260201T000000Z", "", &later).ok());
    EXPECT_TRUE(later.empty());
}

// For servers without sync-collection: every item of a calendar with its ETag, as the
// sync-collection listing gives them, without the calendar itself or what was deleted.
TEST_F(CaldavClientTest, ListsEveryItemWithItsEtag) {
    SetUpCalendar("erin");
    std::vector<std::string> etags(3);
    for (size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(client_
                        ->Put(calendar_ + "item-" + std::to_string(i) + ".ics",
                              Event("uid-" + std::to_string(i), "Event " + std::to_string(i)),
                              {{}, true}, &etags[i])
                        .ok());
    ASSERT_TRUE(client_->Delete(calendar_ + "item-2.ics", etags[2]).ok());
    // Takes the vector by value, pairs each href with its ETag and sorts them, so two listings
    // compare equal whatever order the server answered in.
    auto sorted = [](std::vector<Resource> items) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const Resource& item : items)
            pairs.emplace_back(item.href, item.etag);
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    std::vector<Resource> listed;
    Result result = client_->ListItems(calendar_, &listed);
    ASSERT_TRUE(result.ok()) << result.reason;
    SyncChanges synced;
    ASSERT_TRUE(client_->SyncCollection(calendar_, {}, &synced).ok());
    // Without item-2, which was deleted, and without the calendar itself, the listing matches what
    // a full sync reports.
    EXPECT_EQ(sorted(listed), sorted(synced.changed));
    ASSERT_EQ(listed.size(), 2u);
    // item-0 sorts first and keeps the ETag from its creation, because nothing changed it.
    EXPECT_EQ(sorted(listed)[0], std::make_pair(calendar_ + "item-0.ics", etags[0]));
}

// A property of one's own on a calendar (as the merge heartbeat is kept): absent until set,
// read back exactly (markup characters included), gone once removed, and no item of the
// calendar.
TEST_F(CaldavClientTest, KeepsADeadPropertyOfItsOwnOnACalendar) {
    SetUpCalendar("fran");
    const std::string ns = "urn:plenara:merge", name = "heartbeat";
    ASSERT_TRUE(
        client_->Put(calendar_ + "item.ics", Event("uid-f", "Event"), {{}, true}, nullptr).ok());
    // Both outputs start out non-default so the test can see GetProperty reset them when the
    // property is absent.
    std::string value = "left over";
    bool present = true;
    Result read = client_->GetProperty(calendar_, ns, name, &value, &present);
    ASSERT_TRUE(read.ok()) << read.reason;
    EXPECT_FALSE(present);
    EXPECT_EQ(value, "");

    // The value holds "&", "<" and ">", which must survive XML escaping on write and unescaping on
    // read.
    const std::string text = "1797228000 plenara:host-1/{1B0F}:Profile & <Team>";
    Result set = client_->SetProperties(calendar_, {{ns, name, text}});
    ASSERT_TRUE(set.ok()) << set.reason;
    ASSERT_TRUE(client_->GetProperty(calendar_, ns, name, &value, &present).ok());
    EXPECT_TRUE(present);
    EXPECT_EQ(value, text);
    // Another name in the same namespace is another property.
    ASSERT_TRUE(client_->GetProperty(calendar_, ns, "other", &value, &present).ok());
    EXPECT_FALSE(present);

    // The calendar's one item is listed alone, so the property set above is not reported as an
    // item.
    std::vector<Resource> listed;
    ASSERT_TRUE(client_->ListItems(calendar_, &listed).ok());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].href, calendar_ + "item.ics");

    // Removal takes the same triple as setting, and its value part is left empty.
    ASSERT_TRUE(client_->RemoveProperties(calendar_, {{ns, name, {}}}).ok());
    ASSERT_TRUE(client_->GetProperty(calendar_, ns, name, &value, &present).ok());
    EXPECT_FALSE(present);
    // Removing a property that is already gone still succeeds.
    Result again = client_->RemoveProperties(calendar_, {{ns, name, {}}});
    EXPECT_TRUE(again.ok()) << again.reason;

    // A name that is no XML name never reaches the request text.
    for (const std::string bad : {"", "a b", "x><D:displayname", "1st", "p:q"}) {
        EXPECT_EQ(client_->GetProperty(calendar_, ns, bad, &value, &present).hr, com::E_INVALIDARG)
            << bad;
        EXPECT_EQ(client_->SetProperties(calendar_, {{ns, bad, "v"}}).hr, com::E_INVALIDARG) << bad;
    }
    // A collection that does not exist gives DAV_E_NOT_FOUND rather than an absent property.
    Result gone =
        client_->GetProperty("/" + account_.user + "/missing/", ns, name, &value, &present);
    EXPECT_EQ(gone.hr, DAV_E_NOT_FOUND) << gone.reason;
}

TEST_F(CaldavClientTest, SaysInWordsWhatWentWrong) {
    account_ = server().AddUser("dave");
    // A second user, whose home dave is not allowed to write into.
    CaldavAccount other = server().AddUser("erin");
    std::unique_ptr<Client> client;

    // A secret others may read is refused before anything is sent.
    Result open = Connect(account_, &client, 0644);
    EXPECT_EQ(open.hr, DAV_E_SECRET);
    // The reason quotes the offending mode in octal.
    EXPECT_NE(open.reason.find("0644"), std::string::npos) << open.reason;

    ASSERT_TRUE(Connect(account_, &client, 0600, "not-the-password").ok());
    std::string principal, home;
    Result refused = client->Discover(&principal, &home);
    // The wrong password written by Connect is refused on the first request, and the reason names
    // the user in single quotes.
    EXPECT_EQ(refused.hr, DAV_E_UNAUTHORIZED);
    EXPECT_NE(refused.reason.find("'" + account_.user + "'"), std::string::npos) << refused.reason;

    ASSERT_TRUE(Connect(account_, &client).ok());
    // Writing under another user's home is forbidden, and the reason names the href that was
    // refused.
    Result forbidden = client->MakeCalendar("/" + other.user + "/stolen/", "Stolen");
    EXPECT_EQ(forbidden.hr, DAV_E_FORBIDDEN);
    EXPECT_NE(forbidden.reason.find("/" + other.user + "/stolen/"), std::string::npos);

    // Nothing listens on port 1 of this machine.
    CaldavAccount nowhere = account_;
    nowhere.base = "http://127.0.0.1:1";
    ASSERT_TRUE(Connect(nowhere, &client).ok());
    Result unreachable = client->Discover(&principal, &home);
    EXPECT_EQ(unreachable.hr, DAV_E_UNREACHABLE);
    // Status 0 means no HTTP answer arrived at all.
    EXPECT_EQ(unreachable.status, 0);
    EXPECT_NE(unreachable.reason.find("http://127.0.0.1:1/"), std::string::npos)
        << unreachable.reason;
}

}  // namespace
}  // namespace dav
