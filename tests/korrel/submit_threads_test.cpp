// Item submission into the watched calendar: creating from CreateItem, overwriting
// completely, the read state, deleting, refusing an item without a store; the library's own
// writes never come back as callbacks; a write or a row append that fails leaves the old
// message and the old row as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "db/sqlite.h"
#include "item.h"
#include "mapi_objects.h"
#include "receive_stamp.h"
#include "message_helpers.h"
#include "watched_calendar_fixture.h"

namespace {

using namespace mapi_test;
using korrel::Item;

constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);

class SubmitTest : public korrel_test::WatchedCalendarTest {
  protected:
    void SetUp() override {
        WatchedCalendarTest::SetUp();
        storeHex_ = Hex(BinaryProp(store_.Get(), PR_STORE_ENTRYID));
        contacts_ =
            Open<IMAPIFolder>(BinaryProp(store_.Get(), PR_IPM_CONTACT_ENTRYID), MAPI_FOLDER);
    }
    void TearDown() override {
        contacts_.Reset();
        WatchedCalendarTest::TearDown();
    }
    size_t Reports() const {
        return Count("onItemAdded") + Count("onItemChanged") + Count("onItemDeleted");
    }

    // A message of an unwatched folder with a subject, recipients and one attachment; its
    // byte-stream image is what a client hands to CreateItem.
    Variant StreamOf(const char16_t* subject, std::vector<const char16_t*> recipients,
                     const char16_t* attachment) {
        ComPtr<IMessage> message;
        EXPECT_EQ(contacts_->CreateMessage(nullptr, 0, message.Put()), S_OK);
        SetText(message.Get(), PR_SUBJECT_W, subject);
        for (const char16_t* name : recipients)
            EXPECT_EQ(Modify(message.Get(), MODRECIP_ADD, name, MAPI_TO), S_OK);
        AttachMessage(message.Get(), attachment);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        auto item = MakeObject<Item>(korrel::Module(), session_.Get());
        EXPECT_EQ(item->put_Raw(message.Get()), S_OK);
        Variant image;
        EXPECT_EQ(item->get_Stream(image.Put()), S_OK);
        return image;
    }
    ComPtr<korrel3::IItem> CreateItem(const Variant& image, const char* id) {
        ComPtr<korrel3::IItem> item;
        EXPECT_EQ(folder_->CreateItem(image.get(), Variant(id).get(), item.Put()), S_OK);
        return item;
    }
    // A calendar message with an old-only body, two recipients and an attachment, whose
    // notifications have run their course.
    Binary SettledMessage() {
        ComPtr<IMessage> message;
        EXPECT_EQ(calendar_->CreateMessage(nullptr, 0, message.Put()), S_OK);
        SetText(message.Get(), PR_SUBJECT_W, u"Old subject");
        SetText(message.Get(), PR_BODY_W, u"old body");
        EXPECT_EQ(Modify(message.Get(), MODRECIP_ADD, u"Old One", MAPI_TO), S_OK);
        EXPECT_EQ(Modify(message.Get(), MODRECIP_ADD, u"Old Two", MAPI_TO), S_OK);
        AttachMessage(message.Get(), u"Old attachment");
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const Binary entry = BinaryProp(message.Get(), PR_ENTRYID);
        korrel::HashDb& hashes = session_->HashDatabase("{CALENDAR}");
        EXPECT_TRUE(ServeUntil([&] { return !hashes.GetHash(Hex(entry)).hash.empty(); }));
        ServeForQuietPeriod();
        return entry;
    }
    // The item of the settled message as the notification path recorded it, and its ID.
    ComPtr<korrel3::IItem> RecordedItem(const Binary& entry, Bstr* id) {
        ComPtr<korrel3::IItem> item;
        EXPECT_EQ(
            session_->GetItemFromID(Variant::Missing().get(), Variant(Hex(entry).c_str()).get(),
                                    Variant::Missing().get(), item.Put()),
            S_OK);
        if (item) item->get_ID(id->Put());
        return item;
    }
    static std::vector<std::u16string> RecipientNames(IMessage* message) {
        std::vector<std::u16string> names;
        for (const auto& row : Recipients(message))
            names.push_back(NameOf(row));
        return names;
    }
    // Runs SQL on a SQLite file beside the library (a store file, the library database).
    static void RunSql(const std::string& path, const std::string& sql) {
        db::Connection connection;
        ASSERT_EQ(connection.Open(path, db::Connection::Mode::kReadWrite), 0);
        ASSERT_EQ(connection.Execute(sql), 0) << sql;
    }
    // The client's Submit, or the receive form as a receive job runs it (its own database
    // session and object cache).
    HRESULT SubmitIn(korrel3::IItem* item, bool received) {
        if (!received) return item->Submit();
        std::unique_ptr<db::oledb::Session> database;
        EXPECT_EQ(session_->database().OpenSession(&database), S_OK);
        korrel::MapiObjectsCache cache(session_->mapiSession());
        korrel::ReceiveStamps stamps;
        return static_cast<Item*>(item)->SubmitReceived({database.get(), &cache, &stamps, nullptr});
    }
    ULONG MessageCount() {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(calendar_->GetContentsTable(0, table.Put()), S_OK);
        ULONG count = 0;
        table->GetRowCount(0, &count);
        return count;
    }

