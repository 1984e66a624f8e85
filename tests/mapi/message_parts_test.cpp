// Recipients and attachments of messages: editing them, saving, reopening and copying.
#include <gtest/gtest.h>

#include "message_helpers.h"

namespace {

using namespace mapi;

using namespace mapi_test;
using MessagePartsTest = MapiFixture;

// Adds three recipients, then changes and removes them by the PR_ROWID that the recipient table
// reports. It checks that bad calls return errors without changing the list, then saves, reopens
// and looks at what the store kept. Last, it replaces the whole list.
TEST_F(MessagePartsTest, RecipientsAreAddedModifiedRemovedAndKept) {
    auto calendar = OpenCalendar();
    ComPtr<IMessage> message;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, message.Put()), S_OK);
    ASSERT_EQ(Modify(message.Get(), MODRECIP_ADD, u"Ann", MAPI_TO), S_OK);
    ASSERT_EQ(Modify(message.Get(), MODRECIP_ADD, u"Room 4", MAPI_BCC), S_OK);
    ASSERT_EQ(Modify(message.Get(), MODRECIP_ADD, u"Bob", MAPI_CC), S_OK);
    auto rows = Recipients(message.Get());
    ASSERT_EQ(rows.size(), 3u);
    // The rows are read in the order they were added, so index 1 is the BCC room and index 2 is
    // Bob. These row ids are the only key that MODRECIP_MODIFY and MODRECIP_REMOVE match on.
    LONG roomRow = LongOf(rows[1], PR_ROWID);
    LONG bobRow = LongOf(rows[2], PR_ROWID);
    EXPECT_NE(roomRow, LongOf(rows[0], PR_ROWID));

    // With a row id and a name, Modify sends three values: PR_ROWID, the new display name and the
    // type.
    ASSERT_EQ(Modify(message.Get(), MODRECIP_MODIFY, u"Room 5", MAPI_BCC, roomRow), S_OK);
    // A null name makes Modify send only PR_ROWID, so the list entry holds one value.
    ASSERT_EQ(Modify(message.Get(), MODRECIP_REMOVE, nullptr, 0, bobRow), S_OK);
    // Unknown rows, and flags the call does not know, change nothing.
    EXPECT_EQ(Modify(message.Get(), MODRECIP_REMOVE, nullptr, 0, bobRow), MAPI_E_NOT_FOUND);
    // No recipient holds row id 99, so the modify has nothing to match.
    EXPECT_EQ(Modify(message.Get(), MODRECIP_MODIFY, u"Nobody", MAPI_TO, 99), MAPI_E_NOT_FOUND);
    // 0x100 is not a MODRECIP flag. The row id defaults to 0, so only the name and type are sent.
    EXPECT_EQ(Modify(message.Get(), 0x100, u"Nobody", MAPI_TO), MAPI_E_UNKNOWN_FLAGS);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    // The entry id must be read before Reset releases the message, because the reopen can only
    // find the saved message by this id.
    Binary id = BinaryProp(message.Get(), PR_ENTRYID);
    message.Reset();

    auto reopened = Open<IMessage>(id, MAPI_MESSAGE);
    rows = Recipients(reopened.Get());
    // Bob is gone and none of the three failing calls added or changed a row, which leaves Ann and
    // Room 5.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(NameOf(rows[0]), u"Ann");
    EXPECT_EQ(NameOf(rows[1]), u"Room 5");
    // The modify replaced the name but kept the type it was given, MAPI_BCC.
    EXPECT_EQ(LongOf(rows[1], PR_RECIPIENT_TYPE), MAPI_BCC);

    // Without flags the list replaces every recipient.
    ASSERT_EQ(Modify(reopened.Get(), 0, u"Carol", MAPI_TO), S_OK);
    // The replacement is not saved. The table of the open object shows it right away.
    rows = Recipients(reopened.Get());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(NameOf(rows[0]), u"Carol");
}

