// Resend jobs: a registered folder walked on the resend pool reports its changed messages to
// the client (in the client's apartment, the test's thread) with progress, records them and
// packs them for the recipients; old records are absorbed one item at a time; the client's
// own writes registered with ImportItem are not reported, later edits of them are; and
// CancelResend ends the running and the waiting jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "com/apartment.h"
#include "item.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "storage/storage.h"
#include "storage_file.h"

namespace {

using com::Bstr;
using com::ComPtr;
using com::LONG;
using com::S_OK;
using com::Variant;

// The client's progress object; called in the client's apartment.
class TestProgress final
    : public com::ComObject<TestProgress, korrel3::Dual<korrel3::IKorrelProgress>> {
  public:
    com::HRESULT SetLimits(LONG min, LONG max) override {
        limits.emplace_back(min, max);
        return S_OK;
    }
    com::HRESULT Progress(LONG count, LONG total) override {
        last = {count, total};
        return S_OK;
    }
    std::vector<std::pair<LONG, LONG>> limits;
    std::pair<LONG, LONG> last{0, 0};
};

class ResendThreadsTest : public korrel_test::LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        store_ = OpenFirstStore();
        storeHex_ = Hex(BinaryProp(store_.Get(), mapi::PR_STORE_ENTRYID));
        const mapi::Binary calendar = BinaryProp(store_.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID);
        calendar_ = Open<mapi::IMAPIFolder>(calendar, mapi::MAPI_FOLDER);
        folder_ = Register(calendar, "{CALENDAR}");
        // What the client is offered, by job: the items' entry identifiers in order.
        client_->onResend = [this](korrel3::IItem* item, com::BSTR jobId,
                                   com::VARIANT_BOOL* ignore) {
            Bstr entryId;
            item->get_EntryID(entryId.Put());
            reported_[com::Utf16ToUtf8(com::BstrView(jobId))].push_back(entryId.utf8());
            if (std::exchange(ignoreOnce_, false)) *ignore = com::VARIANT_TRUE;
            if (onResend_) onResend_(com::Utf16ToUtf8(com::BstrView(jobId)));
        };
    }
    void TearDown() override {
        EndSession();
        folder_.Reset();
        calendar_.Reset();
        store_.Reset();
        LoggedOnTest::TearDown();
    }
    // Registered quietly: the notification path stays out of what a resend finds.
    ComPtr<korrel3::IFolder> Register(const mapi::Binary& entryId, const char* id) {
        ComPtr<korrel3::IFolders> folders;
        EXPECT_EQ(session_->get_Folders(folders.Put()), S_OK);
        ComPtr<korrel3::IFolder> folder;
        EXPECT_EQ(folders->Add(Bstr(Hex(entryId)).get(), Bstr(storeHex_).get(), Variant(id).get(),
                               Variant::Missing().get(), folder.Put()),
                  S_OK);
        if (folder) folder->put_IgnoreEvents(com::VARIANT_TRUE);
        return folder;
    }
    std::string Save(mapi::IMAPIFolder* folder, const char16_t* subject) {
        return Hex(SaveMessage(folder, subject));
    }
    void Edit(const std::string& entryHex, const char16_t* subject) {
        mapi::Binary entry(entryHex.size() / 2);
        ASSERT_TRUE(mapi::FBinFromHex(entryHex.c_str(), entry.data()));
        ComPtr<mapi::IMessage> message = Open<mapi::IMessage>(entry, mapi::MAPI_MESSAGE);
        mapi::SPropValue value{};
        value.ulPropTag = mapi::PR_SUBJECT_W;
        value.Value.lpszW = const_cast<char16_t*>(subject);
        ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    com::HRESULT Resend(korrel3::IFolder* folder, const char* recipients, const char* jobId,
                        bool all, TestProgress* progress = nullptr) {
        return folder->Resend(Bstr(recipients).get(), Variant(jobId).get(), Variant(all).get(),
                              progress ? Variant(static_cast<com::IDispatch*>(progress)).get()
                                       : Variant::Missing().get());
    }
    // A fingerprint is stored (the finder's first look stores the flags alone).
    bool Hashed(const std::string& key, const char* folderId = "{CALENDAR}") {
        return session_->HashDatabase(folderId).GetHash(key).hash.size() == 32;
    }
    const std::vector<std::string>& Reported(const char* jobId) { return reported_[jobId]; }
    double Version(const std::string& entryHex) {
        auto item = com::MakeObject<korrel::Item>(korrel::Module(), session_.Get());
        item->put_EntryID(Bstr(entryHex).get());
        EXPECT_EQ(item->DBRead(), S_OK);
        return item->version();
    }
    void Run(const std::string& sql) {
        korrel::LibraryStatement statement(session_->database(), "Test::Run");
        ASSERT_EQ(statement.Prepare(sql), S_OK);
        ASSERT_EQ(statement.Execute(), S_OK);
    }
    long Rows(const std::string& sql) {
        korrel::LibraryStatement select(session_->database(), "Test::Count");
        std::unique_ptr<db::oledb::Rowset> rows;
        EXPECT_EQ(select.Prepare(sql), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        long count = 0;
        while (rows && rows->MoveNext() == S_OK)
            ++count;
        return count;
    }
    long ResendJobRows() {
        korrel::LibraryStatement select(session_->database(), "Test::Count");
        std::unique_ptr<db::oledb::Rowset> rows;
        EXPECT_EQ(select.Prepare("SELECT * FROM tblUnfinishedResendJob"), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        long count = 0;
        while (rows && rows->MoveNext() == S_OK)
            ++count;
        return count;
    }
    size_t PackedItems(const char* recipients) {
        ComPtr<korrel3::IStorageFiles> files;
        EXPECT_EQ(session_->get_StorageFiles(files.Put()), S_OK);
        Variant file;
        if (files->get_Item(Variant(recipients).get(), file.Put()) != S_OK) return 0;
        // Read under the file's lock, as every writer of it takes it: opening the file beside
        // a job's Send would make that Send fail with a sharing violation.
        auto storageFile = com::QueryTo<korrel3::IStorageFile>(file.get().punkVal);
        if (!storageFile || storageFile->Lock() != S_OK) return 0;
        struct Unlock {
            korrel3::IStorageFile* file;
            ~Unlock() { file->Unlock(); }
        } unlock{storageFile.Get()};
        Bstr path;
        storageFile->get_Path(path.Put());
        ComPtr<com::IStorage> root, version, items;
        const com::DWORD read = com::STGM_READ | com::STGM_SHARE_EXCLUSIVE;
        storage::StgOpenStorage(path.utf8().c_str(), nullptr, read, nullptr, 0, root.Put());
        if (!root || root->OpenStorage(u"1.0", nullptr, read, nullptr, 0, version.Put()) != S_OK ||
            version->OpenStorage(u"Items", nullptr, read, nullptr, 0, items.Put()) != S_OK)
            return 0;
        ComPtr<com::IEnumSTATSTG> elements;
        items->EnumElements(0, nullptr, 0, elements.Put());
        size_t count = 0;
        com::STATSTG stat{};
        while (elements->Next(1, &stat, nullptr) == S_OK) {
            com::CoTaskMemFree(stat.pwcsName);
            ++count;
        }
        return count;
    }

    std::string storeHex_;
    ComPtr<mapi::IMsgStore> store_;
    ComPtr<mapi::IMAPIFolder> calendar_;
    ComPtr<korrel3::IFolder> folder_;
    // Set and read on the test's thread only (the callbacks run there).
    std::map<std::string, std::vector<std::string>> reported_;
    bool ignoreOnce_ = false;
    std::function<void(const std::string&)> onResend_;
};

// First pass: every message is new and reported with progress; second pass: nothing; with
// resend all every message again, packed for the recipients unless the client declines.
TEST_F(ResendThreadsTest, ReportsChangesOnceWithProgressAndEverythingWithResendAll) {
    const std::string a = Save(calendar_.Get(), u"A"), b = Save(calendar_.Get(), u"B"),
                      c = Save(calendar_.Get(), u"C");
    auto progress = com::MakeObject<TestProgress>();
    ASSERT_EQ(Resend(folder_.Get(), "", "JOB-1", false, progress.Get()), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Hashed(a) && Hashed(b) && Hashed(c); }));
    EXPECT_EQ(Reported("JOB-1"), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(progress->limits, (std::vector<std::pair<LONG, LONG>>{{0, 3}}));
    EXPECT_EQ(progress->last, (std::pair<LONG, LONG>{3, 3}));
    ASSERT_EQ(session_->resendPool().WaitIdle(), S_OK);
    EXPECT_EQ(ResendJobRows(), 0);  // a finished job is no unfinished one

    auto quiet = com::MakeObject<TestProgress>();
    ASSERT_EQ(Resend(folder_.Get(), "", "JOB-2", false, quiet.Get()), S_OK);
    ServeForQuietPeriod();
    EXPECT_TRUE(Reported("JOB-2").empty());
    EXPECT_TRUE(quiet->limits.empty());

    ignoreOnce_ = true;
    ASSERT_EQ(Resend(folder_.Get(), "peer@example.org", "JOB-3", true), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return PackedItems("peer@example.org") == 2; }));
    EXPECT_EQ(Reported("JOB-3"), (std::vector<std::string>{a, b, c}));
    ASSERT_EQ(session_->resendPool().WaitIdle(), S_OK);
    EXPECT_EQ(ResendJobRows(), 0);

    // A progress object without IKorrelProgress fails the call.
    auto client = static_cast<com::IDispatch*>(client_.Get());
    EXPECT_EQ(folder_->Resend(Bstr("").get(), Variant("JOB-4").get(), Variant(false).get(),
                              Variant(client).get()),
              com::E_NOINTERFACE);
}