    std::string storeHex_;
    ComPtr<IMAPIFolder> contacts_;
};

TEST_F(SubmitTest, AnItemMadeByCreateItemBecomesAMessageOfItsFolderAndIsNotReportedBack) {
    ComPtr<korrel3::IItem> item = CreateItem(StreamOf(u"Created", {u"Ann"}, u"Agenda"),
                                             "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    ASSERT_EQ(item->Submit(), S_OK);
    Bstr entry, store;
    item->get_EntryID(entry.Put());
    item->get_StoreID(store.Put());
    ASSERT_FALSE(entry.utf8().empty());
    EXPECT_EQ(store.utf8(), storeHex_);
    ComPtr<IMessage> written = Open<IMessage>(*BinFromHex(entry.utf8()), MAPI_MESSAGE);
    EXPECT_EQ(TextOf(written.Get(), PR_SUBJECT_W), u"Created");
    EXPECT_EQ(RecipientNames(written.Get()), std::vector<std::u16string>{u"Ann"});
    EXPECT_EQ(AttachmentCount(written.Get()), 1u);

    auto row = MakeObject<Item>(korrel::Module(), session_.Get());
    row->put_ID(Bstr(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}").get());
    ASSERT_EQ(row->DBReadByID(), S_OK);
    EXPECT_EQ(row->version(), 3.0);
    Bstr rowEntry;
    row->get_EntryID(rowEntry.Put());
    EXPECT_EQ(rowEntry.utf8(), entry.utf8());

    // The fingerprint was stored with the write: the folder's batches find nothing new.
    EXPECT_FALSE(session_->HashDatabase("{CALENDAR}").GetHash(entry.utf8()).hash.empty());
    ServeForQuietPeriod();
    ServeForQuietPeriod();
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(SubmitTest, AnOverwriteReplacesEverythingTheOldMessageHadWithoutAReport) {
    const Binary entry = SettledMessage();
    const size_t before = Reports();
    Bstr id;
    ComPtr<korrel3::IItem> recorded = RecordedItem(entry, &id);
    // The item's message is replaced by the client's, then submitted over the local one.
    ASSERT_EQ(recorded->put_Stream(StreamOf(u"New subject", {u"New One"}, u"New attachment").get()),
              S_OK);
    ASSERT_EQ(recorded->Submit(), S_OK);

    ComPtr<IMessage> written = Open<IMessage>(entry, MAPI_MESSAGE);
    EXPECT_EQ(TextOf(written.Get(), PR_SUBJECT_W), u"New subject");
    EXPECT_EQ(TextOf(written.Get(), PR_BODY_W), u"(none)");  // only the old message had it
    EXPECT_EQ(RecipientNames(written.Get()), std::vector<std::u16string>{u"New One"});
    ASSERT_EQ(AttachmentCount(written.Get()), 1u);
    EXPECT_EQ(TextOf(Embedded(written.Get()).Get(), PR_SUBJECT_W), u"New attachment");
    EXPECT_EQ(RowEntry(id.utf8()), Hex(entry));  // the same ID still names the message

    ServeForQuietPeriod();
    ServeForQuietPeriod();
    EXPECT_EQ(Reports(), before);
}

// "UpdateReadStatus" TRUE takes the item's UnRead; FALSE always leaves the message unread.
TEST_F(SubmitTest, TheReadStateFollowsUpdateReadStatusAndUnRead) {
    const struct {
        bool updateReadStatus;
        VARIANT_BOOL unread;
        bool expectRead;
    } cases[] = {
        {true, VARIANT_FALSE, true}, {true, VARIANT_TRUE, false}, {false, VARIANT_FALSE, false}};
    ComPtr<korrel3::IOptions> options;
    ASSERT_EQ(folder_->get_Options(options.Put()), S_OK);
    Variant option;
    ASSERT_EQ(options->get_Item(Variant("UpdateReadStatus").get(), option.Put()), S_OK);
    auto updateReadStatus = QueryTo<korrel3::IOption>(option.get().punkVal);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.updateReadStatus << " " << c.unread);
        ASSERT_EQ(updateReadStatus->put_Value(Variant(c.updateReadStatus).get()), S_OK);
        ComPtr<korrel3::IItem> item = CreateItem(StreamOf(u"Read state", {}, u"a"), "{READ}");
        item->put_UnRead(c.unread);
        ASSERT_EQ(item->Submit(), S_OK);
        Bstr entry;
        item->get_EntryID(entry.Put());
        ComPtr<IMessage> written = Open<IMessage>(*BinFromHex(entry.utf8()), MAPI_MESSAGE);
        const LONG flags = LongOf(PropsOf(written.Get()), PR_MESSAGE_FLAGS);
        EXPECT_EQ((flags & MSGFLAG_READ) != 0, c.expectRead);
    }
}

TEST_F(SubmitTest, ADeletionRemovesTheMessageItsRowAndFingerprintWithoutAReport) {
    const Binary entry = SettledMessage();
    const size_t before = Reports();
    Bstr id;
    ComPtr<korrel3::IItem> recorded = RecordedItem(entry, &id);
    ASSERT_EQ(recorded->put_Action(korrel3::kr_ac_Deleted), S_OK);
    ASSERT_EQ(recorded->Submit(), S_OK);

    ComPtr<IUnknown> gone;
    ULONG type = 0;
    EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(entry.size()),
                                reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(entry.data())),
                                nullptr, 0, &type, gone.Put()),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(RowEntry(id.utf8()), "");
    EXPECT_TRUE(session_->HashDatabase("{CALENDAR}").GetHash(Hex(entry)).hash.empty());
    ServeForQuietPeriod();
    ServeForQuietPeriod();
    EXPECT_EQ(Reports(), before);
}