// Saves two by-value attachments, leaves a third unsaved and deletes one. It then checks the
// message flags and copies the message into the contacts folder. The copy must keep the attachment
// number, file name and data, and must refuse changes when opened read-only.
TEST_F(MessagePartsTest, AttachmentsReachTheStoreWithTheMessageAndTravelWithCopies) {
    auto calendar = OpenCalendar();
    ComPtr<IMessage> message;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, message.Put()), S_OK);
    // The data holds a zero byte, so a binary that was cut short at a NUL would fail the
    // comparison below.
    const Binary data = {'a', 'g', 'e', 'n', 'd', 'a', 0, 1, 2};
    for (const char16_t* file : {u"agenda.txt", u"minutes.txt"}) {
        ULONG number = 0;
        ComPtr<IAttach> attach;
        // Each attachment is saved with its own SaveChanges; the message itself stays unsaved
        // until later.
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Put()), S_OK);
        SPropValue props[3] = {};
        props[0].ulPropTag = PR_ATTACH_METHOD;
        props[0].Value.l = ATTACH_BY_VALUE;
        props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
        props[1].Value.lpszW = const_cast<char16_t*>(file);
        props[2].ulPropTag = PR_ATTACH_DATA_BIN;
        props[2].Value.bin = {static_cast<ULONG>(data.size()), const_cast<BYTE*>(data.data())};
        ASSERT_EQ(attach->SetProps(3, props, nullptr), S_OK);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
    }
    // An attachment created and never saved does not appear.
    ULONG unsaved = 0;
    ComPtr<IAttach> dropped;
    // `dropped` lives until the test ends but is never saved, so the table must not list it.
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &unsaved, dropped.Put()), S_OK);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(message->GetAttachmentTable(0, table.Put()), S_OK);
    auto rows = AllRows(table.Get());
    ASSERT_EQ(rows.size(), 2u);
    // The numbers come from the attachment table. If PR_ATTACH_NUM were missing, LongOf's -1 would
    // become the largest ULONG.
    ULONG first = static_cast<ULONG>(LongOf(rows[0], PR_ATTACH_NUM));
    ULONG second = static_cast<ULONG>(LongOf(rows[1], PR_ATTACH_NUM));
    EXPECT_NE(first, second);
    EXPECT_NE(unsaved, second);
    // A second delete of the same number finds nothing.
    ASSERT_EQ(message->DeleteAttach(first, 0, nullptr, 0), S_OK);
    EXPECT_EQ(message->DeleteAttach(first, 0, nullptr, 0), MAPI_E_NOT_FOUND);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    // The second attachment is still there after the delete, so the saved message must keep
    // MSGFLAG_HASATTACH.
    EXPECT_NE(LongOf(PropsOf(message.Get()), PR_MESSAGE_FLAGS) & MSGFLAG_HASATTACH, 0);
    Binary id = BinaryProp(message.Get(), PR_ENTRYID);
    message.Reset();

    // A copy into another folder carries the attachment along.
    ComPtr<IMsgStore> store = OpenFirstStore();
    // The destination is another folder of the same first store.
    auto contacts = Open<IMAPIFolder>(BinaryProp(store.Get(), PR_IPM_CONTACT_ENTRYID), MAPI_FOLDER);
    SBinary entry{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &entry};
    ASSERT_EQ(calendar->CopyMessages(&list, nullptr, contacts.Get(), 0, nullptr, 0), S_OK);
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(contacts->GetContentsTable(0, contents.Put()), S_OK);
    // The array is laid out like an SPropTagArray, a count of 1 and then the tag. Each row
    // therefore holds only the entry id, which copies[0][0] reads.
    ULONG idColumn[] = {1, PR_ENTRYID};
    ASSERT_EQ(contents->SetColumns(reinterpret_cast<SPropTagArray*>(idColumn), 0), S_OK);
    auto copies = AllRows(contents.Get());
    // Exactly one row means the contacts folder was empty before the copy.
    ASSERT_EQ(copies.size(), 1u);
    auto copy = Open<IMessage>(std::get<Binary>(copies[0][0].value), MAPI_MESSAGE);

    ComPtr<IAttach> attach;
    // The copy keeps the attachment numbers: the deleted first number is absent and the second
    // opens under its old number.
    EXPECT_EQ(copy->OpenAttach(first, nullptr, 0, attach.Put()), MAPI_E_NOT_FOUND);
    ASSERT_EQ(copy->OpenAttach(second, nullptr, 0, attach.Put()), S_OK);
    auto props = PropsOf(attach.Get());
    EXPECT_EQ(std::get<std::u16string>(FindProperty(props, PR_ATTACH_LONG_FILENAME_W)->value),
              u"minutes.txt");
    EXPECT_EQ(std::get<Binary>(FindProperty(props, PR_ATTACH_DATA_BIN)->value), data);
    // PR_ATTACH_SIZE must be larger than the 9 data bytes.
    EXPECT_GT(LongOf(props, PR_ATTACH_SIZE), static_cast<LONG>(data.size()));
    // Opened without MAPI_MODIFY, it takes no changes.
    SPropValue rename{};
    rename.ulPropTag = PR_ATTACH_LONG_FILENAME_W;
    rename.Value.lpszW = const_cast<char16_t*>(u"x");
    // OpenAttach got no MAPI_MODIFY flag, so the attachment is read-only.
    EXPECT_EQ(attach->SetProps(1, &rename, nullptr), MAPI_E_NO_ACCESS);
}