// A record from before the upgrade is rewritten silently for that item only: the changes
// after it in the same pass are still reported.
TEST_F(ResendThreadsTest, AnOldRecordIsAbsorbedForItsItemOnly) {
    const std::string a = Save(calendar_.Get(), u"A"), b = Save(calendar_.Get(), u"B"),
                      c = Save(calendar_.Get(), u"C");
    ASSERT_EQ(Resend(folder_.Get(), "", "FIRST", false), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Hashed(a) && Hashed(b) && Hashed(c); }));
    Run("UPDATE tblItem SET Version=2.0 WHERE EntryID='" + b + "'");
    ASSERT_EQ(Version(b), 2.0);
    Edit(a, u"A changed");
    Edit(b, u"B changed");
    Edit(c, u"C changed");
    ASSERT_EQ(Resend(folder_.Get(), "", "SECOND", false), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Reported("SECOND").size() == 2 && Version(b) == 3.0; }));
    ServeForQuietPeriod();
    EXPECT_EQ(Reported("SECOND"), (std::vector<std::string>{a, c}));
}

// The client's own write, registered with ImportItem, is not reported; a later change of
// another item and a user's edit of the imported item itself are.
TEST_F(ResendThreadsTest, ImportedItemsAreQuietUntilTheUserEditsThem) {
    const std::string written = Save(calendar_.Get(), u"Written by the client");
    ASSERT_EQ(
        session_->ImportItem(Bstr("{IMPORTED}").get(), Bstr(written).get(), Bstr(storeHex_).get()),
        S_OK);
    EXPECT_TRUE(Hashed(written));
    EXPECT_EQ(Version(written), 3.0);
    const std::string user = Save(calendar_.Get(), u"The user's");
    ASSERT_EQ(Resend(folder_.Get(), "", "PASS-1", false), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Hashed(user); }));
    ServeForQuietPeriod();
    EXPECT_EQ(Reported("PASS-1"), (std::vector<std::string>{user}));

    Edit(user, u"The user's, changed");
    ASSERT_EQ(Resend(folder_.Get(), "", "PASS-2", false), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Reported("PASS-2").size() == 1; }));
    EXPECT_EQ(Reported("PASS-2"), (std::vector<std::string>{user}));

    Edit(written, u"Written by the client, edited by the user");
    ASSERT_EQ(Resend(folder_.Get(), "", "PASS-3", false), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return Reported("PASS-3").size() == 1; }));
    ServeForQuietPeriod();
    EXPECT_EQ(Reported("PASS-3"), (std::vector<std::string>{written}));
}

