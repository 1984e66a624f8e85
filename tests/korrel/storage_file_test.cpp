// Package files: made in the temporary folder with the empty layout and a row of
// tblStorageFiles, reached by recipients or position, locked, forgotten (row gone, file
// kept), and restored from their rows at the next logon.
#include "storage_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hash_db.h"
#include "logged_on_fixture.h"
#include "package_ledger.h"
#include "storage/storage.h"
#include "trace_log.h"
#include "win/paths.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::HRESULT;
using com::S_OK;
using com::Variant;
using korrel3::IStorageFile;
using korrel3::IStorageFiles;

// One row of tblStorageFiles as Rows reads it; a file that was just added has status 0.
struct Row {
    std::string recipients, path;
    short status = 0;
};

// Helpers over a logged-on session: Files reaches the session's collection, and Rows and Elements
// look at the table and the compound file directly, without going through the library. LogOnAgain
// gives a fresh Library the same client and database, as a restart would.
class StorageFileTest : public korrel_test::LoggedOnTest {
  protected:
    ComPtr<IStorageFiles> Files() {
        ComPtr<IStorageFiles> files;
        EXPECT_EQ(session_->get_StorageFiles(files.Put()), S_OK);
        return files;
    }
    ComPtr<IStorageFile> AddFile(IStorageFiles* files, const char* recipients) {
        ComPtr<IStorageFile> file;
        EXPECT_EQ(files->Add(Bstr(recipients).get(), file.Put()), S_OK);
        return file;
    }
    static std::string PathOf(IStorageFile* file) {
        Bstr path;
        file->get_Path(path.Put());
        return path.utf8();
    }
    // GetString gets a length limit per column (2000 for recipients, 300 for the path). isNull is
    // filled in but never checked, so a NULL column is not told apart from a value.
    std::vector<Row> Rows() {
        korrel::LibraryStatement select(session_->database(), "Test::Rows");
        std::unique_ptr<db::oledb::Rowset> rows;
        EXPECT_EQ(select.Prepare("SELECT Recipients, Path, Status FROM tblStorageFiles"), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        std::vector<Row> result;
        // If Prepare or Execute failed, rows stays null and an empty list comes back; the EXPECTs
        // above have already recorded the failure.
        while (rows && rows->MoveNext() == S_OK) {
            Row row;
            bool isNull = false;
            rows->GetString(0, 2000, &row.recipients, &isNull);
            rows->GetString(1, 300, &row.path, &isNull);
            rows->GetShort(2, &row.status, &isNull);
            result.push_back(row);
        }
        return result;
    }
    // The names of the elements of a storage, in the file's order.
    static std::vector<std::string> Elements(com::IStorage* storage) {
        ComPtr<com::IEnumSTATSTG> elements;
        EXPECT_EQ(storage->EnumElements(0, nullptr, 0, elements.Put()), S_OK);
        std::vector<std::string> names;
        com::STATSTG stat{};
        // The enumerator allocates each pwcsName, so it is copied out and freed with CoTaskMemFree
        // before the next call reuses stat.
        while (elements->Next(1, &stat, nullptr) == S_OK) {
            names.push_back(com::Utf16ToUtf8(stat.pwcsName));
            com::CoTaskMemFree(stat.pwcsName);
        }
        return names;
    }
    // The old session ends before the new logon starts, so the restore code sees only what the old
    // session left in the database, the ledger and the temporary folder.
    void LogOnAgain() {
        EndSession();
        library_ = com::MakeObject<korrel::Library>(korrel::Module());
        ComPtr<korrel3::ISession2> session;
        ASSERT_EQ(library_->Logon(client_.Get(), session.Put()), S_OK);
        session_ = static_cast<korrel::Session2*>(session.Get());
    }
};

TEST_F(StorageFileTest, AddMakesTheEmptyLayoutInTheTemporaryFolderWithARow) {
    auto files = Files();
    auto file = AddFile(files.Get(), "ann@example.com");
    const std::string path = PathOf(file.Get());
    // GetTempPath ends in a separator and parent_path does not, so one "/" is appended before
    // comparing.
    EXPECT_EQ(std::filesystem::path(path).parent_path().string() + "/", win::GetTempPath());
    const std::string name = std::filesystem::path(path).filename().string();
    // The name is "KRL", one to four hex digits, then ".krl". The first non-hex character after
    // index 3 must be the dot at size-4. For example, "KRL1A.krl" has size 9 and its dot at 5,
    // which is 9-4. Size 8 (KRL0.krl) and size 11 (four digits) are the bounds.
    EXPECT_TRUE(name.size() >= 8 && name.size() <= 11 && name.rfind("KRL", 0) == 0 &&
                name.substr(name.size() - 4) == ".krl" &&
                name.find_first_not_of("0123456789ABCDEF", 3) == name.size() - 4)
        << name;
    std::vector<std::string> temporaryFiles;
    for (const auto& entry : std::filesystem::directory_iterator(win::GetTempPath()))
        temporaryFiles.push_back(entry.path().filename().string());
    // Every entry of the folder is counted, so any file left by creation fails the test, not only
    // a ".tmp" one.
    EXPECT_EQ(temporaryFiles.size(), 1u);  // no ".tmp" left behind

    ComPtr<com::IStorage> root, version;
    ASSERT_EQ(
        storage::StgOpenStorage(path.c_str(), nullptr, com::STGM_READ | com::STGM_SHARE_DENY_WRITE,
                                nullptr, 0, root.Put()),
        S_OK);
    EXPECT_EQ(Elements(root.Get()), std::vector<std::string>{"1.0"});
    ASSERT_EQ(root->OpenStorage(u"1.0", nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE,
                                nullptr, 0, version.Put()),
              S_OK);
    auto names = Elements(version.Get());
    // Sorted because only the set of names under "1.0" is checked, not their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Folders", "Items"}));
    root.Reset();
    version.Reset();

    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recipients, "ann@example.com");
    EXPECT_EQ(rows[0].path, path);
    EXPECT_EQ(rows[0].status, 0);