// A draft with no recipients cannot be submitted. Once it has one, submitting moves it out of
// drafts and the outbox into sent items and clears its unsent and submit flags.
TEST_F(MessagePartsTest, SubmittedMessagesLandInSentItemsAsSent) {
    ComPtr<IMsgStore> store = OpenFirstStore();
    auto drafts = Open<IMAPIFolder>(BinaryProp(store.Get(), PR_IPM_DRAFTS_ENTRYID), MAPI_FOLDER);
    auto outbox = Open<IMAPIFolder>(BinaryProp(store.Get(), PR_IPM_OUTBOX_ENTRYID), MAPI_FOLDER);
    auto sent = Open<IMAPIFolder>(BinaryProp(store.Get(), PR_IPM_SENTMAIL_ENTRYID), MAPI_FOLDER);
    ComPtr<IMessage> message;
    ASSERT_EQ(drafts->CreateMessage(nullptr, 0, message.Put()), S_OK);
    EXPECT_EQ(message->SubmitMessage(0), MAPI_E_NO_RECIPIENTS);
    ASSERT_EQ(Modify(message.Get(), MODRECIP_ADD, u"Bob", MAPI_TO), S_OK);
    ASSERT_EQ(message->SubmitMessage(0), S_OK);

    // The count starts at 99, so a failed GetRowCount cannot pass for an empty folder.
    auto countOf = [](IMAPIFolder* folder) {
        ComPtr<IMAPITable> contents;
        ULONG count = 99;
        EXPECT_EQ(folder->GetContentsTable(0, contents.Put()), S_OK);
        EXPECT_EQ(contents->GetRowCount(0, &count), S_OK);
        return count;
    };
    EXPECT_EQ(countOf(drafts.Get()), 0u);
    EXPECT_EQ(countOf(outbox.Get()), 0u);
    EXPECT_EQ(countOf(sent.Get()), 1u);
    LONG flags = LongOf(PropsOf(message.Get()), PR_MESSAGE_FLAGS);
    EXPECT_EQ(flags & (MSGFLAG_UNSENT | MSGFLAG_SUBMIT), 0);
    // The message object is still usable after submission, and its parent is now the sent items
    // folder.
    EXPECT_EQ(BinaryProp(message.Get(), PR_PARENT_ENTRYID), BinaryProp(sent.Get(), PR_ENTRYID));
}

TEST_F(MessagePartsTest, EmbeddedMessagesNestAndReachTheStore) {
    auto calendar = OpenCalendar();
    ComPtr<IMessage> message;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, message.Put()), S_OK);
    // Builds two levels: "forwarded", with recipient Carol, holds an attachment whose message is
    // "inner".
    AttachMessage(message.Get(), u"forwarded", u"inner");
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    Binary id = BinaryProp(message.Get(), PR_ENTRYID);
    message.Reset();

    auto reopened = Open<IMessage>(id, MAPI_MESSAGE);
    ComPtr<IAttach> attach;
    // The test expects the one attachment to open under number 1. Embedded, by contrast, looks the
    // number up in the attachment table.
    ASSERT_EQ(reopened->OpenAttach(1, nullptr, 0, attach.Put()), S_OK);
    EXPECT_EQ(LongOf(PropsOf(attach.Get()), PR_ATTACH_METHOD), ATTACH_EMBEDDED_MSG);
    auto forwarded = Embedded(reopened.Get());
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(TextOf(forwarded.Get(), PR_SUBJECT_W), u"forwarded");
    ASSERT_EQ(Recipients(forwarded.Get()).size(), 1u);
    // The inner attachment gives the forwarded message MSGFLAG_HASATTACH.
    EXPECT_NE(LongOf(PropsOf(forwarded.Get()), PR_MESSAGE_FLAGS) & MSGFLAG_HASATTACH, 0);
    auto inner = Embedded(forwarded.Get());
    ASSERT_TRUE(inner);
    EXPECT_EQ(TextOf(inner.Get(), PR_SUBJECT_W), u"inner");
    // Opened without MAPI_MODIFY, the embedded message takes no changes; an attachment
    // without one says so.
    EXPECT_EQ(forwarded->SaveChanges(0), MAPI_E_NO_ACCESS);
    ComPtr<IMessage> plain;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, plain.Put()), S_OK);
    ULONG number = 0;
    ComPtr<IAttach> empty;
    ASSERT_EQ(plain->CreateAttach(nullptr, 0, &number, empty.Put()), S_OK);
    ComPtr<IUnknown> none;
    // A new attachment with no embedded message has no PR_ATTACH_DATA_OBJ to open.
    EXPECT_EQ(empty->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, 0, none.Put()),
              MAPI_E_NOT_FOUND);
}

