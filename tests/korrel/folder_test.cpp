// Shared folders: registration (opened, listening, its hash file's directories), the
// collection's keys and positions, IDs that must be unique and usable as file names, the
// description packed into a package file, options and restriction, and items finding their
// folder.
#include "folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "com/errorinfo.h"
#include "item.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "storage/storage.h"
#include "storage_file.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::HRESULT;
using com::S_OK;
using com::Variant;
using korrel3::IFolder;
using korrel3::IFolders;

// Lower-cases ASCII letters. The cast to unsigned char keeps tolower's argument in range for bytes
// above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class FolderTest : public korrel_test::LoggedOnTest {
  protected:
    // Collects the hex EntryIDs of the store and of its calendar and contacts folders, then the
    // session's folder collection.
    void SetUp() override {
        LoggedOnTest::SetUp();
        ComPtr<mapi::IMsgStore> store = OpenFirstStore();
        storeHex_ = Hex(BinaryProp(store.Get(), mapi::PR_STORE_ENTRYID));
        calendarHex_ = Hex(BinaryProp(store.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID));
        contactsHex_ = Hex(BinaryProp(store.Get(), mapi::PR_IPM_CONTACT_ENTRYID));
        ASSERT_EQ(session_->get_Folders(folders_.Put()), S_OK);
    }
    // Releases the collection before the base class tears down the logon.
    void TearDown() override {
        folders_.Reset();
        LoggedOnTest::TearDown();
    }
    // Registers a folder of the default store, always with the fourth argument missing.
    HRESULT Add(const std::string& entryHex, const Variant& id, ComPtr<IFolder>* folder) {
        return folders_->Add(Bstr(entryHex).get(), Bstr(storeHex_).get(), id.get(),
                             Variant::Missing().get(), folder->Put());
    }
    // The folder's ID as UTF-8. get_ID's result is not checked.
    std::string IdOf(IFolder* folder) {
        Bstr id;
        folder->get_ID(id.Put());
        return id.utf8();
    }

    std::string storeHex_, calendarHex_, contactsHex_;
    ComPtr<IFolders> folders_;
};