// Three resends on a pool of two: once two are running, CancelResend (called from within a
// callback) ends both at their next item and the third never starts; the rows go, and the
// pool takes new jobs afterwards.
TEST_F(ResendThreadsTest, CancelResendEndsRunningAndWaitingJobs) {
    constexpr size_t kItems = 15;
    std::vector<ComPtr<korrel3::IFolder>> folders;
    for (const char16_t* name : {u"Team A", u"Team B", u"Team C"}) {
        ComPtr<mapi::IMAPIFolder> created;
        ASSERT_EQ(calendar_->CreateFolder(mapi::FOLDER_GENERIC, const_cast<char16_t*>(name),
                                          nullptr, nullptr, 0, created.Put()),
                  S_OK);
        for (size_t n = 0; n < kItems; ++n)
            Save(created.Get(), u"Item");
        folders.push_back(
            Register(BinaryProp(created.Get(), mapi::PR_ENTRYID), com::Utf16ToUtf8(name).c_str()));
    }
    bool cancelled = false;
    onResend_ = [&](const std::string&) {
        std::set<std::string> running;
        for (const auto& [job, items] : reported_)
            if (!items.empty()) running.insert(job);
        if (cancelled) return;
        if (running.size() == 2) {
            cancelled = true;
            EXPECT_EQ(session_->CancelResend(Variant::Missing().get()), S_OK);
        } else {
            ServeUntil([&] { return cancelled; });  // the other job's first item comes meanwhile
        }
    };
    const char* jobs[] = {"JOB-A", "JOB-B", "JOB-C"};
    for (size_t n = 0; n < 3; ++n)
        ASSERT_EQ(Resend(folders[n].Get(), "", jobs[n], true), S_OK);
    ASSERT_TRUE(ServeUntil([&] { return cancelled; }));
    ServeForQuietPeriod();
    size_t ran = 0;
    for (const char* job : jobs) {
        EXPECT_LT(Reported(job).size(), kItems) << job;
        ran += Reported(job).empty() ? 0u : 1u;
    }
    EXPECT_EQ(ran, 2u);
    EXPECT_EQ(ResendJobRows(), 0);

    onResend_ = nullptr;
    ASSERT_EQ(Resend(folders[0].Get(), "", "AFTER", true), S_OK);
    EXPECT_TRUE(ServeUntil([&] { return Reported("AFTER").size() == kItems; }));
}