// CopyTo takes recipients and attachments (with embedded messages) unless the exclusion list
// names them, and replaces the destination's, so copying twice does not double them.
TEST_F(MessagePartsTest, CopyToCarriesRecipientsAndAttachmentsLessTheExclusions) {
    auto calendar = OpenCalendar();
    ComPtr<IMessage> source;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, source.Put()), S_OK);
    SetText(source.Get(), PR_SUBJECT_W, u"source");
    // A recipient property outside the table's usual columns travels too.
    SPropValue recipient[3] = {};
    recipient[0].ulPropTag = PR_DISPLAY_NAME_W;
    recipient[0].Value.lpszW = const_cast<char16_t*>(u"Dana");
    recipient[1].ulPropTag = PR_RECIPIENT_TYPE;
    recipient[1].Value.l = MAPI_TO;
    recipient[2].ulPropTag = PROP_TAG(PT_LONG, 0x5FFF);
    recipient[2].Value.l = 3;
    // Flags of 0 make ModifyRecipients replace the (empty) list with this one entry.
    ADRLIST list{1, {{0, 3, recipient}}};
    ASSERT_EQ(source->ModifyRecipients(0, &list), S_OK);
    AttachMessage(source.Get(), u"forwarded", u"inner");

    struct Case {
        std::vector<ULONG> excluded;
        size_t recipients, attachments;
    };
    // Each case lists the tags to exclude and the recipient and attachment counts expected after
    // the copy.
    const Case cases[] = {
        {{}, 1, 1},
        {{PR_MESSAGE_RECIPIENTS}, 0, 1},
        {{PR_MESSAGE_ATTACHMENTS, PR_MESSAGE_RECIPIENTS}, 0, 0},
    };
    for (const Case& c : cases) {
        // Builds an SPropTagArray in place: the count comes first, then the tags. With no
        // exclusions the array is just {0}.
        std::vector<ULONG> exclusions = {static_cast<ULONG>(c.excluded.size())};
        exclusions.insert(exclusions.end(), c.excluded.begin(), c.excluded.end());
        ComPtr<IMessage> target;
        ASSERT_EQ(calendar->CreateMessage(nullptr, 0, target.Put()), S_OK);
        // Copying twice into the same target shows that CopyTo replaces recipients and attachments
        // rather than adding to them.
        for (int copies = 0; copies < 2; ++copies)
            ASSERT_EQ(
                source->CopyTo(0, nullptr, reinterpret_cast<SPropTagArray*>(exclusions.data()), 0,
                               nullptr, &IidOf<IMessage>(), target.Get(), MAPI_DIALOG, nullptr),
                S_OK);
        ASSERT_EQ(target->SaveChanges(0), S_OK);
        // Reopening by entry id checks what the store kept, not what the open object holds.
        auto stored = Open<IMessage>(BinaryProp(target.Get(), PR_ENTRYID), MAPI_MESSAGE);
        EXPECT_EQ(TextOf(stored.Get(), PR_SUBJECT_W), u"source");
        auto rows = Recipients(stored.Get());
        ASSERT_EQ(rows.size(), c.recipients);
        if (!rows.empty()) {
            // The extra recipient property still holds 3 after the copy.
            EXPECT_EQ(LongOf(rows[0], PROP_TAG(PT_LONG, 0x5FFF)), 3);
        }
        ASSERT_EQ(AttachmentCount(stored.Get()), c.attachments);
        if (c.attachments == 0) continue;
        auto forwarded = Embedded(stored.Get());
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(Recipients(forwarded.Get()).size(), 1u);
        auto inner = Embedded(forwarded.Get());
        ASSERT_TRUE(inner);
        EXPECT_EQ(TextOf(inner.Get(), PR_SUBJECT_W), u"inner");
    }

    // MAPI_NOREPLACE keeps what the destination has.
    ComPtr<IMessage> kept;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, kept.Put()), S_OK);
    SetText(kept.Get(), PR_SUBJECT_W, u"mine");
    // MAPI_NOREPLACE keeps the target's own subject. The target had no recipients, so Dana is
    // still copied in.
    ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), kept.Get(),
                             MAPI_NOREPLACE, nullptr),
              S_OK);
    EXPECT_EQ(TextOf(kept.Get(), PR_SUBJECT_W), u"mine");
    EXPECT_EQ(Recipients(kept.Get()).size(), 1u);
}