TEST_F(FolderTest, RegisteringOpensTheFolderListensAndKeysItByItsEntryId) {
    ComPtr<IFolder> calendar, contacts, again;
    // The calendar gets an explicit ID, while contacts has a missing ID and so receives a
    // generated one.
    ASSERT_EQ(Add(calendarHex_, Variant("{CALENDAR}"), &calendar), S_OK);
    ASSERT_EQ(Add(contactsHex_, Variant::Missing(), &contacts), S_OK);
    EXPECT_TRUE(static_cast<korrel::Folder*>(calendar.Get())->listening());
    EXPECT_EQ(IdOf(contacts.Get()).size(), 38u);  // a new GUID
    // Registering creates the directories under krdata where the folder's hash file lives.
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "krdata" / "korrel"));
    EXPECT_EQ(calendar->Validate(), S_OK);

    // The same EntryID twice: E_FAIL, one entry. The same ID twice: "Folder already exists".
    EXPECT_EQ(Add(calendarHex_, Variant("{OTHER}"), &again), E_FAIL);
    EXPECT_EQ(calendar->put_ID(Bstr("{CALENDAR}").get()), S_OK);  // its own ID is no clash
    // Another folder taking {CALENDAR} fails with DISP_E_EXCEPTION and leaves its description in
    // the thread's error info, which is read back next.
    EXPECT_EQ(contacts->put_ID(Bstr("{CALENDAR}").get()), com::DISP_E_EXCEPTION);
    ComPtr<com::IErrorInfo> info;
    ASSERT_EQ(com::GetErrorInfo(0, info.Put()), S_OK);
    Bstr description;
    info->GetDescription(description.Put());
    EXPECT_EQ(description.utf8(), "Folder already exists");
    // Still two folders: the refused Add and the refused put_ID added nothing.
    com::LONG count = 0;
    folders_->get_Count(&count);
    EXPECT_EQ(count, 2);

    // Find compares text exactly; Item lets MAPI compare the identifiers.
    ComPtr<IFolder> found;
    // Find compares the text as given, so the lower-cased EntryID misses.
    EXPECT_EQ(folders_->Find(Variant::Missing().get(), Variant((Lower(calendarHex_)).c_str()).get(),
                             Variant::Missing().get(), found.Put()),
              com::DISP_E_MEMBERNOTFOUND);
    // The store's EntryID alone does not find a folder.
    EXPECT_EQ(folders_->Find(Variant::Missing().get(), Variant::Missing().get(),
                             Variant((storeHex_).c_str()).get(), found.Put()),
              com::DISP_E_MEMBERNOTFOUND);
    ASSERT_EQ(folders_->Find(Variant("{CALENDAR}").get(), Variant::Missing().get(),
                             Variant::Missing().get(), found.Put()),
              S_OK);
    // Find returns the very object Add returned, not a copy.
    EXPECT_EQ(found.Get(), calendar.Get());
    Variant byItem;
    // get_Item with the lower-cased EntryID still finds the calendar.
    ASSERT_EQ(folders_->get_Item(Variant((Lower(calendarHex_)).c_str()).get(), byItem.Put()), S_OK);
    EXPECT_EQ(com::QueryTo<IFolder>(byItem.get().punkVal).Get(), calendar.Get());
    Variant none;
    // Unknown text gives E_FAIL. Positions start at 1, so 0 gives E_INVALIDARG, while 3 (past the
    // two folders) gives E_FAIL. Remove refuses 3 with E_INVALIDARG instead.
    EXPECT_EQ(folders_->get_Item(Variant("XYZ").get(), none.Put()), E_FAIL);
    EXPECT_EQ(folders_->get_Item(Variant(0).get(), none.Put()), E_INVALIDARG);
    EXPECT_EQ(folders_->get_Item(Variant(3).get(), none.Put()), E_FAIL);
    EXPECT_EQ(folders_->Remove(Variant(3).get()), E_INVALIDARG);
    Variant first;
    // Position 1 holds whichever of the two folders has the smaller hex EntryID as text, whatever
    // the order they were added in.
    ASSERT_EQ(folders_->get_Item(Variant(1).get(), first.Put()), S_OK);
    Bstr firstEntry;
    com::QueryTo<IFolder>(first.get().punkVal)->get_EntryID(firstEntry.Put());
    EXPECT_EQ(firstEntry.utf8(), std::min(calendarHex_, contactsHex_));

    // Removing by EntryID text leaves one folder.
    EXPECT_EQ(folders_->Remove(Variant((calendarHex_).c_str()).get()), S_OK);
    folders_->get_Count(&count);
    EXPECT_EQ(count, 1);
}