    ComPtr<IStorageFile> again;
    // A second Add for the same recipients fails and writes no second row.
    EXPECT_EQ(files->Add(Bstr("ann@example.com").get(), again.Put()), E_FAIL);
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(StorageFileTest, ItemAndRemoveGoByRecipientsOrPositionInRecipientsOrder) {
    auto files = Files();
    auto zed = AddFile(files.Get(), "zed@example.com");
    auto amy = AddFile(files.Get(), "amy@example.com");
    com::LONG count = 0;
    files->get_Count(&count);
    EXPECT_EQ(count, 2);
    Variant first;
    // Position 1 gives amy although she was added after zed: positions are 1-based and follow
    // recipients order.
    ASSERT_EQ(files->get_Item(Variant(1).get(), first.Put()), S_OK);
    EXPECT_EQ(PathOf(com::QueryTo<IStorageFile>(first.get().pdispVal).Get()), PathOf(amy.Get()));
    // Index 0 is refused by both calls. Index 3 is past the count of 2, and Item and Remove refuse
    // it with different codes. Unknown recipients fail both. None of these removes a file; the
    // count check below shows only zed's Remove took effect.
    const struct {
        Variant index;
        HRESULT item, remove;
    } cases[] = {{Variant(0), E_INVALIDARG, E_INVALIDARG},
                 {Variant(3), E_FAIL, E_INVALIDARG},
                 {Variant("nobody@example.com"), E_FAIL, E_FAIL}};
    for (const auto& c : cases) {
        Variant out;
        EXPECT_EQ(files->get_Item(c.index.get(), out.Put()), c.item);
        EXPECT_EQ(files->Remove(c.index.get()), c.remove);
    }
    Variant byKey;
    ASSERT_EQ(files->get_Item(Variant("zed@example.com").get(), byKey.Put()), S_OK);

    // Removing forgets the file: its row goes, the file stays for the mail that carries it.
    const std::string path = PathOf(zed.Get());
    ASSERT_EQ(files->Remove(Variant("zed@example.com").get()), S_OK);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The removed object stays alive with its path and recipients emptied, so a later read returns
    // "" and no stale path.
    EXPECT_EQ(PathOf(zed.Get()), "");
    Bstr recipients;
    zed->get_Recipients(recipients.Put());
    EXPECT_EQ(recipients.length(), 0u);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recipients, "amy@example.com");
    files->get_Count(&count);
    EXPECT_EQ(count, 1);
}

TEST_F(StorageFileTest, TheNextLogonRestoresTheLockedFlagAndForgetsFilesThatAreGone) {
    {
        auto files = Files();
        auto kept = AddFile(files.Get(), "kept@example.com");
        ASSERT_EQ(kept->put_isLocked(com::VARIANT_TRUE), S_OK);
        auto gone = AddFile(files.Get(), "gone@example.com");
        // The package behind gone is deleted while its row stays. The block ends before
        // LogOnAgain, so every reference to both files is released first.
        std::filesystem::remove(PathOf(gone.Get()));
    }
    LogOnAgain();
    auto files = Files();
    com::LONG count = 0;
    files->get_Count(&count);
    EXPECT_EQ(count, 1);
    Variant kept;
    ASSERT_EQ(files->get_Item(Variant("kept@example.com").get(), kept.Put()), S_OK);
    com::VARIANT_BOOL locked = com::VARIANT_FALSE;
    com::QueryTo<IStorageFile>(kept.get().pdispVal)->get_isLocked(&locked);
    EXPECT_NE(locked, com::VARIANT_FALSE);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recipients, "kept@example.com");
    // The process trace log is read whole; dropping a vanished file must leave the warning there.
    std::ifstream trace(korrel::TraceLog::Process().path());
    std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Warning: Storage Directory was deleted from Outbox without sending"),
              std::string::npos);
}