// Named properties keep their names across stores whose name maps differ: the copy carries
// the destination's id for each name.
TEST_F(MessagePartsTest, CopyToAnotherStoreMapsNamedProperties) {
    // Adds a second mailbox store to the profile. The session is then dropped and logged on again,
    // so the new store can be opened at index 1.
    std::string bob = (root_.path() / "bob.store").string();
    ASSERT_EQ(CreateStore(bob, u"Mailbox - Bob", kStoreKindMailbox), S_OK);
    ASSERT_EQ(AddProfileStore("Outlook", {bob, "Mailbox - Bob", kStoreKindMailbox}), S_OK);
    session_.Reset();
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session_.Put()),
              S_OK);
    const GUID set = MakeGuid("00062002-0000-0000-C000-000000000046");
    // Maps the named property to an id in the object's store, creating the id if needed. It
    // returns 0 if no tag array comes back.
    auto idOf = [&](IMAPIProp* object, LONG lid) {
        MAPINAMEID name{const_cast<GUID*>(&set), MNID_ID, {}};
        name.Kind.lID = lid;
        MAPINAMEID* names[] = {&name};
        SPropTagArray* tags = nullptr;
        EXPECT_EQ(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
        ULONG id = tags ? PROP_ID(tags->aulPropTag[0]) : 0;
        MAPIFreeBuffer(tags);
        return id;
    };

    auto calendar = OpenCalendar();  // Ann's
    ComPtr<IMessage> source;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, source.Put()), S_OK);
    ULONG location = idOf(source.Get(), 0x8208);
    SetText(source.Get(), PROP_TAG(PT_UNICODE, location), u"Room 4");

    auto bobStore = OpenStoreAt(1);
    ASSERT_TRUE(bobStore);
    auto bobCalendar =
        Open<IMAPIFolder>(BinaryProp(bobStore.Get(), PR_IPM_APPOINTMENT_ENTRYID), MAPI_FOLDER);
    ComPtr<IMessage> target;
    ASSERT_EQ(bobCalendar->CreateMessage(nullptr, 0, target.Put()), S_OK);
    // Having Bob's store map another name first forces name 0x8208 onto a different id there than
    // in Ann's store.
    idOf(target.Get(), 0x8215);  // Bob's store numbers another name first
    ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), target.Get(), 0,
                             nullptr),
              S_OK);
    // Looks up the id for the same name on the target. The value must have been written under this
    // id, not under Ann's.
    ULONG bobLocation = idOf(target.Get(), 0x8208);
    EXPECT_NE(bobLocation, location);
    EXPECT_EQ(TextOf(target.Get(), PROP_TAG(PT_UNICODE, bobLocation)), u"Room 4");

    // So does CopyMessages into the other store.
    ASSERT_EQ(source->SaveChanges(0), S_OK);
    Binary id = BinaryProp(source.Get(), PR_ENTRYID);
    SBinary entry{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &entry};
    ASSERT_EQ(calendar->CopyMessages(&list, nullptr, bobCalendar.Get(), 0, nullptr, 0), S_OK);
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(bobCalendar->GetContentsTable(0, contents.Put()), S_OK);
    // Asks the contents table only for the column under Bob's id, so each row holds one value: the
    // copied location.
    ULONG columns[] = {1, PROP_TAG(PT_UNICODE, bobLocation)};
    ASSERT_EQ(contents->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0), S_OK);
    auto rows = AllRows(contents.Get());
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_EQ(std::get<std::u16string>(rows[0][0].value), u"Room 4");
}

}  // namespace
