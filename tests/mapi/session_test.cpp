#include "mapi/session.h"

#include <gtest/gtest.h>

#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "temp_root.h"

namespace {

using namespace mapi;

constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");

class SessionTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ann_ = (root_.path() / "ann.store").string();
        ASSERT_EQ(CreateStore(ann_, u"Mailbox - Ann", kStoreKindMailbox), S_OK);
        ASSERT_EQ(CreateStore((root_.path() / "public.store").string(), u"Public Folders",
                              kStoreKindPublicFolders),
                  S_OK);
        ASSERT_EQ(CreateProfile("Outlook"), S_OK);
        ASSERT_EQ(AddProfileStore("Outlook", {ann_, "Mailbox - Ann", kStoreKindMailbox}), S_OK);
        ASSERT_EQ(AddProfileStore("Outlook",
                                  {(root_.path() / "public.store").string(), "Public Folders", 5}),
                  S_OK);
        ASSERT_EQ(SetDefaultProfile("Outlook"), S_OK);
        MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
        ASSERT_EQ(MAPIInitialize(&init), S_OK);
        ASSERT_EQ(
            MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session_.Put()),
            S_OK);
    }
    void TearDown() override {
        session_.Reset();
        MAPIUninitialize();
    }

    // The first store of the profile, through the message-store table.
    ComPtr<IMsgStore> OpenFirstStore() {
        ComPtr<IMAPITable> stores;
        EXPECT_EQ(session_->GetMsgStoresTable(0, stores.Put()), S_OK);
        SRowSet* rows = nullptr;
        EXPECT_EQ(stores->QueryRows(10, 0, &rows), S_OK);
        EXPECT_EQ(rows->cRows, 2u);
        const SPropValue* entryId =
            PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_ENTRYID);
        const SPropValue* kind =
            PpropFindProp(rows->aRow[1].lpProps, rows->aRow[1].cValues, PR_STORE_KIND);
        EXPECT_EQ(kind->Value.l, kStoreKindPublicFolders);
        ComPtr<IMsgStore> store;
        EXPECT_EQ(session_->OpenMsgStore(0, entryId->Value.bin.cb,
                                         reinterpret_cast<ENTRYID*>(entryId->Value.bin.lpb),
                                         nullptr, MDB_WRITE | MDB_NO_MAIL, store.Put()),
                  S_OK);
        FreeProws(rows);
        return store;
    }
    // The value of a binary property of an object, as bytes.
    static Binary BinaryProp(IMAPIProp* object, ULONG tag) {
        ULONG tags[] = {1, tag};
        ULONG count = 0;
        SPropValue* values = nullptr;
        EXPECT_EQ(object->GetProps(reinterpret_cast<SPropTagArray*>(tags), 0, &count, &values),
                  S_OK);
        Binary bytes(values[0].Value.bin.lpb, values[0].Value.bin.lpb + values[0].Value.bin.cb);
        MAPIFreeBuffer(values);
        return bytes;
    }
    template <class I>
    ComPtr<I> Open(IMAPISession* session, const Binary& entryId, ULONG expectedType) {
        ULONG type = 0;
        ComPtr<IUnknown> object;
        EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(entryId.size()),
                                     reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(entryId.data())),
                                     nullptr, MAPI_MODIFY, &type, object.Put()),
                  S_OK);
        EXPECT_EQ(type, expectedType);
        return QueryTo<I>(object.Get());
    }

    std::string ann_;
    ComPtr<IMAPISession> session_;
};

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
    ComPtr<IMsgStore> store = OpenFirstStore();
    ASSERT_TRUE(store);
    Binary calendarId = BinaryProp(store.Get(), PR_IPM_APPOINTMENT_ENTRYID);
    auto calendar = Open<IMAPIFolder>(session_.Get(), calendarId, MAPI_FOLDER);
    ASSERT_TRUE(calendar);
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
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    Binary messageId = BinaryProp(message.Get(), PR_ENTRYID);

    // A change that is not saved does not reach the store.
    props[0].Value.lpszW = const_cast<char16_t*>(u"Never saved");
    ASSERT_EQ(message->SetProps(1, props, nullptr), S_OK);
    message.Reset();

    auto reopened = Open<IMessage>(session_.Get(), messageId, MAPI_MESSAGE);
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
    ASSERT_EQ(contents->QueryRows(20, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue& rowId = rows->aRow[0].lpProps[0];
    EXPECT_EQ(Binary(rowId.Value.bin.lpb, rowId.Value.bin.lpb + rowId.Value.bin.cb), messageId);
    EXPECT_GT(rows->aRow[0].lpProps[1].Value.l, 0);
    FreeProws(rows);

    // The short-term form of an identifier names the same message.
    EntryId shortTerm;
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

}  // namespace