TEST_F(FolderTest, AnIdMustBeAFileNameComponentOfAtMost49Characters) {
    // Refused: "..", a path leading upward, either separator, a tab, and 50 characters. 49
    // characters is the longest accepted.
    const struct {
        std::u16string id;
        HRESULT expected;
    } cases[] = {{u"..", E_INVALIDARG},           {u"../../escape", E_INVALIDARG},
                 {u"a/b", E_INVALIDARG},          {u"a\\b", E_INVALIDARG},
                 {u"tab\there", E_INVALIDARG},    {std::u16string(50, u'x'), E_INVALIDARG},
                 {std::u16string(49, u'x'), S_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(com::Utf16ToUtf8(c.id));
        // A folder that has the session but is not in the collection, so put_ID checks the ID
        // without any registration.
        auto loose = com::MakeObject<korrel::Folder>(korrel::Module(), session_.Get());
        EXPECT_EQ(loose->put_ID(Bstr(c.id).get()), c.expected);
        ComPtr<IFolder> folder;
        // Add must accept or refuse each ID exactly as put_ID does.
        EXPECT_EQ(Add(calendarHex_, Variant(c.id), &folder), c.expected);
    }
    // Counts .dat files under the root, so a refused ID that created a hash file would show.
    std::vector<std::string> hashFiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
        if (entry.path().extension() == ".dat") hashFiles.push_back(entry.path().string());
    ASSERT_EQ(hashFiles.size(), 1u);  // only the 49-character one, inside krdata
    // The accepted ID names its hash file directly under krdata/korrel.
    EXPECT_NE(hashFiles[0].find("/krdata/korrel/" + std::string(49, 'x') + ".dat"),
              std::string::npos);
}

TEST_F(FolderTest, SendPacksTheDescriptionOnceIntoThePackageFileOfItsEntryId) {
    ComPtr<IFolder> calendar;
    ASSERT_EQ(Add(calendarHex_, Variant("{CALENDAR}"), &calendar), S_OK);
    // CustomInfo set before sending must come back from the stored description.
    calendar->put_CustomInfo(Bstr("team calendar").get());
    // Sent twice with recipients missing. The element list below must still show only one
    // description.
    ASSERT_EQ(calendar->Send(Variant::Missing().get()), S_OK);
    ASSERT_EQ(calendar->Send(Variant::Missing().get()), S_OK);
    // An integer is refused as recipients.
    EXPECT_EQ(calendar->Send(Variant(5).get()), E_INVALIDARG);

    ComPtr<korrel3::IStorageFiles> files;
    ASSERT_EQ(session_->get_StorageFiles(files.Put()), S_OK);
    Variant file;
    // The package file is looked up by the folder's hex EntryID.
    ASSERT_EQ(files->get_Item(Variant((calendarHex_).c_str()).get(), file.Put()), S_OK);
    Bstr path;
    com::QueryTo<korrel3::IStorageFile>(file.get().punkVal)->get_Path(path.Put());
    ComPtr<com::IStorage> root, folders, description;
    // Structured storage opens sub-storages only in exclusive share mode, so every open here uses
    // this mode.
    const com::DWORD read = com::STGM_READ | com::STGM_SHARE_EXCLUSIVE;
    ASSERT_EQ(storage::StgOpenStorage(path.utf8().c_str(), nullptr, read, nullptr, 0, root.Put()),
              S_OK);
    ComPtr<com::IStorage> version;
    ASSERT_EQ(root->OpenStorage(u"1.0", nullptr, read, nullptr, 0, version.Put()), S_OK);
    // The descriptions live under root/1.0/Folders.
    ASSERT_EQ(version->OpenStorage(u"Folders", nullptr, read, nullptr, 0, folders.Put()), S_OK);
    ComPtr<com::IEnumSTATSTG> elements;
    ASSERT_EQ(folders->EnumElements(0, nullptr, 0, elements.Put()), S_OK);
    std::vector<std::u16string> names;
    com::STATSTG stat{};
    // Collects every element name. Each name returned by Next is freed with CoTaskMemFree.
    while (elements->Next(1, &stat, nullptr) == S_OK) {
        names.emplace_back(stat.pwcsName);
        com::CoTaskMemFree(stat.pwcsName);
    }
    // Exactly one element, named from the folder ID by PackageElementName, so the second Send did
    // not add another.
    ASSERT_EQ(names, std::vector<std::u16string>{korrel::PackageElementName("{CALENDAR}")});
    ASSERT_EQ(folders->OpenStorage(names[0].c_str(), nullptr, read, nullptr, 0, description.Put()),
              S_OK);
    // A new Folder with no session reads the stored description back.
    auto received = com::MakeObject<korrel::Folder>(korrel::Module());
    ASSERT_EQ(received->Load(description.Get()), S_OK);
    EXPECT_EQ(IdOf(received.Get()), "{CALENDAR}");
    Bstr info;
    received->get_CustomInfo(info.Put());
    EXPECT_EQ(info.utf8(), "team calendar");
}

TEST_F(FolderTest, OptionsRestrictionAndNoListeners) {
    ComPtr<korrel3::IOptions> sessionOptions;
    ASSERT_EQ(session_->get_Options(sessionOptions.Put()), S_OK);
    Variant noListeners;
    ASSERT_EQ(sessionOptions->get_Item(Variant("NoListeners").get(), noListeners.Put()), S_OK);
    // NoListeners is set on the session before Add, so the folder registered next does not listen.
    com::QueryTo<korrel3::IOption>(noListeners.get().punkVal)->put_Value(Variant(true).get());

    ComPtr<IFolder> calendar;
    ASSERT_EQ(Add(calendarHex_, Variant("{CALENDAR}"), &calendar), S_OK);
    EXPECT_FALSE(static_cast<korrel::Folder*>(calendar.Get())->listening());
    ComPtr<korrel3::IOptions> options;
    ASSERT_EQ(calendar->get_Options(options.Put()), S_OK);
    com::LONG count = 0;
    // A folder's options hold one entry: UpdateReadStatus, a VT_BOOL that is true by default.
    options->get_Count(&count);
    EXPECT_EQ(count, 1);
    Variant update;
    ASSERT_EQ(options->get_Item(Variant("UpdateReadStatus").get(), update.Put()), S_OK);
    Variant value;
    com::QueryTo<korrel3::IOption>(update.get().punkVal)->get_Value(value.Put());
    EXPECT_EQ(value.type(), com::VT_BOOL);
    EXPECT_EQ(value.get().boolVal, com::VARIANT_TRUE);
    ComPtr<korrel3::IKorrelRestrict> restriction;
    // With no restriction set, get_Restriction succeeds and gives null.
    EXPECT_EQ(calendar->get_Restriction(restriction.Put()), S_OK);
    EXPECT_EQ(restriction.Get(), nullptr);

    ComPtr<IFolder> missing;
    // An empty EntryID text is refused with E_POINTER.
    EXPECT_EQ(folders_->Add(Bstr("").get(), Bstr(storeHex_).get(), Variant("{EMPTY}").get(),
                            Variant::Missing().get(), missing.Put()),
              com::E_POINTER);
}

TEST_F(FolderTest, AnItemFindsItsRegisteredFolder) {
    ComPtr<IFolder> calendar;
    // The calendar is registered under its lower-cased hex EntryID.
    ASSERT_EQ(Add(Lower(calendarHex_), Variant("{CALENDAR}"), &calendar), S_OK);
    ComPtr<mapi::IMAPIFolder> folder = OpenCalendar();
    mapi::Binary id = SaveMessage(folder.Get(), u"lunch");
    // An item made directly on the session from a saved MAPI message, with no import.
    auto item = com::MakeObject<korrel::Item>(korrel::Module(), session_.Get());
    ASSERT_EQ(item->put_Raw(Open<mapi::IMessage>(id, mapi::MAPI_MESSAGE).Get()), S_OK);
    ComPtr<IFolder> found;
    ASSERT_EQ(item->get_Folder(found.Put()), S_OK);  // registered in lower case
    EXPECT_EQ(found.Get(), calendar.Get());

    // An item made from a byte stream belongs to the folder that made it.
    Variant stream;
    // The message as a byte stream, handed to CreateItem next.
    ASSERT_EQ(item->get_Stream(stream.Put()), S_OK);
    ComPtr<korrel3::IItem> made;
    // CreateItem builds a new item with ID {MADE} from those bytes.
    ASSERT_EQ(calendar->CreateItem(stream.get(), Variant("{MADE}").get(), made.Put()), S_OK);
    auto madeItem = static_cast<korrel::Item*>(made.Get());
    EXPECT_EQ(madeItem->folderId().utf8(), "{CALENDAR}");
    Bstr madeId, subject;
    made->get_ID(madeId.Put());
    EXPECT_EQ(madeId.utf8(), "{MADE}");
    Variant value;
    // The subject read from the made item must match the saved message, so the stream carried its
    // properties.
    ASSERT_EQ(
        made->GetProperty(Variant(static_cast<com::LONG>(mapi::PR_SUBJECT_W)).get(), value.Put()),
        S_OK);
    EXPECT_EQ(com::Utf16ToUtf8(com::BstrView(value.get().bstrVal)), "lunch");
    // An integer in place of a stream must fail; no particular code is required.
    EXPECT_TRUE(
        com::FAILED(calendar->CreateItem(Variant(5).get(), Variant::Missing().get(), made.Put())));
}

}  // namespace
