/*
 * Drives the MAPI session layer end to end: logon rules, the message-store table, the calendar,
 * named properties, saving and reopening messages, contents tables, short-term and long-term entry
 * identifiers, deletion, and identifier checks. SessionTest builds on MapiFixture, which supplies
 * session_, root_ and the OpenCalendar, Open, SaveMessage, BinaryProp and SetShortTermTableIds
 * helpers used here. Its SetUp adds a public-folder store to the profile and logs on again, so the
 * session lists two stores. Memory that MAPI hands out is returned with MAPIFreeBuffer or
 * FreeProws.
 */
#include <gtest/gtest.h>

#include "mapi_fixture.h"

namespace {

using namespace mapi;

// Property set of the named property that the calendar test requests.
constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");

// The mailbox and a public-folder store, both in the default profile.
class SessionTest : public mapi_test::MapiFixture {
  protected:
    // The store file is created before the base SetUp runs and is then registered in the profile.
    // The session is dropped and a new logon picks up the profile with both stores.
    void SetUp() override {
        std::string publicFolders = (root_.path() / "public.store").string();
        ASSERT_EQ(CreateStore(publicFolders, u"Public Folders", kStoreKindPublicFolders), S_OK);
        MapiFixture::SetUp();
        ASSERT_EQ(
            AddProfileStore("Outlook", {publicFolders, "Public Folders", kStoreKindPublicFolders}),
            S_OK);
        session_.Reset();  // log on again to see the second store
        ASSERT_EQ(
            MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session_.Put()),
            S_OK);
    }
};

// Logon gives MAPI_E_NOT_INITIALIZED before MAPIInitialize. Afterwards it gives
// MAPI_E_LOGON_FAILED both for the default profile and for a named profile that does not exist.
// MAPIUninitialize balances the successful initialise.
TEST(LogonTest, NeedsInitialisationAndAProfile) {
    testing_support::TempRoot root;
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.Put()),
              MAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.Put()),
              MAPI_E_LOGON_FAILED);
    EXPECT_EQ(MAPILogonEx(0, u"Nobody", nullptr, MAPI_EXTENDED, session.Put()),
              MAPI_E_LOGON_FAILED);
    MAPIUninitialize();
}

