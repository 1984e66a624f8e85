// The program and the sharing library: the logon at start-up (with the library database's
// first copy put in place) and the registration of every folder of the merge database with
// the library and the merge engine of its store's kind.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "app/system.h"
#include "merge/database.h"
#include "merge/library_engine.h"
#include "merge/m_plenara.h"
#include "merge/store_event_engine.h"
#include "program_fixture.h"

namespace plenara_test {
namespace {

using com::Bstr;
using com::ComPtr;
namespace fs = std::filesystem;

// The pair that identifies a folder: its entry ID and the ID of its store.
struct FolderIds {
    std::string entryId, storeId;
};

// The calendar of a store of the profile (by display name), or a new subfolder of it.
FolderIds Calendar(rdo::IRDOSession* session, const char* storeName, const char* subfolder = nullptr) {
    ComPtr<rdo::IRDOStores> stores;
    ComPtr<rdo::IRDOStore> store;
    ComPtr<rdo::IRDOFolder> folder;
    EXPECT_EQ(session->get_Stores(stores.Put()), com::S_OK);
    EXPECT_EQ(stores->Item(com::Variant(storeName).get(), store.Put()), com::S_OK) << storeName;
    EXPECT_EQ(store->GetDefaultFolder(rdo::olFolderCalendar, folder.Put()), com::S_OK);
    // With a subfolder name, a new child of the calendar is added, and the IDs returned are the
    // child's.
    if (subfolder) {
        ComPtr<rdo::IRDOFolders> children;
        ComPtr<rdo::IRDOFolder> child;
        EXPECT_EQ(folder->get_Folders(children.Put()), com::S_OK);
        EXPECT_EQ(children->Add(Bstr(subfolder).get(), child.Put()), com::S_OK);
        folder = child;
    }
    Bstr entryId, storeId;
    folder->get_EntryID(entryId.Put());
    folder->get_StoreID(storeId.Put());
    // Both IDs come back as BSTRs and are converted to UTF-8 for comparison with database text.
    return {entryId.utf8(), storeId.utf8()};
}

// Fixture over ProgramTest, which supplies form_, host_, Load and the library log; each helper
// reaches the running program through the form's application object.
class SharingLibraryTest : public ProgramTest {
  protected:
    plenara::CAppl& Appl() { return *form_->appl(); }
    // The library database path is derived from the host and the current profile name.
    std::string KorrelDatabase() {
        return plenara::KorrelDatabasePath(*host_, plenara::GetProfileName());
    }
    // The library's folder registered under `id`, or null.
    ComPtr<korrel3::IFolder> LibraryFolder(const std::string& id) {
        ComPtr<korrel3::IFolders> folders;
        ComPtr<korrel3::IFolder> folder;
        EXPECT_EQ(Appl().korrelSession()->get_Folders(folders.Put()), com::S_OK);
        // The folder is looked up by ID alone, with the other two arguments left missing. When
        // nothing matches, the pointer stays null, so callers test it as a boolean.
        folders->Find(com::Variant(id.c_str()).get(), com::Variant::Missing().get(),
                      com::Variant::Missing().get(), folder.Put());
        return folder;
    }
    // The HRESULTs are not checked here; a failed call leaves the count at 0.
    long LibraryFolderCount() {
        ComPtr<korrel3::IFolders> folders;
        com::LONG count = 0;
        Appl().korrelSession()->get_Folders(folders.Put());
        folders->get_Count(&count);
        return count;
    }
    // Returns the first column of the first row as text, or "<no row>" when the recordset is null
    // or empty.
    std::string Text(const std::string& sql) {
        auto rows = Appl().database()->OpenRecordset(sql);
        return rows && !rows->eof() ? plenara::FieldText(*rows, 0) : "<no row>";
    }
    // Adds a member row that ties a source calendar to a group folder; every user added here gets
    // UserType 1.
    void AddUser(const char* name, const FolderIds& source, const FolderIds& group) {
        plenara::CUser user;
        user.UserName = name;
        user.FolderID = source.entryId;
        user.fStoreID = source.storeId;
        user.GroupID = group.entryId;
        user.gStoreID = group.storeId;
        user.UserType = 1;
        Appl().database()->AddUser(user);
    }
};

// The library session's database must be the expected path, exist on disk and sit in the same
// folder as the merge database.
TEST_F(SharingLibraryTest, StartUpLogsOnWithTheFirstCopyOfTheLibraryDatabaseBesideTheMergeDatabase) {
    ASSERT_TRUE(Load());
    ASSERT_NE(Appl().korrelSession(), nullptr);
    Bstr path;
    ASSERT_EQ(Appl().korrelSession()->get_DBPath(path.Put()), com::S_OK);
    EXPECT_EQ(path.utf8(), KorrelDatabase());
    EXPECT_EQ(fs::path(KorrelDatabase()).parent_path(), fs::path(Appl().database()->path()).parent_path());
    EXPECT_TRUE(fs::exists(KorrelDatabase()));
    // Ending the program releases the database file so that it can be deleted and the next Load is
    // a fresh start-up.
    form_.reset();

    // Without a database and without the installation's first copy the second logon fails:
    // start-up ends, logged at its line.
    fs::remove(KorrelDatabase());
    // This installation folder is empty and holds no first copy of the library database, so
    // start-up has nothing to put in place.
    fs::path empty = fs::path(getenv("STANDIN_ROOT")) / "install";
    fs::create_directories(empty);
    plenara::CRegistry registry;
    registry.SetValue(plenara::kPlenaraKey, "InstDir", empty.string() + "/");
    EXPECT_FALSE(Load());
    // The failure must be logged with its CAppl_Init line, and the tray icon must not be shown.
    EXPECT_NE(LibraryLog().find("CAppl_Init() Line = 70"), std::string::npos) << LibraryLog();
    EXPECT_FALSE(form_->iconShown());
}

// The setup covers a resource and a group in the personal store, a user in a mailbox store, and a
// member whose folder is deleted before registration.
TEST_F(SharingLibraryTest, EveryFolderIsRegisteredUnderItsIdWithTheEngineOfItsStoreKind) {
    ASSERT_TRUE(Load());
    rdo::IRDOSession* session = Appl().session();
    const FolderIds group = Calendar(session, "Personal Folders", "Team Calendars");
    const FolderIds room = Calendar(session, "Personal Folders", "Room 2");
    const FolderIds bob = Calendar(session, "Mailbox - Bob");
    const FolderIds gone = Calendar(session, "Personal Folders", "Old Project");
    Appl().database()->AddGroup(group.entryId, group.storeId, 3);
    AddUser("Room 2", room, group);
    AddUser("Bob", bob, group);
    AddUser("Old", gone, group);
    // A row written before IDs existed gets one.
    Appl().database()->Execute("UPDATE Users SET ID = NULL WHERE username = 'Room 2'");
    {  // "Old Project" is deleted in the store.
        ComPtr<rdo::IRDOFolder> folder;
        ASSERT_EQ(session->GetFolderFromID(Bstr(gone.entryId).get(),
                                           com::Variant(gone.storeId.c_str()).get(), folder.Put()),
                  com::S_OK);
        ASSERT_EQ(folder->Delete(), com::S_OK);
    }

    // Load has already registered folders, so the count is taken here and only the additions are
    // compared.
    const long before = LibraryFolderCount();
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    // The row whose folder no longer exists is deleted from the merge database.
    EXPECT_EQ(Text("SELECT COUNT(username) FROM Users WHERE username = 'Old'"), "0");
    const std::string roomId = Text("SELECT ID FROM Users WHERE username = 'Room 2'");
    // The regenerated ID is a GUID in braces: 32 hex digits, 4 hyphens and 2 braces make 38
    // characters.
    EXPECT_EQ(roomId.size(), 38u) << roomId;
    // Folders in the personal store are registered with IgnoreEvents off. Bob's mailbox folder is
    // registered with it on, because its changes come through the library instead.
    struct Expected {
        std::string id;
        bool ignoreEvents;
    } expected[] = {{roomId, false},
                    {Text("SELECT ID FROM Users WHERE username = 'Bob'"), true},
                    {Text("SELECT ID FROM Groups"), false}};
    for (const Expected& e : expected) {
        ComPtr<korrel3::IFolder> folder = LibraryFolder(e.id);
        ASSERT_TRUE(folder) << e.id;
        com::VARIANT_BOOL ignore = com::VARIANT_FALSE;
        folder->get_IgnoreEvents(&ignore);
        EXPECT_EQ(ignore != com::VARIANT_FALSE, e.ignoreEvents) << e.id;
    }
    // Exactly three folders are added; the deleted member's folder is not registered.
    EXPECT_EQ(LibraryFolderCount(), before + 3);
    auto* storeEvents = Appl().plenaraEngine();
    auto* libraryDriven = Appl().plenaraExEngine();
    ASSERT_TRUE(storeEvents && libraryDriven);
    EXPECT_EQ(storeEvents->folders().size(), 2u);  // Room 2 and the Plenara folder
    // Only Bob's folder goes to the library-driven engine, keyed by its entry ID.
    EXPECT_EQ(libraryDriven->folders().size(), 1u);
    EXPECT_EQ(libraryDriven->folders().front().first, bob.entryId);

    // A second call adds nothing and keeps every ID.
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    // Registering again neither duplicates folders nor replaces the ID that was filled in.
    EXPECT_EQ(LibraryFolderCount(), before + 3);
    EXPECT_EQ(Text("SELECT ID FROM Users WHERE username = 'Room 2'"), roomId);
}

// The store is removed from the profile by a child process while the program is not running.
TEST_F(SharingLibraryTest, AFolderWhoseStoreIsNotInTheProfileKeepsItsRowsAndComesBackWithIt) {
    ASSERT_TRUE(Load());
    const FolderIds group = Calendar(Appl().session(), "Personal Folders", "Team Calendars");
    const FolderIds bob = Calendar(Appl().session(), "Mailbox - Bob");
    Appl().database()->AddGroup(group.entryId, group.storeId, 2);
    AddUser("Bob", bob, group);
    const std::string bobId = Text("SELECT ID FROM Users WHERE username = 'Bob'");
    form_.reset();

    ASSERT_EQ(RunChild(STORE_TOOL, {"remove", "Mailbox - Bob"}), 0);
    ASSERT_TRUE(Load());
    EXPECT_EQ(Text("SELECT ID FROM Users WHERE username = 'Bob'"), bobId);  // kept
    // Bob's row is kept, but his folder is not registered, and the log says it cannot be reached.
    EXPECT_FALSE(LibraryFolder(bobId));
    EXPECT_NE(LibraryLog().find("cannot be reached now"), std::string::npos) << LibraryLog();
    // The other folders are still registered.
    EXPECT_TRUE(LibraryFolder(Text("SELECT ID FROM Groups")));
    form_.reset();

    // Adding the same store file back under the same name lets the next start-up register Bob's
    // folder again under its kept ID.
    const fs::path bobStore = fs::path(getenv("STANDIN_ROOT")) / "stores" / "bob.store";
    ASSERT_EQ(RunChild(STORE_TOOL, {"add", "--kind", "3", "--name", "Mailbox - Bob", bobStore.string()}), 0);
    ASSERT_TRUE(Load());
    EXPECT_TRUE(LibraryFolder(bobId));
}

}  // namespace
}  // namespace plenara_test
