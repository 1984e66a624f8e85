// The RDO objects as the host meets them: created by ProgID, called through their interfaces.
#include "com/errorinfo.h"
#include "com/safearray.h"
#include "mapi/memory.h"
#include "mapi/named_props.h"
#include "mapi/util.h"
#include "rdo_fixture.h"
#include "win/registry.h"

namespace rdo_test {
namespace {

using com::Bstr;
using com::Variant;

class RdoTest : public RdoFixture {
  protected:
    // Looks a folder up by path and logs the path in UTF-8 when that fails.
    ComPtr<IRDOFolder> Folder(const char16_t* path) {
        ComPtr<IRDOFolder> folder;
        Bstr text(std::u16string_view{path});
        EXPECT_EQ(session_->GetFolderFromPath(text.get(), folder.Put()), S_OK) << Utf8(path);
        return folder;
    }
    static std::string Utf8(std::u16string_view text) { return com::Utf16ToUtf8(text); }
    // Opens the item again by entry ID through the session, so what follows reads the saved
    // message and not the object that wrote it.
    ComPtr<IRDOMail> Reopen(IRDOMail* item) {
        ComPtr<IRDOMail> again;
        Bstr id;
        EXPECT_EQ(item->get_EntryID(id.Put()), S_OK);
        EXPECT_EQ(session_->GetMessageFromID(id.get(), Variant::Missing().get(), again.Put()),
                  S_OK);
        return again;
    }
    // Counts the folder's saved items; -1 stays if get_Count fails.
    static LONG Count(IRDOFolder* folder) {
        ComPtr<IRDOItems> items;
        LONG count = -1;
        EXPECT_EQ(folder->get_Items(items.Put()), S_OK);
        EXPECT_EQ(items->get_Count(&count), S_OK);
        return count;
    }
    // Resolves id 0x8214 in the given property set to a tag; the tests check only that the tag is
    // in the named range and carries no type.
    static LONG LabelTag(IRDOMail* item) {
        LONG tag = 0;
        Bstr set("{00062002-0000-0000-C000-000000000046}");
        EXPECT_EQ(item->GetIDsFromNames(set.get(), Variant(LONG{0x8214}).get(), &tag), S_OK);
        return tag;
    }
};

TEST_F(RdoTest, VersionTextComesFromTheRegistryAndIsZeroWithoutOutlook) {
    // Without the registry value the version reads "0".
    EXPECT_EQ(Text(session_.Get(), &IRDOSession::get_OutlookVersion), u"0");
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kOutlookVersionKey), win::ERROR_SUCCESS);
    const char version[] = "12.0.4518";
    // sizeof includes the terminating NUL, so the REG_SZ value is stored with its terminator.
    ASSERT_EQ(win::RegSetValueEx(key.get(), kOutlookVersionValue, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE*>(version), sizeof version),
              win::ERROR_SUCCESS);
    EXPECT_EQ(Text(session_.Get(), &IRDOSession::get_OutlookVersion), u"12.0.4518");
    EXPECT_EQ(Text(session_.Get(), &IRDOSession::get_ProfileName), u"Outlook");
}

