/*
 * Tests StoreFile, a message store kept in one SQLite database file. The tests cover creating and
 * reopening stores, the folder tree, message saves, full message content with recipients and
 * attachments, named-property IDs, and the keys given to folders and messages. StoreFileTest
 * creates a fresh store in SetUp, and several tests open the same path again to show that state
 * lives in the file rather than in one object. EntryIdOf turns a key into the binary identifier
 * MAPI clients see, and the store fills in such identifiers itself. One test edits the database
 * directly through db::Connection to simulate an older file.
 */
#include "mapi/store_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "com/bstr.h"
#include "db/sqlite.h"
#include "temp_root.h"

namespace {

using namespace mapi;
using Key = StoreFile::Key;

// Property set of the label named property registered in the named-property test.
constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");

class StoreFileTest : public testing_support::RootTest {
  protected:
    // Each test starts from a new store file whose display name and kind are checked again after
    // reopening.
    void SetUp() override {
        path_ = (root_.path() / "ann.store").string();
        ASSERT_EQ(StoreFile::Create(path_, u"Mailbox - Ann", 3, &store_), S_OK);
    }
    // Returns the first property whose tag matches exactly, type part included, or nullptr; a
    // PT_UNICODE tag does not find a PT_STRING8 entry.
    static const Property* Find(const std::vector<Property>& properties, ULONG tag) {
        for (const Property& p : properties)
            if (p.tag == tag) return &p;
        return nullptr;
    }
    std::string path_;
    std::shared_ptr<StoreFile> store_;
};

TEST_F(StoreFileTest, NewStoresHaveTheDefaultFoldersAndReopen) {
    std::shared_ptr<StoreFile> again;
    ASSERT_EQ(StoreFile::Open(path_, &again), S_OK);
    EXPECT_EQ(again->displayName(), u"Mailbox - Ann");
    EXPECT_EQ(again->kind(), 3);
    EXPECT_EQ(again->provider(), store_->provider());
    Key calendar = again->DefaultFolderKey(DefaultFolder::kCalendar);
    ASSERT_NE(calendar, 0u);
    std::vector<Property> properties;
    ASSERT_EQ(again->FolderProperties(calendar, &properties), S_OK);
    EXPECT_EQ(std::get<std::u16string>(Find(properties, PR_CONTAINER_CLASS_W)->value),
              u"IPF.Appointment");
    EXPECT_EQ(std::get<std::u16string>(Find(properties, PR_DISPLAY_NAME_W)->value), u"Calendar");
    // The store leads to its default folders as MAPI clients look for them.
    const auto storeProps = again->StoreProperties();
    EXPECT_EQ(std::get<Binary>(Find(storeProps, PR_IPM_APPOINTMENT_ENTRYID)->value),
              again->EntryIdOf(ObjectKind::kFolder, calendar));
    EXPECT_EQ(
        std::get<Binary>(Find(properties, PR_PARENT_ENTRYID)->value),
        again->EntryIdOf(ObjectKind::kFolder, again->DefaultFolderKey(DefaultFolder::kIpmSubtree)));

    std::shared_ptr<StoreFile> other;
    // Creating over an existing file gives MAPI_E_COLLISION and opening a path that does not exist
    // gives MAPI_E_NOT_FOUND. A file holding plain text is rejected with MAPI_E_CORRUPT_STORE.
    EXPECT_EQ(StoreFile::Create(path_, u"Again", 3, &other), MAPI_E_COLLISION);
    EXPECT_EQ(StoreFile::Open((root_.path() / "missing.store").string(), &other), MAPI_E_NOT_FOUND);
    std::string foreign = (root_.path() / "foreign.store").string();
    std::ofstream(foreign) << "not a store at all, but long enough to be read as a file header";
    EXPECT_EQ(StoreFile::Open(foreign, &other), MAPI_E_CORRUPT_STORE);
}

TEST_F(StoreFileTest, FoldersAreCreatedRenamedMovedAndDeleted) {
    Key subtree = store_->DefaultFolderKey(DefaultFolder::kIpmSubtree);
    Key team = 0, sub = 0, other = 0;
    ASSERT_EQ(store_->CreateFolder(subtree, u"Team", u"IPF.Appointment", &team), S_OK);
    // Names collide without regard to case, so TEAM is refused beside Team.
    EXPECT_EQ(store_->CreateFolder(subtree, u"TEAM", u"IPF.Appointment", &other), MAPI_E_COLLISION);
    ASSERT_EQ(store_->CreateFolder(team, u"Sub", u"IPF.Appointment", &sub), S_OK);
    // Without a class of its own a folder takes its parent's; with one it keeps it.
    for (auto [name, given, expected] : {std::tuple{u"Inherits", u"", u"IPF.Appointment"},
                                         std::tuple{u"Own", u"IPF.Task", u"IPF.Task"}}) {
        // Both folders are created under team, whose class is IPF.Appointment, and other is reused
        // as their output key.
        std::vector<Property> created;
        ASSERT_EQ(store_->CreateFolder(team, name, given, &other), S_OK);
        ASSERT_EQ(store_->FolderProperties(other, &created), S_OK);
        ASSERT_NE(Find(created, PR_CONTAINER_CLASS_W), nullptr) << Utf16ToUtf8(name);
        EXPECT_EQ(std::get<std::u16string>(Find(created, PR_CONTAINER_CLASS_W)->value), expected);
    }
    // Moving team beneath its own child sub would make a loop, so the move fails with
    // MAPI_E_FOLDER_CYCLE.
    EXPECT_EQ(store_->MoveFolder(team, sub), MAPI_E_FOLDER_CYCLE);
    ASSERT_EQ(store_->RenameFolder(team, u"Team calendar"), S_OK);
    Key found = 0;
    // The lookup ignores case and finds the renamed folder from "team CALENDAR".
    ASSERT_EQ(store_->FindFolder(subtree, u"team CALENDAR", &found), S_OK);
    EXPECT_EQ(found, team);
    Key message = 0;
    ASSERT_EQ(store_->SaveMessage(sub, {{PR_SUBJECT_W, std::u16string(u"x")}}, &message), S_OK);
    // Without the recursive flag, a folder with subfolders gives MAPI_E_HAS_FOLDERS and a folder
    // with messages gives MAPI_E_HAS_MESSAGES. With the flag, team, sub and the message in sub all
    // go.
    EXPECT_EQ(store_->DeleteFolder(team, false), MAPI_E_HAS_FOLDERS);
    EXPECT_EQ(store_->DeleteFolder(sub, false), MAPI_E_HAS_MESSAGES);
    ASSERT_EQ(store_->DeleteFolder(team, true), S_OK);
    std::vector<Property> properties;
    EXPECT_EQ(store_->FolderProperties(sub, &properties), MAPI_E_NOT_FOUND);
    EXPECT_EQ(store_->MessageProperties(message, &properties), MAPI_E_NOT_FOUND);
}

TEST_F(StoreFileTest, MessagesKeepClientPropertiesAndTheStoreMaintainsTheRest) {
    Key calendar = store_->DefaultFolderKey(DefaultFolder::kCalendar);
    Key message = 0;
    std::vector<Property> written = {
        {PR_SUBJECT_W, std::u16string(u"Planning")},
        {PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
        {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
        {PR_ENTRYID, Binary{1, 2, 3}},  // not the client's to set
    };
    // Subject, class and flags are kept as given. The supplied PR_ENTRYID is replaced with the
    // store's own, and the store adds the parent identifier, the size and the creation time.
    ASSERT_EQ(store_->SaveMessage(calendar, written, &message), S_OK);
    std::vector<Property> read;
    ASSERT_EQ(store_->MessageProperties(message, &read), S_OK);
    EXPECT_EQ(std::get<std::u16string>(Find(read, PR_SUBJECT_W)->value), u"Planning");
    EXPECT_EQ(std::get<Binary>(Find(read, PR_ENTRYID)->value),
              store_->EntryIdOf(ObjectKind::kMessage, message));
    EXPECT_EQ(std::get<Binary>(Find(read, PR_PARENT_ENTRYID)->value),
              store_->EntryIdOf(ObjectKind::kFolder, calendar));
    EXPECT_EQ(std::get<std::int32_t>(Find(read, PR_MESSAGE_FLAGS)->value), MSGFLAG_READ);
    EXPECT_GT(std::get<std::int32_t>(Find(read, PR_MESSAGE_SIZE)->value), 0);
    std::int64_t created = std::get<std::int64_t>(Find(read, PR_CREATION_TIME)->value);

    // message already holds a key, so this save rewrites that message instead of adding one; the
    // folder's content count of 1 below confirms it.
    ASSERT_EQ(store_->SaveMessage(calendar, {{PR_SUBJECT_W, std::u16string(u"Planning, moved")}},
                                  &message),
              S_OK);
    ASSERT_EQ(store_->MessageProperties(message, &read), S_OK);
    EXPECT_EQ(std::get<std::u16string>(Find(read, PR_SUBJECT_W)->value), u"Planning, moved");
    EXPECT_EQ(Find(read, PR_MESSAGE_CLASS_W), nullptr);  // a save replaces the whole list
    // The creation time survives the rewrite, and the modification time is not earlier than it.
    EXPECT_EQ(std::get<std::int64_t>(Find(read, PR_CREATION_TIME)->value), created);
    EXPECT_GE(std::get<std::int64_t>(Find(read, PR_LAST_MODIFICATION_TIME)->value), created);

    std::vector<Property> folder;
    ASSERT_EQ(store_->FolderProperties(calendar, &folder), S_OK);
    EXPECT_EQ(std::get<std::int32_t>(Find(folder, PR_CONTENT_COUNT)->value), 1);
    Key inbox = store_->DefaultFolderKey(DefaultFolder::kInbox);
    ASSERT_EQ(store_->MoveMessage(message, inbox), S_OK);
    std::vector<Key> keys;
    ASSERT_EQ(store_->Messages(inbox, &keys), S_OK);
    EXPECT_EQ(keys, std::vector<Key>{message});
    ASSERT_EQ(store_->DeleteMessage(message), S_OK);
    // A second delete finds nothing. Saving under the deleted key gives MAPI_E_OBJECT_DELETED
    // instead of bringing the message back.
    EXPECT_EQ(store_->DeleteMessage(message), MAPI_E_NOT_FOUND);
    EXPECT_EQ(store_->SaveMessage(calendar, {}, &message), MAPI_E_OBJECT_DELETED);
}

TEST_F(StoreFileTest, SavingPropertiesAloneKeepsRecipientsAttachmentsAndTheirSize) {
    Key calendar = store_->DefaultFolderKey(DefaultFolder::kCalendar);
    MessageContent content;
    content.props = {{PR_SUBJECT_W, std::u16string(u"With agenda")}};
    content.recipients = {
        {{PR_ROWID, std::int32_t{1}}, {PR_DISPLAY_NAME_W, std::u16string(u"Ann")}}};
    content.attachments = {
        {{PR_ATTACH_NUM, std::int32_t{1}}, {PR_ATTACH_DATA_BIN, Binary(4000, 7)}}};
    Key message = 0;
    // SaveMessageContent writes the properties, recipient rows and attachment rows together; the
    // later SaveMessage replaces only the properties.
    ASSERT_EQ(store_->SaveMessageContent(calendar, content, &message), S_OK);
    ASSERT_EQ(store_->SaveMessage(calendar, {{PR_SUBJECT_W, std::u16string(u"Renamed")}}, &message),
              S_OK);
    MessageContent read;
    ASSERT_EQ(store_->MessageContentOf(message, &read), S_OK);
    EXPECT_EQ(read.recipients.size(), 1u);
    ASSERT_EQ(read.attachments.size(), 1u);
    // The 4000-byte attachment still counts toward PR_MESSAGE_SIZE, so the size exceeds 4000, and
    // the store sets MSGFLAG_HASATTACH although the client never did.
    EXPECT_GT(std::get<std::int32_t>(Find(read.props, PR_MESSAGE_SIZE)->value), 4000);
    EXPECT_NE(std::get<std::int32_t>(Find(read.props, PR_MESSAGE_FLAGS)->value) & MSGFLAG_HASATTACH,
              0);
}

TEST_F(StoreFileTest, NamedPropertyIdsAreStableAcrossReopen) {
    PropertyName label{PSETID_Appointment, MNID_ID, 0x8214, u""};
    PropertyName keywords{MakeGuid("00020329-0000-0000-C000-000000000046"), MNID_STRING, 0,
                          u"Keywords"};
    ULONG labelId = 0, keywordsId = 0, again = 0;
    // Without create, an unknown name gives MAPI_E_NOT_FOUND. With create, IDs fall at 0x8000 or
    // above, the range MAPI reserves for named properties, and two names get different IDs.
    EXPECT_EQ(store_->IdFromName(label, false, &labelId), MAPI_E_NOT_FOUND);
    ASSERT_EQ(store_->IdFromName(label, true, &labelId), S_OK);
    ASSERT_EQ(store_->IdFromName(keywords, true, &keywordsId), S_OK);
    EXPECT_GE(labelId, 0x8000u);
    EXPECT_NE(labelId, keywordsId);
    std::shared_ptr<StoreFile> reopened;
    // A fresh opener resolves names and IDs both ways to the same values, so the mapping is stored
    // in the file; 0x7000 lies below the named range and has no name.
    ASSERT_EQ(StoreFile::Open(path_, &reopened), S_OK);
    ASSERT_EQ(reopened->IdFromName(keywords, false, &again), S_OK);
    EXPECT_EQ(again, keywordsId);
    PropertyName name;
    ASSERT_EQ(reopened->NameFromId(labelId, &name), S_OK);
    EXPECT_EQ(name, label);
    EXPECT_EQ(reopened->NameFromId(0x7000, &name), MAPI_E_NOT_FOUND);
}

TEST_F(StoreFileTest, TwoOpenersOfOneFileSeeEachOthersChanges) {
    std::shared_ptr<StoreFile> second;
    // The second opener writes, and the first reads the new subject at once without reopening.
    ASSERT_EQ(StoreFile::Open(path_, &second), S_OK);
    Key calendar = store_->DefaultFolderKey(DefaultFolder::kCalendar);
    Key message = 0;
    ASSERT_EQ(second->SaveMessage(calendar, {{PR_SUBJECT_W, std::u16string(u"From the delegate")}},
                                  &message),
              S_OK);
    std::vector<Property> read;
    ASSERT_EQ(store_->MessageProperties(message, &read), S_OK);
    EXPECT_EQ(std::get<std::u16string>(Find(read, PR_SUBJECT_W)->value), u"From the delegate");
}

// A deleted newest row's key is never given again: not by the same opener, not by another
// process's opener (a restart), and not in a file written before the store remembered its
// last key (which goes on from its highest row).
TEST_F(StoreFileTest, KeysOfDeletedFoldersAndMessagesAreNeverGivenAgain) {
    Key calendar = store_->DefaultFolderKey(DefaultFolder::kCalendar);
    // save adds a message to the calendar and folder adds a subfolder there; the EXPECT_EQ inside
    // each lambda reports a failure without stopping the test.
    auto save = [&](StoreFile& store) {
        Key key = 0;
        EXPECT_EQ(store.SaveMessage(calendar, {{PR_SUBJECT_W, std::u16string(u"x")}}, &key), S_OK);
        return key;
    };
    auto folder = [&](StoreFile& store, const char16_t* name) {
        Key key = 0;
        EXPECT_EQ(store.CreateFolder(calendar, name, u"", &key), S_OK);
        return key;
    };
    // This first message stays for the whole test, so the file always holds a row below the
    // deleted newest ones.
    save(*store_);
    Key newest = save(*store_);
    Key newestFolder = folder(*store_, u"Team");
    ASSERT_EQ(store_->DeleteMessage(newest), S_OK);
    ASSERT_EQ(store_->DeleteFolder(newestFolder, false), S_OK);
    Key again = save(*store_);
    Key againFolder = folder(*store_, u"Team");
    // Keys given after the newest message and folder are deleted are larger than the deleted keys,
    // not equal to them.
    EXPECT_GT(again, newest);
    EXPECT_GT(againFolder, newestFolder);

    ASSERT_EQ(store_->DeleteMessage(again), S_OK);
    ASSERT_EQ(store_->DeleteFolder(againFolder, false), S_OK);
    // Releasing the only opener before reopening makes the next store read its counters back from
    // the file.
    store_.reset();
    std::shared_ptr<StoreFile> restarted;
    ASSERT_EQ(StoreFile::Open(path_, &restarted), S_OK);
    EXPECT_GT(save(*restarted), again);
    EXPECT_GT(folder(*restarted, u"Team"), againFolder);
    restarted.reset();

    {  // an older file: no remembered keys
        // The raw connection lives only inside this block, so it is gone before StoreFile::Open.
        // Deleting the last.% rows removes the remembered keys.
        db::Connection db;
        ASSERT_EQ(db.Open(path_, db::Connection::Mode::kReadWrite), SQLITE_OK);
        ASSERT_EQ(db.Execute("DELETE FROM store WHERE key LIKE 'last.%'"), SQLITE_OK);
    }
    std::shared_ptr<StoreFile> older;
    ASSERT_EQ(StoreFile::Open(path_, &older), S_OK);
    // Once the older file has given one key, deleting that key and saving again still moves
    // forward.
    Key highest = save(*older);
    ASSERT_EQ(older->DeleteMessage(highest), S_OK);
    EXPECT_GT(save(*older), highest);

    // A folder deleted with its items takes their keys along for good.
    Key team = folder(*older, u"Later");
    Key inTeam = 0;
    ASSERT_EQ(older->SaveMessage(team, {{PR_SUBJECT_W, std::u16string(u"y")}}, &inTeam), S_OK);
    // Deleting the folder recursively also retires its message's key, so both new keys exceed the
    // deleted ones.
    ASSERT_EQ(older->DeleteFolder(team, true), S_OK);
    EXPECT_GT(folder(*older, u"Later"), team);
    EXPECT_GT(save(*older), inTeam);
}

}  // namespace

namespace {

// Keys a replica gives server objects lie at 2^62 and above; the store's own sequence goes on
// below them, also after such a message and folder were deleted.
TEST_F(StoreFileTest, SequentialKeysStayBelowTheKeysOfServerObjects) {
    // Both server keys have bit 62 set. The item's low 61 bits are all ones, so it equals 2^62 +
    // 2^61 - 1.
    constexpr Key kServerFolder = (Key{1} << 62) | 0x3A5F0C21D4E6B7ull;
    constexpr Key kServerItem = (Key{1} << 62) | 0x1FFFFFFFFFFFFFFFull;
    // The store is made a replica first. A server folder under the IPM subtree and a server item
    // inside it are then applied with the fixed keys; the callbacks take a connection and a key
    // and simply succeed.
    ASSERT_EQ(store_->MakeReplica({{"home", "/ann1/"}}), S_OK);
    ASSERT_EQ(store_->ApplyRemoteFolder(store_->DefaultFolderKey(DefaultFolder::kIpmSubtree),
                                        u"Work", u"IPF.Appointment", kServerFolder,
                                        [](db::Connection&, Key) { return S_OK; }),
              S_OK);
    MessageContent event;
    event.props = {{PR_SUBJECT_W, std::u16string(u"Standup")}};
    ASSERT_EQ(store_->ApplyRemoteMessage(kServerFolder, kServerItem, event, 133'000'000'000'000'000,
                                         [](db::Connection&, Key) { return S_OK; }),
              S_OK);
    Key inbox = store_->DefaultFolderKey(DefaultFolder::kInbox), local = 0, folder = 0;
    // A local save in the inbox gets a key below 2^62 even though the server item's key is far
    // higher.
    ASSERT_EQ(store_->SaveMessage(inbox, event.props, &local), S_OK);
    EXPECT_LT(local, Key{1} << 62);
    ASSERT_EQ(store_->DeleteFolder(kServerFolder, true), S_OK);
    Key after = 0;
    ASSERT_EQ(store_->SaveMessage(inbox, event.props, &after), S_OK);
    // With the server folder and its item deleted, the next key is exactly local + 1: the sequence
    // continues from its own last key, not from the highest key ever stored.
    EXPECT_EQ(after, local + 1);
    // Folders come from the same sequence and also stay below 2^62.
    ASSERT_EQ(store_->CreateFolder(inbox, u"Later", u"", &folder), S_OK);
    EXPECT_LT(folder, Key{1} << 62);
}

}  // namespace