TEST_F(SubmitTest, AnItemWithoutStoreIdIsRefusedAndWritesNothing) {
    auto item = MakeObject<Item>(korrel::Module(), session_.Get());
    ASSERT_EQ(item->put_Stream(StreamOf(u"Nowhere", {}, u"a").get()), S_OK);
    const ULONG before = MessageCount();
    EXPECT_EQ(item->Submit(), E_INVALIDARG);
    EXPECT_EQ(MessageCount(), before);
}

// The store refuses the save after the local message was emptied and filled anew: the old
// message is still whole. The database refuses the row: the old row still maps the ID. Both
// forms of submission.
TEST_F(SubmitTest, AFailedWriteOrRowAppendKeepsTheOldMessageAndRow) {
    for (const bool received : {false, true}) {
        SCOPED_TRACE(received ? "receive form" : "Submit");
        const Binary entry = SettledMessage();
        Bstr id;
        ComPtr<korrel3::IItem> recorded = RecordedItem(entry, &id);
        ASSERT_EQ(recorded->put_Stream(StreamOf(u"Never saved", {u"Nobody"}, u"b").get()), S_OK);

        RunSql(ann_,
               "CREATE TRIGGER refuse BEFORE UPDATE ON messages "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        EXPECT_TRUE(FAILED(SubmitIn(recorded.Get(), received)));
        RunSql(ann_, "DROP TRIGGER refuse");
        ComPtr<IMessage> old = Open<IMessage>(entry, MAPI_MESSAGE);
        EXPECT_EQ(TextOf(old.Get(), PR_SUBJECT_W), u"Old subject");
        EXPECT_EQ(TextOf(old.Get(), PR_BODY_W), u"old body");
        EXPECT_EQ(RecipientNames(old.Get()), (std::vector<std::u16string>{u"Old One", u"Old Two"}));
        ASSERT_EQ(AttachmentCount(old.Get()), 1u);
        EXPECT_EQ(TextOf(Embedded(old.Get()).Get(), PR_SUBJECT_W), u"Old attachment");
        EXPECT_EQ(RowEntry(id.utf8()), Hex(entry));

        RunSql(database_,
               "CREATE TRIGGER refuse BEFORE INSERT ON tblItem "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        EXPECT_TRUE(FAILED(SubmitIn(recorded.Get(), received)));
        RunSql(database_, "DROP TRIGGER refuse");
        EXPECT_EQ(RowEntry(id.utf8()), Hex(entry));
    }
}

// The read state is set after the save; when only that fails, the write stands (message,
// row and fingerprint) and the caller hears of success: the failure is traced.
TEST_F(SubmitTest, AReadStateThatCannotBeSetAfterASuccessfulWriteIsOnlyTraced) {
    const Binary entry = SettledMessage();
    Bstr id;
    ComPtr<korrel3::IItem> recorded = RecordedItem(entry, &id);
    ASSERT_EQ(recorded->put_Stream(StreamOf(u"Rescheduled", {u"Nobody"}, u"b").get()), S_OK);
    RunSql(ann_,
           "CREATE TRIGGER refuse BEFORE UPDATE OF flags ON messages WHEN NEW.props IS OLD.props "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(SubmitIn(recorded.Get(), false), S_OK);
    RunSql(ann_, "DROP TRIGGER refuse");
    ComPtr<IMessage> written = Open<IMessage>(entry, MAPI_MESSAGE);
    EXPECT_EQ(TextOf(written.Get(), PR_SUBJECT_W), u"Rescheduled");
    EXPECT_EQ(RowEntry(id.utf8()), Hex(entry));
}

// A received item: the excluded properties (a tag, and "FileAs" for the contact's named
// property) stay out, the message arrives unread whatever UnRead says, the client hears of
// it afterwards, and the write is not reported back.
TEST_F(SubmitTest, TheReceiveFormLeavesOutExclusionsArrivesUnreadAndIsPostprocessed) {
    ComPtr<IMessage> message;
    ASSERT_EQ(contacts_->CreateMessage(nullptr, 0, message.Put()), S_OK);
    SetText(message.Get(), PR_SUBJECT_W, u"Received");
    SetText(message.Get(), PR_BODY_W, u"private body");
    GUID set = MakeGuid("00062004-0000-0000-C000-000000000046");
    MAPINAMEID name{&set, MNID_ID, {0x8005}};
    MAPINAMEID* names[] = {&name};
    SPropTagArray* tags = nullptr;
    ASSERT_EQ(message->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    const ULONG fileAs = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE);
    MAPIFreeBuffer(tags);
    SetText(message.Get(), fileAs, u"Doe, Ann");
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto source = MakeObject<Item>(korrel::Module(), session_.Get());
    ASSERT_EQ(source->put_Raw(message.Get()), S_OK);
    Variant image;
    ASSERT_EQ(source->get_Stream(image.Put()), S_OK);

    ComPtr<korrel3::IItem> item = CreateItem(image, "{RECEIVED}");
    SAFEARRAYBOUND bound{2, 0};
    SAFEARRAY* excluded = SafeArrayCreate(VT_VARIANT, 1, &bound);
    LONG index = 0;
    Variant first("FileAs"), second(static_cast<LONG>(PR_BODY_W));
    SafeArrayPutElement(excluded, &index, first.ptr());
    index = 1;
    SafeArrayPutElement(excluded, &index, second.ptr());
    ASSERT_EQ(item->put_ExcludedProperties(&excluded), S_OK);
    SafeArrayDestroy(excluded);
    item->put_UnRead(VARIANT_FALSE);  // "UpdateReadStatus" is TRUE: Submit would mark it read

    ASSERT_EQ(SubmitIn(item.Get(), true), S_OK);
    Bstr entry;
    item->get_EntryID(entry.Put());
    ComPtr<IMessage> written = Open<IMessage>(*BinFromHex(entry.utf8()), MAPI_MESSAGE);
    EXPECT_EQ(TextOf(written.Get(), PR_SUBJECT_W), u"Received");
    EXPECT_EQ(TextOf(written.Get(), PR_BODY_W), u"(none)");
    const auto props = PropsOf(written.Get());
    EXPECT_FALSE(std::any_of(props.begin(), props.end(), [](const Property& p) {
        const auto* text = std::get_if<std::u16string>(&p.value);
        return text != nullptr && *text == u"Doe, Ann";
    }));
    EXPECT_EQ(LongOf(props, PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
    EXPECT_EQ(RowEntry("{RECEIVED}"), entry.utf8());
    EXPECT_EQ(Count("onPostprocess"), 1u);
    ServeForQuietPeriod();
    ServeForQuietPeriod();
    EXPECT_EQ(Reports(), 0u);
}

// Batches report another thread's messages to the client (which calls the library back from
// its callbacks) while the client's thread submits items of its own into the same folder:
// every message of the other thread is reported once, none of the client's writes.
TEST_F(SubmitTest, SubmitsRunAlongsideBatchesAndTheirCallbacks) {
    constexpr int kEach = 8;
    std::mutex reportedMutex;  // guards reported
    std::multiset<std::string> reported;
    const Bstr storeId(storeHex_);
    client_->onReport = [&](korrel3::IItem* item, VARIANT_BOOL* ignore) {
        Bstr entry;
        item->get_EntryID(entry.Put());
        VARIANT_BOOL locked = VARIANT_TRUE;
        EXPECT_EQ(session_->IsItemLocked(entry.get(), storeId.get(), &locked), S_OK);
        *ignore = VARIANT_TRUE;
        std::lock_guard lock(reportedMutex);
        reported.insert(entry.utf8());
    };
    std::vector<Variant> images;
    for (int i = 0; i < kEach; ++i)
        images.push_back(StreamOf(u"Submitted", {u"Ann"}, u"a"));

    std::set<std::string> saved;  // written by the other thread, read after it is joined
    std::thread user([&] {
        for (int i = 0; i < kEach; ++i)
            saved.insert(Hex(SaveMessage(calendar_.Get(), u"Saved elsewhere")));
    });
    std::set<std::string> submitted;
    for (int i = 0; i < kEach; ++i) {
        ComPtr<korrel3::IItem> item = CreateItem(images[static_cast<size_t>(i)], "");
        ASSERT_EQ(item->Submit(), S_OK);
        Bstr entry;
        item->get_EntryID(entry.Put());
        submitted.insert(entry.utf8());
        com::CoRunPendingCalls();
    }
    user.join();
    EXPECT_TRUE(ServeUntil([&] {
        std::lock_guard lock(reportedMutex);
        return reported.size() >= saved.size();
    }));
    ServeForQuietPeriod();
    std::lock_guard lock(reportedMutex);
    EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), saved);
    EXPECT_EQ(reported.size(), saved.size());  // each once
    for (const std::string& entry : submitted)
        EXPECT_EQ(reported.count(entry), 0u);
}

}  // namespace