TEST_F(StorageFileTest, AFileThatDoesNotOpenIsReportedAndNeverDeleted) {
    auto files = Files();
    auto file = AddFile(files.Get(), "ann@example.com");
    const std::string path = PathOf(file.Get());
    {
        // Truncating replaces the compound file with plain text, so the storage can no longer be
        // opened.
        std::ofstream damage(path, std::ios::binary | std::ios::trunc);
        damage << "not a compound file";
    }
    // Lock still succeeds on the damaged file; only OpenItem reports the failure. Afterwards the
    // bytes must be unchanged, so the damaged file is neither deleted nor rewritten.
    ASSERT_EQ(file->Lock(), S_OK);
    Variant element;
    EXPECT_TRUE(com::FAILED(file->OpenItem(Bstr("{ITEM}").get(), element.Put())));
    EXPECT_EQ(file->Unlock(), S_OK);
    std::ifstream in(path, std::ios::binary);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "not a compound file");
}

// A file whose row was never written (a process killed between making the file and writing
// its row) is recorded again at the next logon from the database's ledger; a file the
// client took over, one gone from disk and ledger lines naming anything but a package file
// in the temporary folder are not.
TEST_F(StorageFileTest, TheNextLogonRecordsAgainAFileWhoseRowWasNeverWritten) {
    // Kept outside the block because the file objects inside it are released before the next
    // logon.
    std::string lostPath, takenPath;
    {
        auto files = Files();
        auto lost = AddFile(files.Get(), "lost@example.com");
        lostPath = PathOf(lost.Get());
        auto taken = AddFile(files.Get(), "taken@example.com");
        takenPath = PathOf(taken.Get());
        // taken is forgotten through Remove, so its file stays on disk as the client's.
        ASSERT_EQ(files->Remove(Variant("taken@example.com").get()), S_OK);
        auto gone = AddFile(files.Get(), "gone@example.com");
        const std::string gonePath = PathOf(gone.Get());
        // The rows of lost and gone are deleted by hand, leaving their ledger lines, as if the
        // process had stopped before writing them. gone's file is also deleted below.
        for (const std::string& path : {lostPath, gonePath}) {
            korrel::LibraryStatement remove(session_->database(), "Test::RemoveRow");
            ASSERT_EQ(remove.Prepare("DELETE * FROM tblStorageFiles WHERE Path=?"), S_OK);
            // 260 is the parameter's length limit for the path.
            ASSERT_EQ(remove.command().SetString(1, path, 260), S_OK);
            ASSERT_EQ(remove.Execute(), S_OK);
        }
        std::filesystem::remove(gonePath);
        // Three lines are appended to the ledger: a path outside the temporary folder, a
        // non-package name inside it, and a package-shaped name reached through "..". notes.txt is
        // created so that the file's existence alone cannot be what rules it out.
        std::ofstream ledger(korrel::HashDirectoryFor(database_) + "packages", std::ios::app);
        ledger << "/etc/passwd\tevil@example.com\n"
               << win::GetTempPath() << "notes.txt\tevil@example.com\n"
               << win::GetTempPath() << "../KRL1.krl\tevil@example.com\n";
        std::ofstream(win::GetTempPath() + "notes.txt") << "not a package";
    }
    LogOnAgain();
    auto files = Files();
    com::LONG count = 0;
    files->get_Count(&count);
    // Only lost comes back: taken was given up, gone is missing from disk, and the appended lines
    // name no package file in the temporary folder.
    EXPECT_EQ(count, 1);
    Variant found;
    ASSERT_EQ(files->get_Item(Variant("lost@example.com").get(), found.Put()), S_OK);
    EXPECT_EQ(PathOf(com::QueryTo<IStorageFile>(found.get().pdispVal).Get()), lostPath);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recipients, "lost@example.com");
    EXPECT_EQ(rows[0].path, lostPath);
    EXPECT_TRUE(std::filesystem::exists(takenPath));  // still the client's

    // What the ledger holds now: the recorded file only.
    korrel::PackageLedger ledger(database_);
    std::vector<korrel::PackageLedger::Entry> entries;
    ASSERT_EQ(ledger.Read(&entries), S_OK);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, lostPath);
    // Removing the restored file also clears its ledger line, so the next read comes back empty.
    ASSERT_EQ(files->Remove(Variant("lost@example.com").get()), S_OK);
    ASSERT_EQ(ledger.Read(&entries), S_OK);
    EXPECT_TRUE(entries.empty());
}

}  // namespace