TEST_F(SessionTest, AppointmentsAreSavedInTheCalendarAndFoundAgain) {
    ComPtr<IMAPITable> stores;
    ASSERT_EQ(session_->GetMsgStoresTable(0, stores.Put()), S_OK);
    SRowSet* storeRows = nullptr;
    // Exactly two stores come back: the fixture's mailbox and, in row 1, the public-folder store
    // added in SetUp, as its PR_STORE_KIND confirms.
    ASSERT_EQ(stores->QueryRows(10, 0, &storeRows), S_OK);
    ASSERT_EQ(storeRows->cRows, 2u);
    const SPropValue* kind =
        PpropFindProp(storeRows->aRow[1].lpProps, storeRows->aRow[1].cValues, PR_STORE_KIND);
    EXPECT_EQ(kind->Value.l, kStoreKindPublicFolders);
    FreeProws(storeRows);
    auto calendar = OpenCalendar();
    ASSERT_TRUE(calendar);
    // A ULONG array holding a count followed by tags has the shape of SPropTagArray, so it is cast
    // instead of allocated; every column list below uses the same pattern.
    ULONG nameTag[] = {1, PR_DISPLAY_NAME_A};
    ULONG count = 0;
    SPropValue* name = nullptr;
    ASSERT_EQ(calendar->GetProps(reinterpret_cast<SPropTagArray*>(nameTag), 0, &count, &name),
              S_OK);
    EXPECT_STREQ(name[0].Value.lpszA, "Calendar");
    MAPIFreeBuffer(name);

    // The label named property, created on first use.
    GUID set = PSETID_Appointment;
    MAPINAMEID label{&set, MNID_ID, {}};
    label.Kind.lID = 0x8214;
    MAPINAMEID* names[] = {&label};
    SPropTagArray* tags = nullptr;
    // MAPI_CREATE assigns an ID when the name is new. The type part of the returned tag is then
    // replaced with PT_LONG, so the tag can carry the long value 3 below.
    ASSERT_EQ(calendar->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    ULONG labelTag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_LONG);
    MAPIFreeBuffer(tags);

    ComPtr<IMessage> message;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, message.Put()), S_OK);
    SPropValue props[3] = {};
    props[0].ulPropTag = PR_SUBJECT_W;
    props[0].Value.lpszW = const_cast<char16_t*>(u"Planning");
    props[1].ulPropTag = PR_MESSAGE_CLASS_W;
    props[1].Value.lpszW = const_cast<char16_t*>(u"IPM.Appointment");
    props[2].ulPropTag = labelTag;
    props[2].Value.l = 3;
    ASSERT_EQ(message->SetProps(3, props, nullptr), S_OK);
    // KEEP_OPEN_READWRITE leaves the message writable after the save, which the unsaved edit below
    // depends on.
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    Binary messageId = BinaryProp(message.Get(), PR_ENTRYID);

    // A change that is not saved does not reach the store.
    props[0].Value.lpszW = const_cast<char16_t*>(u"Never saved");
    // Only props[0] is sent. Releasing the message without SaveChanges must discard this subject,
    // so the reopened message still reads "Planning".
    ASSERT_EQ(message->SetProps(1, props, nullptr), S_OK);
    message.Reset();

    auto reopened = Open<IMessage>(messageId, MAPI_MESSAGE);
    ASSERT_TRUE(reopened);
    ULONG wanted[] = {2, PR_SUBJECT_W, labelTag};
    SPropValue* values = nullptr;
    ASSERT_EQ(reopened->GetProps(reinterpret_cast<SPropTagArray*>(wanted), 0, &count, &values),
              S_OK);
    EXPECT_EQ(std::u16string(values[0].Value.lpszW), u"Planning");
    EXPECT_EQ(values[1].Value.l, 3);
    MAPIFreeBuffer(values);

    // The contents table lists it with the standard columns.
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(calendar->GetContentsTable(0, contents.Put()), S_OK);
    ULONG columns[] = {4, PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS};
    ASSERT_EQ(contents->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0), S_OK);
    SRowSet* rows = nullptr;
    // Up to 20 rows are asked for, and exactly one comes back because the calendar holds only the
    // new appointment.
    ASSERT_EQ(contents->QueryRows(20, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue& rowId = rows->aRow[0].lpProps[0];
    EXPECT_EQ(Binary(rowId.Value.bin.lpb, rowId.Value.bin.lpb + rowId.Value.bin.cb), messageId);
    EXPECT_GT(rows->aRow[0].lpProps[1].Value.l, 0);
    FreeProws(rows);
    // Any other property of the message is a column too.
    ULONG subject[] = {1, PR_SUBJECT_W};
    ASSERT_EQ(contents->SetColumns(reinterpret_cast<SPropTagArray*>(subject), 0), S_OK);
    // The previous QueryRows moved the cursor past the only row; without seeking back to the
    // beginning, this query would return no rows.
    ASSERT_EQ(contents->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    ASSERT_EQ(contents->QueryRows(20, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_EQ(std::u16string(rows->aRow[0].lpProps[0].Value.lpszW), u"Planning");
    FreeProws(rows);

    // The short-term form of an identifier names the same message.
    EntryId shortTerm;
    // The saved long-term identifier is decoded, given the short-term flag and encoded again. The
    // result is a different byte string that CompareEntryIDs still reports as the same object.
    ASSERT_EQ(EntryId::Decode(messageId.data(), static_cast<ULONG>(messageId.size()), &shortTerm),
              S_OK);
    shortTerm.shortTerm = true;
    Binary shortId = shortTerm.Encode();
    ULONG same = 0;
    ASSERT_EQ(session_->CompareEntryIDs(static_cast<ULONG>(messageId.size()),
                                        reinterpret_cast<ENTRYID*>(messageId.data()),
                                        static_cast<ULONG>(shortId.size()),
                                        reinterpret_cast<ENTRYID*>(shortId.data()), 0, &same),
              S_OK);
    EXPECT_EQ(same, 1u);

    SBinary item{static_cast<ULONG>(messageId.size()), messageId.data()};
    ENTRYLIST list{1, &item};
    // After the delete, the well-formed identifier opens nothing. Changing one byte of a copy
    // makes OpenEntry reject the identifier itself instead of reporting it missing.
    ASSERT_EQ(calendar->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    ULONG type = 0;
    ComPtr<IUnknown> gone;
    EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(messageId.size()),
                                  reinterpret_cast<ENTRYID*>(messageId.data()), nullptr, 0, &type,
                                  gone.Put()),
              MAPI_E_NOT_FOUND);
    Binary bad = messageId;
    bad[20] = 99;
    EXPECT_EQ(
        session_->OpenEntry(static_cast<ULONG>(bad.size()), reinterpret_cast<ENTRYID*>(bad.data()),
                            nullptr, 0, &type, gone.Put()),
        MAPI_E_INVALID_ENTRYID);
}

// SetShortTermTableIds is on only while GetContentsTable runs and is off again before columns are
// set and rows read, so the table keeps the choice made when it was created.
TEST_F(SessionTest, TablesCanGiveShortTermIdentifiersThatOpenTheSameMessage) {
    auto calendar = OpenCalendar();
    Binary longTerm = SaveMessage(calendar.Get(), u"Review");
    SetShortTermTableIds(true);
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(calendar->GetContentsTable(0, contents.Put()), S_OK);
    SetShortTermTableIds(false);
    ULONG idColumn[] = {1, PR_ENTRYID};
    ASSERT_EQ(contents->SetColumns(reinterpret_cast<SPropTagArray*>(idColumn), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(contents->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
    Binary shortTerm(id.lpb, id.lpb + id.cb);
    FreeProws(rows);
    // MAPI marks short-term identifiers in their first flags byte, so that byte is non-zero and
    // the identifier differs from the long-term one.
    EXPECT_NE(shortTerm[0], 0);
    EXPECT_NE(shortTerm, longTerm);
    // It opens the message, whose own PR_ENTRYID is the long-term form.
    auto message = Open<IMessage>(shortTerm, MAPI_MESSAGE);
    ASSERT_TRUE(message);
    EXPECT_EQ(BinaryProp(message.Get(), PR_ENTRYID), longTerm);
}

}  // namespace