TEST_F(RdoTest, StoresByPositionAndNameWithTheirKinds) {
    ComPtr<IRDOStores> stores;
    ASSERT_EQ(session_->get_Stores(stores.Put()), S_OK);
    LONG count = 0;
    ASSERT_EQ(stores->get_Count(&count), S_OK);
    ASSERT_EQ(count, 3);
    struct Case {
        Variant index;
        const char16_t* name;
        LONG kind;
    };
    // Stores are reached by one-based position or by name regardless of case, and the kinds given
    // to AddStore come back as 3, 5 and 0.
    const Case cases[] = {{Variant(LONG{1}), u"Mailbox - Ann", 3},
                          {Variant(LONG{2}), u"Public Folders", 5},
                          {Variant("archive"), u"Archive", 0}};
    for (const Case& c : cases) {
        ComPtr<IRDOStore> store;
        ASSERT_EQ(stores->Item(c.index.get(), store.Put()), S_OK) << Utf8(c.name);
        EXPECT_EQ(Text(store.Get(), &IRDOStore::get_Name), c.name);
        LONG kind = -1;
        EXPECT_EQ(store->get_StoreKind(&kind), S_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_FALSE(Text(store.Get(), &IRDOStore::get_EntryID).empty());
    }
    ComPtr<IRDOStore> none;
    // One past the three stores is DISP_E_BADINDEX.
    EXPECT_EQ(stores->Item(Variant(LONG{4}).get(), none.Put()), com::DISP_E_BADINDEX);
    ComPtr<IUnknown> enumerator;
    ASSERT_EQ(stores->get__NewEnum(enumerator.Put()), S_OK);
    auto each = com::QueryTo<com::IEnumVARIANT>(enumerator.Get());
    VARIANT items[4];
    com::ULONG fetched = 0;
    // Asking for four when three remain returns S_FALSE with fetched set to 3; the fetched
    // variants are cleared to release what they hold.
    EXPECT_EQ(each->Next(4, items, &fetched), com::S_FALSE);
    EXPECT_EQ(fetched, 3u);
    for (com::ULONG i = 0; i < fetched; ++i)
        com::VariantClear(&items[i]);
}

TEST_F(RdoTest, DefaultFoldersOfEveryStoreKind) {
    const std::pair<LONG, const char16_t*> defaults[] = {
        {olFolderCalendar, u"Calendar"},   {olFolderDeletedItems, u"Deleted Items"},
        {olFolderDrafts, u"Drafts"},       {olFolderOutbox, u"Outbox"},
        {olFolderSentMail, u"Sent Items"}, {olFolderInbox, u"Inbox"}};
    ComPtr<IRDOStores> stores;
    ASSERT_EQ(session_->get_Stores(stores.Put()), S_OK);
    // Every store, the public and personal ones included, answers all six default folders under
    // the same names, at "\\store\folder".
    for (LONG s = 1; s <= 3; ++s) {
        ComPtr<IRDOStore> store;
        ASSERT_EQ(stores->Item(Variant(s).get(), store.Put()), S_OK);
        std::u16string storeName = Text(store.Get(), &IRDOStore::get_Name);
        for (const auto& [kind, name] : defaults) {
            ComPtr<IRDOFolder> folder;
            ASSERT_EQ(store->GetDefaultFolder(kind, folder.Put()), S_OK) << kind;
            EXPECT_EQ(Text(folder.Get(), &IRDOFolder::get_Name), name);
            EXPECT_EQ(Text(folder.Get(), &IRDOFolder::get_FolderPath),
                      u"\\\\" + storeName + u"\\" + name);
        }
    }
    ComPtr<IRDOFolder> calendar = Calendar();
    LONG type = -1;
    ASSERT_EQ(calendar->get_DefaultItemType(&type), S_OK);
    EXPECT_EQ(type, olAppointmentItem);
    ComPtr<IRDOFolder> unknown;
    // A folder kind the session does not know fails.
    EXPECT_NE(session_->GetDefaultFolder(99, unknown.Put()), S_OK);
}

TEST_F(RdoTest, FolderPathsWithAndWithoutTheFolder) {
    ComPtr<IRDOFolder> calendar = Calendar();
    std::u16string calendarId = Text(calendar.Get(), &IRDOFolder::get_EntryID);
    ComPtr<IRDOStore> store;
    ComPtr<IRDOFolder> root;
    ASSERT_EQ(calendar->get_Store(store.Put()), S_OK);
    ASSERT_EQ(store->get_RootFolder(root.Put()), S_OK);
    // A root folder's path is the store name alone after the leading double backslash.
    EXPECT_EQ(Text(root.Get(), &IRDOFolder::get_FolderPath), u"\\\\Mailbox - Ann");
    EXPECT_EQ(Text(calendar.Get(), &IRDOFolder::get_StoreID),
              Text(store.Get(), &IRDOStore::get_EntryID));

    // Path lookup ignores case and a trailing backslash, and the store path alone gives the root
    // folder.
    EXPECT_EQ(Text(Folder(u"\\\\Mailbox - Ann\\Calendar").Get(), &IRDOFolder::get_EntryID),
              calendarId);
    EXPECT_EQ(Text(Folder(u"\\\\mailbox - ann\\CALENDAR\\").Get(), &IRDOFolder::get_EntryID),
              calendarId);
    EXPECT_EQ(Text(Folder(u"\\\\Mailbox - Ann").Get(), &IRDOFolder::get_EntryID),
              Text(root.Get(), &IRDOFolder::get_EntryID));

    // Each of these fails and leaves the pointer empty: an unknown folder, an unknown store, a
    // subfolder that does not exist, a path without the leading double backslash, and an empty
    // path.
    for (const char16_t* missing : {u"\\\\Mailbox - Ann\\Nowhere", u"\\\\Mailbox - Bob\\Calendar",
                                    u"\\\\Mailbox - Ann\\Calendar\\Group", u"Calendar", u""}) {
        ComPtr<IRDOFolder> folder;
        Bstr text(std::u16string_view{missing});
        EXPECT_NE(session_->GetFolderFromPath(text.get(), folder.Put()), S_OK) << Utf8(missing);
        EXPECT_FALSE(folder);
    }

    ComPtr<IRDOFolder> parent, none;
    ASSERT_EQ(calendar->get_Parent(parent.Put()), S_OK);
    EXPECT_EQ(Text(parent.Get(), &IRDOFolder::get_EntryID),
              Text(root.Get(), &IRDOFolder::get_EntryID));
    // The root has no parent, which is reported as MAPI_E_NOT_FOUND.
    EXPECT_EQ(root->get_Parent(none.Put()), mapi::MAPI_E_NOT_FOUND);
}

TEST_F(RdoTest, SubfoldersTakeTheirParentsItemTypeAndMoveKeepingTheirEntryId) {
    ComPtr<IRDOFolder> calendar = Calendar(), group, deleted;
    ComPtr<IRDOFolders> folders;
    ASSERT_EQ(calendar->get_Folders(folders.Put()), S_OK);
    Bstr name("Group");
    // A subfolder of the calendar takes the calendar's appointment item type.
    ASSERT_EQ(folders->Add(name.get(), group.Put()), S_OK);
    LONG type = -1, count = 0;
    ASSERT_EQ(group->get_DefaultItemType(&type), S_OK);
    EXPECT_EQ(type, olAppointmentItem);
    EXPECT_EQ(Text(group.Get(), &IRDOFolder::get_FolderPath),
              u"\\\\Mailbox - Ann\\Calendar\\Group");
    ASSERT_EQ(folders->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
    // Subfolders are found by one-based position or by name regardless of case.
    for (Variant index : {Variant(LONG{1}), Variant("group")}) {
        ComPtr<IRDOFolder> found;
        ASSERT_EQ(folders->Item(index.get(), found.Put()), S_OK);
        EXPECT_EQ(Text(found.Get(), &IRDOFolder::get_Name), u"Group");
    }
    ComPtr<IRDOFolder> past;
    EXPECT_EQ(folders->Item(Variant(LONG{2}).get(), past.Put()), com::DISP_E_BADINDEX);
    ComPtr<IRDOFolder> twin;
    EXPECT_NE(folders->Add(name.get(), twin.Put()), S_OK);  // names are unique among siblings

    SaveAppointment(group.Get(), u"Inside");
    std::u16string id = Text(group.Get(), &IRDOFolder::get_EntryID);
    ASSERT_EQ(session_->GetDefaultFolder(olFolderDeletedItems, deleted.Put()), S_OK);
    // A move within one store keeps the entry ID, so the ID finds the folder again at its new path
    // under Deleted Items, with its item.
    ASSERT_EQ(group->MoveTo(deleted.Get()), S_OK);

    ComPtr<IRDOFolder> moved, parent;
    Bstr text(id);
    ASSERT_EQ(session_->GetFolderFromID(text.get(), Variant::Missing().get(), moved.Put()), S_OK);
    EXPECT_EQ(Text(moved.Get(), &IRDOFolder::get_EntryID), id);
    EXPECT_EQ(Text(moved.Get(), &IRDOFolder::get_FolderPath),
              u"\\\\Mailbox - Ann\\Deleted Items\\Group");
    ASSERT_EQ(moved->get_Parent(parent.Put()), S_OK);
    EXPECT_EQ(Text(parent.Get(), &IRDOFolder::get_EntryID),
              Text(deleted.Get(), &IRDOFolder::get_EntryID));
    EXPECT_EQ(Count(moved.Get()), 1);
    // The collection taken before the move is live and now counts no subfolders.
    ASSERT_EQ(folders->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(moved->Delete(), S_OK);
    ComPtr<IRDOFolder> gone;
    // After Delete the old entry ID no longer opens the folder.
    EXPECT_NE(session_->GetFolderFromID(text.get(), Variant::Missing().get(), gone.Put()), S_OK);
}

// A folder of the personal store copied and then moved into the mailbox's Deleted Items:
// with its items and subfolders, the mailbox's identifiers, and the moved object following
// the folder into its new place; a name that is taken fails with the layer's error.
TEST_F(RdoTest, FoldersAreCopiedAndMovedIntoAnotherStore) {
    ComPtr<IRDOFolder> team = Folder(u"\\\\Archive\\Calendar"), rooms, deleted, copy, twin;
    ComPtr<IRDOFolders> folders, below;
    ASSERT_EQ(team->get_Folders(folders.Put()), S_OK);
    // team is reset so it can receive the new subfolder, and from here on it names the archive's
    // Team, not its calendar.
    team.Reset();
    ASSERT_EQ(folders->Add(Bstr("Team").get(), team.Put()), S_OK);
    ASSERT_EQ(team->get_Folders(below.Put()), S_OK);
    ASSERT_EQ(below->Add(Bstr("Rooms").get(), rooms.Put()), S_OK);
    SaveAppointment(team.Get(), u"Offsite");
    SaveAppointment(rooms.Get(), u"Room 4 booked");
    ASSERT_EQ(session_->GetDefaultFolder(olFolderDeletedItems, deleted.Put()), S_OK);
    const std::u16string annStore = Text(deleted.Get(), &IRDOFolder::get_StoreID);
    const std::u16string archiveStore = Text(team.Get(), &IRDOFolder::get_StoreID);
    const std::u16string oldId = Text(team.Get(), &IRDOFolder::get_EntryID);

    // Copying into another store builds the folder tree there, with the mailbox's store ID and
    // each level's items, while the source stays in the archive.
    ASSERT_EQ(team->CopyTo(deleted.Get(), copy.Put()), S_OK);
    EXPECT_EQ(Text(copy.Get(), &IRDOFolder::get_FolderPath),
              u"\\\\Mailbox - Ann\\Deleted Items\\Team");
    EXPECT_EQ(Text(copy.Get(), &IRDOFolder::get_StoreID), annStore);
    EXPECT_EQ(Count(copy.Get()), 1);
    EXPECT_EQ(Count(Folder(u"\\\\Mailbox - Ann\\Deleted Items\\Team\\Rooms").Get()), 1);
    EXPECT_EQ(Text(team.Get(), &IRDOFolder::get_StoreID), archiveStore);  // a copy: it stays

    // A second copy meets the first one's name and fails with MAPI_E_COLLISION, and the error info
    // set by the failing call carries the description.
    EXPECT_EQ(team->CopyTo(deleted.Get(), twin.Put()), mapi::MAPI_E_COLLISION);
    ComPtr<com::IErrorInfo> info;
    ASSERT_EQ(com::GetErrorInfo(0, info.Put()), S_OK);
    Bstr description;
    info->GetDescription(description.Put());
    EXPECT_EQ(description.utf8(), "The folder could not be copied");
    EXPECT_EQ(team->MoveTo(deleted.Get()), mapi::MAPI_E_COLLISION);  // the name is taken
    EXPECT_EQ(Text(team.Get(), &IRDOFolder::get_StoreID), archiveStore);

    ASSERT_EQ(copy->Delete(), S_OK);
    // With the name free the move succeeds, and the same object now reports the mailbox path and
    // store and a new entry ID, unlike a move inside one store; the items and the subfolder come
    // along, and the old ID opens nothing.
    ASSERT_EQ(team->MoveTo(deleted.Get()), S_OK);
    EXPECT_EQ(Text(team.Get(), &IRDOFolder::get_FolderPath),
              u"\\\\Mailbox - Ann\\Deleted Items\\Team");
    EXPECT_EQ(Text(team.Get(), &IRDOFolder::get_StoreID), annStore);
    EXPECT_NE(Text(team.Get(), &IRDOFolder::get_EntryID), oldId);
    EXPECT_EQ(Count(team.Get()), 1);
    EXPECT_EQ(Count(Folder(u"\\\\Mailbox - Ann\\Deleted Items\\Team\\Rooms").Get()), 1);
    LONG left = -1;
    ASSERT_EQ(folders->get_Count(&left), S_OK);
    EXPECT_EQ(left, 0);
    ComPtr<IRDOFolder> gone;
    EXPECT_NE(session_->GetFolderFromID(Bstr(oldId).get(), Variant::Missing().get(), gone.Put()),
              S_OK);
}

TEST_F(RdoTest, ItemsAreOneBasedWithAnErrorPastTheEnd) {
    ComPtr<IRDOFolder> calendar = Calendar();
    ComPtr<IRDOItems> items;
    ASSERT_EQ(calendar->get_Items(items.Put()), S_OK);
    ComPtr<IRDOMail> fresh;
    // Item type 1 makes an appointment, but the folder counts it only once it is saved.
    ASSERT_EQ(items->Add(Variant(LONG{1}).get(), fresh.Put()), S_OK);
    EXPECT_EQ(Text(fresh.Get(), &IRDOMail::get_MessageClass), u"IPM.Appointment");
    LONG count = -1;
    ASSERT_EQ(items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);  // not saved yet
    Bstr first("First");
    ASSERT_EQ(fresh->put_Subject(first.get()), S_OK);
    ASSERT_EQ(fresh->Save(), S_OK);
    EXPECT_FALSE(Text(fresh.Get(), &IRDOMail::get_EntryID).empty());
    Bstr again("First again");
    ASSERT_EQ(fresh->put_Subject(again.get()), S_OK);
    // Saving again updates the same message, so three items give a count of 3.
    ASSERT_EQ(fresh->Save(), S_OK);  // the item stays open for changes
    SaveAppointment(calendar.Get(), u"Second");
    SaveAppointment(calendar.Get(), u"Third");

    ASSERT_EQ(items->get_Count(&count), S_OK);
    ASSERT_EQ(count, 3);
    const char16_t* expected[] = {u"First again", u"Second", u"Third"};
    // Positions are one-based in save order and give the same item in whatever order they are
    // asked for.
    for (LONG order : {1, 2, 3, 2, 1, 3}) {
        ComPtr<IRDOMail> item;
        ASSERT_EQ(items->Item(order, item.Put()), S_OK) << order;
        EXPECT_EQ(Text(item.Get(), &IRDOMail::get_Subject), expected[order - 1]);
    }
    // Zero, one past the end and negative positions are all DISP_E_BADINDEX, with an empty
    // pointer.
    for (LONG past : {0, 4, -1}) {
        ComPtr<IRDOMail> none;
        EXPECT_EQ(items->Item(past, none.Put()), com::DISP_E_BADINDEX) << past;
        EXPECT_FALSE(none);
    }

    ComPtr<IRDOMail> second, parent;
    ASSERT_EQ(items->Item(2, second.Put()), S_OK);
    ComPtr<IRDOFolder> folder;
    ASSERT_EQ(second->get_Parent(folder.Put()), S_OK);
    EXPECT_EQ(Text(folder.Get(), &IRDOFolder::get_EntryID),
              Text(calendar.Get(), &IRDOFolder::get_EntryID));
    std::u16string id = Text(second.Get(), &IRDOMail::get_EntryID);
    // Delete with its argument missing removes the message outright: the ID no longer opens it,
    // Deleted Items stays empty, and the calendar drops to 2.
    ASSERT_EQ(second->Delete(Variant::Missing().get()), S_OK);
    Bstr text(id);
    ComPtr<IRDOMail> gone;
    EXPECT_NE(session_->GetMessageFromID(text.get(), Variant::Missing().get(), gone.Put()), S_OK);
    ComPtr<IRDOFolder> deleted;
    ASSERT_EQ(session_->GetDefaultFolder(olFolderDeletedItems, deleted.Put()), S_OK);
    EXPECT_EQ(Count(deleted.Get()), 0);  // removed for good
    EXPECT_EQ(Count(calendar.Get()), 2);
}

TEST_F(RdoTest, FieldsByTagWithAndWithoutTypeAndTheLabel) {
    ComPtr<IRDOMail> item = SaveAppointment(Calendar().Get(), u"Labelled");
    LONG label = LabelTag(item.Get());
    // Named properties get ids from 0x8000 up and come back untyped, so the later reads and writes
    // pass the tag without a type.
    EXPECT_GE(mapi::PROP_ID(static_cast<mapi::ULONG>(label)), 0x8000u);
    EXPECT_EQ(mapi::PROP_TYPE(static_cast<mapi::ULONG>(label)), mapi::PT_UNSPECIFIED);

    Variant empty;
    ASSERT_EQ(item->get_Fields(label, empty.Put()), S_OK);
    // An unset field reads as VT_EMPTY with S_OK, not as an error.
    EXPECT_EQ(empty.type(), com::VT_EMPTY);  // no label yet

    // The host writes the label as a 16-bit number; it is kept as the 32-bit one.
    ASSERT_EQ(item->put_Fields(label, Variant(com::SHORT{5}).get()), S_OK);
    ASSERT_EQ(item->Save(), S_OK);
    ComPtr<IRDOMail> again = Reopen(item.Get());
    ComPtr<IUnknown> object;
    ASSERT_EQ(again->get_MAPIOBJECT(object.Put()), S_OK);
    // The raw IMessage behind the item shows what was stored: the same id with PT_LONG and the
    // value 5.
    auto message = com::QueryTo<mapi::IMessage>(object.Get());
    mapi::SPropValue* raw = nullptr;
    const auto id = mapi::PROP_ID(static_cast<mapi::ULONG>(label));
    ASSERT_EQ(mapi::HrGetOneProp(message.Get(), mapi::PROP_TAG(mapi::PT_LONG, id), &raw), S_OK);
    EXPECT_EQ(raw->Value.l, 5);
    mapi::MAPIFreeBuffer(raw);
    // Reading the id untyped, as PT_I2 or as PT_LONG gives 5 each time once converted to VT_I4.
    for (mapi::ULONG type : {mapi::PT_UNSPECIFIED, mapi::PT_I2, mapi::PT_LONG}) {
        Variant value;
        ASSERT_EQ(again->get_Fields(static_cast<LONG>(mapi::PROP_TAG(type, id)), value.Put()),
                  S_OK);
        ASSERT_EQ(value.ChangeType(com::VT_I4), S_OK);
        EXPECT_EQ(value.get().lVal, 5) << type;
    }

    const LONG subject = static_cast<LONG>(mapi::PR_SUBJECT_W);
    // The untyped form of PR_SUBJECT_W's id reads back as a BSTR, and the Subject member sees the
    // value written by tag.
    const LONG subjectUntyped = static_cast<LONG>(mapi::PROP_TAG(mapi::PT_UNSPECIFIED, 0x0037));
    ASSERT_EQ(again->put_Fields(subject, Variant("By tag").get()), S_OK);
    Variant text;
    ASSERT_EQ(again->get_Fields(subjectUntyped, text.Put()), S_OK);
    ASSERT_EQ(text.type(), com::VT_BSTR);
    EXPECT_EQ(com::BstrView(text.get().bstrVal), u"By tag");
    EXPECT_EQ(Text(again.Get(), &IRDOMail::get_Subject), u"By tag");
}

TEST_F(RdoTest, CategoriesAreTheKeywordsAndRoundTrip) {
    ComPtr<IRDOMail> item = SaveAppointment(Calendar().Get(), u"Sorted");
    // Commas and semicolons both separate, spaces around words and the empty trailing entry are
    // dropped, and reading joins the words with ", ".
    Bstr written("Red, Blue;Green ,");
    ASSERT_EQ(item->put_Categories(written.get()), S_OK);
    ASSERT_EQ(item->Save(), S_OK);
    ComPtr<IRDOMail> again = Reopen(item.Get());
    EXPECT_EQ(Text(again.Get(), &IRDOMail::get_Categories), u"Red, Blue, Green");

    LONG tag = 0;
    Bstr set("{00020329-0000-0000-C000-000000000046}");
    // The words are also stored under the Keywords named property as a variant array, not as one
    // string.
    ASSERT_EQ(again->GetIDsFromNames(set.get(), Variant("Keywords").get(), &tag), S_OK);
    Variant words;
    ASSERT_EQ(again->get_Fields(tag, words.Put()), S_OK);
    ASSERT_EQ(words.type(), com::VT_ARRAY | com::VT_VARIANT);
    LONG high = -1;
    com::SafeArrayGetUBound(words.get().parray, 1, &high);
    EXPECT_EQ(high, 2);

    // An empty string clears the categories, which read back empty after reopening.
    Bstr none("");
    ASSERT_EQ(again->put_Categories(none.get()), S_OK);
    ASSERT_EQ(again->Save(), S_OK);
    EXPECT_EQ(Text(Reopen(again.Get()).Get(), &IRDOMail::get_Categories), u"");
}

TEST_F(RdoTest, AppointmentMembersRoundTrip) {
    ComPtr<IRDOMail> item = SaveAppointment(Calendar().Get(), u"Planning");
    const com::DATE start = 46370.375, end = 46370.4375;  // 15 Dec 2026, 09:00 to 10:30
    Bstr place("Room 4"), body("Agenda");
    ASSERT_EQ(item->put_Start(start), S_OK);
    ASSERT_EQ(item->put_End(end), S_OK);
    ASSERT_EQ(item->put_AllDayEvent(com::VARIANT_TRUE), S_OK);
    ASSERT_EQ(item->put_Location(place.get()), S_OK);
    ASSERT_EQ(item->put_Body(body.get()), S_OK);
    ASSERT_EQ(item->put_BusyStatus(3), S_OK);
    ASSERT_EQ(item->put_ReminderSet(com::VARIANT_TRUE), S_OK);
    ASSERT_EQ(item->put_Importance(2), S_OK);
    ASSERT_EQ(item->put_MeetingStatus(olMeeting), S_OK);
    ASSERT_EQ(item->put_UnRead(com::VARIANT_FALSE), S_OK);
    // A single Save keeps every member written before it, and each reads back unchanged after
    // reopening.
    ASSERT_EQ(item->Save(), S_OK);

    ComPtr<IRDOMail> again = Reopen(item.Get());
    com::DATE date = 0;
    ASSERT_EQ(again->get_Start(&date), S_OK);
    EXPECT_DOUBLE_EQ(date, start);
    ASSERT_EQ(again->get_End(&date), S_OK);
    EXPECT_DOUBLE_EQ(date, end);
    ASSERT_EQ(again->get_LastModificationTime(&date), S_OK);
    // The save sets the modification time; the check only asks that it is above 40000, not left at
    // 0.
    EXPECT_GT(date, 40000.0);
    VARIANT_BOOL flag = 0;
    ASSERT_EQ(again->get_AllDayEvent(&flag), S_OK);
    EXPECT_EQ(flag, com::VARIANT_TRUE);
    ASSERT_EQ(again->get_ReminderSet(&flag), S_OK);
    EXPECT_EQ(flag, com::VARIANT_TRUE);
    ASSERT_EQ(again->get_UnRead(&flag), S_OK);
    EXPECT_EQ(flag, com::VARIANT_FALSE);
    EXPECT_EQ(Text(again.Get(), &IRDOMail::get_Location), u"Room 4");
    EXPECT_EQ(Text(again.Get(), &IRDOMail::get_Body), u"Agenda");
    LONG number = 0;
    ASSERT_EQ(again->get_BusyStatus(&number), S_OK);
    EXPECT_EQ(number, 3);
    ASSERT_EQ(again->get_Importance(&number), S_OK);
    EXPECT_EQ(number, 2);
    ASSERT_EQ(again->get_MeetingStatus(&number), S_OK);
    EXPECT_EQ(number, olMeeting);
}

TEST_F(RdoTest, SendingAMeetingSubmitsARequestAndKeepsTheAppointment) {
    ComPtr<IRDOFolder> calendar = Calendar(), sent;
    ASSERT_EQ(session_->GetDefaultFolder(olFolderSentMail, sent.Put()), S_OK);
    struct Case {
        LONG status;
        const char16_t* messageClass;
    };
    // The meeting status picks the class of the message that is sent: a request for olMeeting, a
    // cancellation for olMeetingCanceled.
    const Case cases[] = {{olMeeting, u"IPM.Schedule.Meeting.Request"},
                          {olMeetingCanceled, u"IPM.Schedule.Meeting.Canceled"}};
    LONG sentBefore = 0;
    for (const Case& c : cases) {
        ComPtr<IRDOMail> item = SaveAppointment(calendar.Get(), u"Review");
        ComPtr<IRDORecipients> recipients;
        ComPtr<IRDORecipient> bob;
        ASSERT_EQ(item->get_Recipients(recipients.Put()), S_OK);
        Bstr name("Bob <bob@example.org>");
        ASSERT_EQ(recipients->Add(name.get(), bob.Put()), S_OK);
        // The form "name <address>" is split and only the address is kept.
        EXPECT_EQ(Text(bob.Get(), &IRDORecipient::get_Address), u"bob@example.org");
        ASSERT_EQ(item->put_MeetingStatus(c.status), S_OK);
        ASSERT_EQ(item->Send(), S_OK);
        ASSERT_EQ(Count(sent.Get()), sentBefore + 1);
        ComPtr<IRDOItems> items;
        ComPtr<IRDOMail> request;
        ASSERT_EQ(sent->get_Items(items.Put()), S_OK);
        // Each send adds one message to Sent Items, and it takes the last position.
        ASSERT_EQ(items->Item(++sentBefore, request.Put()), S_OK);
        EXPECT_EQ(Text(request.Get(), &IRDOMail::get_MessageClass), c.messageClass);
        EXPECT_EQ(Text(request.Get(), &IRDOMail::get_Subject), u"Review");
        // The appointment stays an appointment in the calendar; only the sent message takes the
        // meeting class.
        EXPECT_EQ(Text(Reopen(item.Get()).Get(), &IRDOMail::get_MessageClass), u"IPM.Appointment");
    }
    EXPECT_EQ(Count(calendar.Get()), 2);
    ComPtr<IRDOMail> plain = SaveAppointment(calendar.Get(), u"Alone");
    // Send refuses an appointment whose meeting status was never set.
    EXPECT_NE(plain->Send(), S_OK);  // not a meeting
}

}  // namespace
}  // namespace rdo_test