// The host polls every folder with a resend every few seconds: a job's row goes when it ends,
// so the rows of an idle folder do not pile up.
TEST_F(ResendThreadsTest, TheJobTableIsEmptyAfterAHundredResendsOfAnIdleFolder) {
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ(folder_->Resend(Bstr("").get(), Variant::Missing().get(), Variant(false).get(),
                                  Variant::Missing().get()),
                  S_OK);
    ASSERT_EQ(session_->resendPool().WaitIdle(), S_OK);
    EXPECT_EQ(ResendJobRows(), 0);
    EXPECT_TRUE(reported_.empty());
}

// Two resends of a folder asked for back to back never walk it together: every changed
// message is reported once, and gets one record.
TEST_F(ResendThreadsTest, BackToBackResendsOfAFolderReportEachItemOnce) {
    std::vector<std::string> saved;
    for (const char16_t* subject : {u"Budget", u"Offsite", u"Hiring", u"Roadmap", u"Retro"})
        saved.push_back(Save(calendar_.Get(), subject));
    const struct {
        const char* first;
        const char* second;
        bool secondAll;  // a request the first does not cover runs after it
    } cases[] = {{"SAME-1", "SAME-2", false}, {"PLAIN", "ALL", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        reported_.clear();
        for (const std::string& entry : saved)
            Edit(entry, u"Changed");
        ASSERT_EQ(Resend(folder_.Get(), "", c.first, false), S_OK);
        ASSERT_EQ(Resend(folder_.Get(), "", c.second, c.secondAll), S_OK);
        ASSERT_EQ(session_->resendPool().WaitIdle(), S_OK);
        std::multiset<std::string> seen;
        for (const auto& [job, items] : reported_)
            seen.insert(items.begin(), items.end());
        if (c.secondAll) {  // the second pass offers everything again, after the first
            EXPECT_EQ(Reported(c.first), saved);
            EXPECT_EQ(Reported(c.second), saved);
        } else {
            EXPECT_EQ(seen, std::multiset<std::string>(saved.begin(), saved.end()));
        }
        for (const std::string& entry : saved)
            EXPECT_EQ(Rows("SELECT ID FROM tblItem WHERE EntryID='" + entry + "'"), 1) << entry;
        EXPECT_EQ(ResendJobRows(), 0);
    }
}

// CancelResend while a job of the folder is inside the client's callback and another waits
// behind it, then a new resend at once: the cancelled jobs call the client no more, the new
// one runs whole.
TEST_F(ResendThreadsTest, CancelledJobsNeverCallTheClientAndLaterOnesRun) {
    std::vector<std::string> saved;
    for (const char16_t* subject : {u"Standup", u"Demo", u"Planning", u"Review"})
        saved.push_back(Save(calendar_.Get(), subject));
    auto progress = com::MakeObject<TestProgress>();
    onResend_ = [&](const std::string& job) {
        if (job != "OLD-1" || Reported("OLD-1").size() != 1) return;
        EXPECT_EQ(session_->CancelResend(Variant::Missing().get()), S_OK);
        EXPECT_EQ(Resend(folder_.Get(), "", "NEW", true), S_OK);
    };
    ASSERT_EQ(Resend(folder_.Get(), "", "OLD-1", true, progress.Get()), S_OK);
    ASSERT_EQ(Resend(folder_.Get(), "peer@example.org", "OLD-2", true), S_OK);
    ASSERT_EQ(session_->resendPool().WaitIdle(), S_OK);
    EXPECT_EQ(Reported("OLD-1"), std::vector<std::string>{saved.front()});
    EXPECT_EQ(progress->last, (std::pair<LONG, LONG>{1, 4}));  // no progress after the cancel
    EXPECT_TRUE(Reported("OLD-2").empty());
    EXPECT_EQ(Reported("NEW"), saved);
    EXPECT_EQ(ResendJobRows(), 0);
}

}  // namespace
