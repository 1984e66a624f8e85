// Receive jobs applying package files into the watched calendar: what the client is offered,
// what reaches the store and tblItem, what happens to the file (deleted, kept for a resumed
// job, quarantined), the refusals a package from a stranger meets, and the rows that survive
// a power cut after a job.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "folder.h"
#include "item.h"
#include "item_rows.h"
#include "message_helpers.h"
#include "power_cut_disk.h"
#include "receive_stamp.h"
#include "storage_file.h"
#include "storage_processor.h"
#include "watched_calendar_fixture.h"

namespace {

using namespace com;
using namespace mapi;
using namespace mapi_test;
using korrel::Item;
namespace fs = std::filesystem;

constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// What a package carries for one item: its ID, its folder's ID and its message's subject
// (none: a deletion).
struct Packed {
    std::string id;
    const char16_t* subject = nullptr;
    std::string folderId = "{CALENDAR}";
};

std::string ItemId(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "{%08X-0000-4000-8000-00000000BEEF}", n);
    return id;
}

class ReceiveTest : public korrel_test::WatchedCalendarTest {
  protected:
    // A calendar message stamped with the ID of item `id` and no row, as a job killed
    // between its save and its row leaves it; its entry identifier.
    Binary SaveStampedOrphan(int id) {
        ComPtr<IMessage> orphan;
        EXPECT_EQ(calendar_->CreateMessage(nullptr, 0, orphan.Put()), S_OK);
        SetText(orphan.Get(), PR_SUBJECT_W, u"Half received");
        EXPECT_EQ(korrel::StampReceivedMessage(orphan.Get(), com::Utf8ToUtf16(ItemId(id))), S_OK);
        EXPECT_EQ(orphan->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        return BinaryProp(orphan.Get(), PR_ENTRYID);
    }

    // A package file written as a peer writes one: folder descriptions and item storages
    // under "1.0", each element named from its object's ID.
    std::string Package(const std::vector<std::string>& folderIds, const std::vector<Packed>& items) {
        const std::string path = (root_.path() / ("in" + std::to_string(++packages_) + ".krl")).string();
        ComPtr<IStorage> root, version, folders, itemStorages;
        EXPECT_EQ(storage::StgCreateDocfile(path.c_str(), kCreate, 0, root.Put()), S_OK);
        EXPECT_EQ(root->CreateStorage(u"1.0", kCreate, 0, 0, version.Put()), S_OK);
        EXPECT_EQ(version->CreateStorage(u"Folders", kCreate, 0, 0, folders.Put()), S_OK);
        EXPECT_EQ(version->CreateStorage(u"Items", kCreate, 0, 0, itemStorages.Put()), S_OK);
        for (const std::string& id : folderIds) {
            auto folder = MakeObject<korrel::Folder>(korrel::Module());
            folder->SetCheckedId(com::Utf8ToUtf16(id));
            ComPtr<IStorage> element;
            EXPECT_EQ(folders->CreateStorage(korrel::PackageElementName(id).c_str(), kCreate, 0, 0,
                                             element.Put()),
                      S_OK);
            EXPECT_EQ(folder->Save(element.Get(), TRUE), S_OK);
        }
        for (const Packed& packed : items) {
            auto item = MakeObject<Item>(korrel::Module(), session_.Get());
            item->put_ID(Bstr(packed.id).get());
            item->setFolderId(Bstr(packed.folderId));
            if (packed.subject != nullptr) {
                ComPtr<IMessage> message = Message(packed.subject);
                item->put_Raw(message.Get());
            } else {
                item->put_Action(korrel3::kr_ac_Deleted);
            }
            ComPtr<IStorage> element;
            EXPECT_EQ(itemStorages->CreateStorage(korrel::PackageElementName(packed.id).c_str(),
                                                  kCreate, 0, 0, element.Put()),
                      S_OK);
            EXPECT_EQ(item->SaveIntoStorage(element.Get()), S_OK);
        }
        return path;
    }
    // A message of the peer's: in memory, never in the calendar.
    ComPtr<IMessage> Message(const char16_t* subject) {
        auto image = MakeObject<Item>(korrel::Module());
        ComPtr<IMessage> message;
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> storage;
        EXPECT_EQ(storage::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put()), S_OK);
        EXPECT_EQ(storage::StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, storage.Put()), S_OK);
        EXPECT_EQ(OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                 MAPIGetDefaultMalloc(), nullptr, storage.Get(), nullptr, 0, 0,
                                 message.Put()),
                  S_OK);
        SetText(message.Get(), PR_SUBJECT_W, subject);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        return message;
    }
    // Processes the file and waits, serving the client, until the job has ended.
    void Receive(const std::string& path, const char* tag = "T") {
        ASSERT_EQ(session_->ProcessStorageFile(Bstr(path).get(), Bstr(tag).get()), S_OK);
        ASSERT_EQ(session_->receivePool().WaitIdle(), S_OK);
    }
    // The subjects of the calendar's messages, sorted.
    std::vector<std::u16string> Subjects() {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(calendar_->GetContentsTable(0, table.Put()), S_OK);
        SizedSPropTagArray<1> columns{1, {PR_SUBJECT_W}};
        EXPECT_EQ(table->SetColumns(columns.get(), 0), S_OK);
        std::vector<std::u16string> subjects;
        for (const auto& row : AllRows(table.Get()))
            if (const Property* subject = FindProperty(row, PR_SUBJECT_W))
                subjects.push_back(std::get<std::u16string>(subject->value));
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
    long JobRows() {
        korrel::LibraryStatement select(session_->database(), "Test::JobRows");
        std::unique_ptr<db::oledb::Rowset> rows;
        EXPECT_EQ(select.Prepare("SELECT * FROM tblUnfinishedReceiveJob"), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        long count = 0;
        while (rows && rows->MoveNext() == S_OK)
            ++count;
        return count;
    }
    std::vector<std::string> Quarantined() {
        std::vector<std::string> names;
        const fs::path directory = korrel::QuarantineDirectoryFor(session_->database().path());
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(directory, ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The item storages left in a package file.
    size_t ItemsLeft(const std::string& path) {
        ComPtr<IStorage> root, version, items;
        const DWORD read = STGM_READ | STGM_SHARE_EXCLUSIVE;
        EXPECT_EQ(storage::StgOpenStorage(path.c_str(), nullptr, read, nullptr, 0, root.Put()), S_OK);
        if (!root || FAILED(root->OpenStorage(u"1.0", nullptr, read, nullptr, 0, version.Put())) ||
            FAILED(version->OpenStorage(u"Items", nullptr, read, nullptr, 0, items.Put())))
            return 0;
        ComPtr<IEnumSTATSTG> elements;
        items->EnumElements(0, nullptr, 0, elements.Put());
        size_t count = 0;
        STATSTG stat{};
        while (elements->Next(1, &stat, nullptr) == S_OK) {
            ++count;
            CoTaskMemFree(stat.pwcsName);
        }
        return count;
    }
    size_t Reports() const {
        return Count("onItemAdded") + Count("onItemChanged") + Count("onItemDeleted");
    }

    // Applies a package of `items` new items with the pool shut down during offer
    // `stopAt`, checks what stayed for ResumeJobs, resumes and checks that everything is
    // written; the items' IDs start at `*firstId`, which moves past them.
    void ReceiveStoppedAt(int items, int stopAt, int* firstId) {
        int offered = 0;
        std::atomic<int> answered{0};
        client_->onReceived = [&](korrel3::IItem*, VARIANT_BOOL*) {
            if (++offered == stopAt) session_->receivePool().Shutdown();  // the job ended
            ++answered;
            return S_OK;
        };
        std::vector<Packed> packed;
        std::vector<std::u16string> expected = Subjects();
        for (int n = 0; n < items; ++n) {
            const std::u16string subject = u"Item " + com::Utf8ToUtf16(std::to_string(*firstId + n));
            expected.push_back(subject);
            packed.push_back({ItemId(*firstId + n), nullptr});
        }
        std::vector<std::u16string> subjects(expected.end() - items, expected.end());
        for (int n = 0; n < items; ++n)
            packed[static_cast<size_t>(n)].subject = subjects[static_cast<size_t>(n)].c_str();
        *firstId += items;
        const size_t before = Subjects().size(), offersBefore = Count("onItemReceived");
        const std::string path = Package({}, packed);
        Receive(path);
        EXPECT_EQ(Subjects().size(), before + static_cast<size_t>(stopAt - 1));
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(ItemsLeft(path), static_cast<size_t>(items - stopAt + 1));
        EXPECT_EQ(JobRows(), 1);
        // A client called from another thread may still be in the interrupted offer.
        EXPECT_TRUE(ServeUntil([&] { return answered == stopAt; }));

        client_->onReceived = nullptr;
        ASSERT_EQ(session_->ResumeJobs(korrel3::kr_rs_Both), S_OK);
        ASSERT_EQ(session_->receivePool().WaitIdle(), S_OK);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Subjects(), expected);
        // The interrupted one is offered again.
        EXPECT_EQ(Count("onItemReceived") - offersBefore, static_cast<size_t>(items + 1));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(JobRows(), 0);
    }

    int packages_ = 0;
};

TEST_F(ReceiveTest, FoldersAndItemsAreOfferedWrittenRecordedAndTheFileGoes) {
    const std::string path = Package({"{CALENDAR}", "{OTHER}"},
                                     {{ItemId(1), u"Planning"},
                                      {ItemId(2), u"Review"},
                                      {ItemId(3), nullptr}});  // a deletion of an unknown item
    Receive(path, "tag-1");
    EXPECT_EQ(Count("onFolderReceived"), 2u);
    EXPECT_EQ(Count("onItemReceived"), 3u);
    EXPECT_EQ(Count("onPostprocess"), 2u);
    // Each written item is told of before the next is offered: every onPostprocess follows
    // its item's offer at once.
    std::vector<std::string> itemCalls;
    for (const std::string& call : client_->calls())
        if (call == "onItemReceived" || call == "onPostprocess") itemCalls.push_back(call);
    for (size_t n = 0; n < itemCalls.size(); ++n) {
        if (itemCalls[n] != "onPostprocess") continue;
        EXPECT_TRUE(n > 0 && itemCalls[n - 1] == "onItemReceived") << n;
    }
    for (const std::string& tag : client_->tags())
        EXPECT_EQ(tag, "tag-1");
    // Every callback runs in the client's apartment.
    for (const std::thread::id& thread : client_->threads())
        EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"Planning", u"Review"}));
    EXPECT_NE(RowEntry(ItemId(1)), "");
    EXPECT_EQ(RowEntry(ItemId(3)), "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(JobRows(), 0);
    EXPECT_TRUE(Quarantined().empty());
    // The library's own writes are not local changes.
    ServeForQuietPeriod();
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(ReceiveTest, AKnownItemIsOverwrittenUnreadAndADeletionRemovesMessageAndRow) {
    Receive(Package({}, {{ItemId(1), u"First"}}));
    const std::string entry = RowEntry(ItemId(1));
    ASSERT_NE(entry, "");
    ComPtr<IMessage> local = Open<IMessage>(*mapi::BinFromHex(entry), MAPI_MESSAGE);
    ASSERT_EQ(local->SetReadFlag(0), S_OK);

    Receive(Package({}, {{ItemId(1), u"Second"}}));
    EXPECT_EQ(RowEntry(ItemId(1)), entry);
    EXPECT_EQ(Subjects(), std::vector<std::u16string>{u"Second"});
    local = Open<IMessage>(*mapi::BinFromHex(entry), MAPI_MESSAGE);
    EXPECT_EQ(LongOf(PropsOf(local.Get()), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);

    Receive(Package({}, {{ItemId(1), nullptr}}));
    EXPECT_TRUE(Subjects().empty());
    EXPECT_EQ(RowEntry(ItemId(1)), "");
    EXPECT_TRUE(Quarantined().empty());
}

TEST_F(ReceiveTest, ADeclinedItemChangesNothingAndStillLeavesTheFile) {
    client_->onReceived = [](korrel3::IItem*, VARIANT_BOOL* ignore) {
        *ignore = VARIANT_TRUE;
        return S_OK;
    };
    const std::string path = Package({}, {{ItemId(1), u"Declined"}});
    Receive(path);
    EXPECT_EQ(Count("onItemReceived"), 1u);
    EXPECT_TRUE(Subjects().empty());
    EXPECT_EQ(RowEntry(ItemId(1)), "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(Quarantined().empty());
}

// What did not apply is kept, not lost: the file goes into the quarantine folder with what
// is left in it, and the job's row goes.
TEST_F(ReceiveTest, FilesThatDidNotApplyWhollyAreQuarantined) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        size_t written;
    };
    const Case cases[] = {
        {"an item of a folder not registered here",
         [&] { return Package({}, {{ItemId(1), u"Applied"}, {ItemId(2), u"Lost", "{NOWHERE}"}}); },
         1},
        {"a client that fails the item",
         [&] {
             client_->onReceived = [](korrel3::IItem*, VARIANT_BOOL*) { return E_FAIL; };
             return Package({}, {{ItemId(3), u"Refused"}});
         },
         0},
        {"bytes that are no package",
         [&] {
             const std::string path = (root_.path() / "noise.krl").string();
             std::ofstream(path, std::ios::binary) << std::string(700, '\x5A');
             return path;
         },
         0},
    };
    size_t quarantined = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Subjects().size();
        const std::string path = c.make();
        Receive(path);
        client_->onReceived = nullptr;
        EXPECT_EQ(Subjects().size(), before + c.written);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(Quarantined().size(), ++quarantined);
        EXPECT_EQ(JobRows(), 0);
    }
    // The first file keeps only the element that failed.
    const fs::path first = fs::path(korrel::QuarantineDirectoryFor(session_->database().path())) /
                           "in1.krl";
    EXPECT_EQ(ItemsLeft(first.string()), 1u);
}

// A file another job is applying (a second receive of it, a resume in another process)
// is that job's: a second request leaves file and row alone, quarantines nothing, and the
// file applies once the other job lets it go.
TEST_F(ReceiveTest, AFileAnotherJobHoldsIsLeftToIt) {
    const std::string path = Package({}, {{ItemId(1), u"Quarterly review"}});
    {
        ComPtr<IStorage> held;  // as the other job holds it
        ASSERT_EQ(storage::StgOpenStorage(path.c_str(), nullptr,
                                          STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                          held.Put()),
                  S_OK);
        Receive(path);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(JobRows(), 1);
        EXPECT_TRUE(Quarantined().empty());
        EXPECT_EQ(Count("onItemReceived"), 0u);
    }
    ASSERT_EQ(session_->ResumeJobs(korrel3::kr_rs_Both), S_OK);
    ASSERT_EQ(session_->receivePool().WaitIdle(), S_OK);
    EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"Quarterly review"}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(JobRows(), 0);
}

// A package may only write into the folder its items name: a row that maps the item's ID to
// a message of another folder (here a contact) does not let it overwrite that message.
TEST_F(ReceiveTest, AnItemWhoseRowNamesAMessageOutsideItsFolderIsRefused) {
    ComPtr<IMAPIFolder> contacts =
        Open<IMAPIFolder>(BinaryProp(store_.Get(), PR_IPM_CONTACT_ENTRYID), MAPI_FOLDER);
    const Binary contact = SaveMessage(contacts.Get(), u"Precious contact");
    const std::string storeHex = Hex(BinaryProp(store_.Get(), PR_STORE_ENTRYID));
    ASSERT_EQ(session_->ImportItem(Bstr(ItemId(7)).get(), Bstr(Hex(contact)).get(),
                                   Bstr(storeHex).get()),
              S_OK);
    for (const char16_t* subject : {u"Overwritten", static_cast<const char16_t*>(nullptr)}) {
        Receive(Package({}, {{ItemId(7), subject}}));
        ComPtr<IMessage> message = Open<IMessage>(contact, MAPI_MESSAGE);
        EXPECT_EQ(TextOf(message.Get(), PR_SUBJECT_W), u"Precious contact");
        EXPECT_EQ(RowEntry(ItemId(7)), Hex(contact));
    }
    EXPECT_TRUE(Subjects().empty());
    EXPECT_EQ(Quarantined().size(), 2u);
}

// A job killed between saving a new message and recording it leaves a stamped message and
// no row: running the job again overwrites that message instead of making a second one.
TEST_F(ReceiveTest, AStampedMessageWithoutARowIsOverwrittenNotDuplicated) {
    const std::string orphanHex = Hex(SaveStampedOrphan(5));

    Receive(Package({}, {{ItemId(5), u"Received"}, {ItemId(6), u"Other"}}));
    EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"Other", u"Received"}));
    EXPECT_EQ(RowEntry(ItemId(5)), orphanHex);
}

// A stamped message the user deletes (moves into Deleted Items) after the pass looked at the
// calendar is not written where it went: the item gets a new message in its own folder.
TEST_F(ReceiveTest, AStampedMessageMovedOutDuringThePassIsNotWritten) {
    const Binary orphanEntry = SaveStampedOrphan(2);
    ComPtr<IMAPIFolder> deleted =
        Open<IMAPIFolder>(BinaryProp(store_.Get(), PR_IPM_WASTEBASKET_ENTRYID), MAPI_FOLDER);
    int offers = 0;
    client_->onReceived = [&](korrel3::IItem*, VARIANT_BOOL*) {
        if (++offers == 2) {
            SBinary entry{static_cast<ULONG>(orphanEntry.size()),
                          const_cast<BYTE*>(orphanEntry.data())};
            ENTRYLIST list{1, &entry};
            EXPECT_EQ(calendar_->CopyMessages(&list, nullptr, deleted.Get(), 0, nullptr, MAPI_MOVE),
                      S_OK);
        }
        return S_OK;
    };
    Receive(Package({}, {{ItemId(1), u"First"}, {ItemId(2), u"Second"}}));
    EXPECT_EQ(offers, 2);
    EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"First", u"Second"}));
    EXPECT_NE(RowEntry(ItemId(2)), Hex(orphanEntry));
    ComPtr<IMessage> moved = Open<IMessage>(orphanEntry, MAPI_MESSAGE);
    EXPECT_EQ(TextOf(moved.Get(), PR_SUBJECT_W), u"Half received");
}

// The stamps a pass read are kept for the next passes, which trust them only while the
// calendar holds no message they have not seen as it is: the job's own message whose row was
// lost, a stamped message another writer saved since, and a message stamped anew since are
// each overwritten, never duplicated.
TEST_F(ReceiveTest, KeptStampsAreTrustedOnlyWhileTheFolderIsAsSeen) {
    Receive(Package({}, {{ItemId(1), u"First"}}));
    const std::string own = RowEntry(ItemId(1));
    ASSERT_NE(own, "");
    const auto restamp = [&](IMessage* message, int id, const char16_t* subject) {
        SetText(message, PR_SUBJECT_W, subject);
        ASSERT_EQ(korrel::StampReceivedMessage(message, com::Utf8ToUtf16(ItemId(id))), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    };

    // The row of the job's own message goes (as when it failed after the save).
    auto lost = MakeObject<Item>(korrel::Module(), session_.Get());
    lost->put_ID(Bstr(ItemId(1)).get());
    ASSERT_EQ(lost->DBReadByID(), S_OK);
    ASSERT_EQ(lost->DBDelete(nullptr, Item::RowRemoval::kReplaced), S_OK);
    Receive(Package({}, {{ItemId(1), u"Again"}}));
    EXPECT_EQ(RowEntry(ItemId(1)), own);

    ComPtr<IMessage> orphan;
    ASSERT_EQ(calendar_->CreateMessage(nullptr, 0, orphan.Put()), S_OK);
    restamp(orphan.Get(), 2, u"Half received");
    const std::string orphanHex = Hex(BinaryProp(orphan.Get(), PR_ENTRYID));
    orphan.Reset();
    Receive(Package({}, {{ItemId(2), u"Received"}}));
    EXPECT_EQ(RowEntry(ItemId(2)), orphanHex);

    ComPtr<IMessage> restamped = Open<IMessage>(*mapi::BinFromHex(own), MAPI_MESSAGE);
    restamp(restamped.Get(), 3, u"Stamped anew");
    restamped.Reset();
    Receive(Package({}, {{ItemId(3), u"Third"}}));
    EXPECT_EQ(RowEntry(ItemId(3)), own);
    EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"Received", u"Third"}));
}

// Shutdown while the client answers for an item: the job stops without waiting for the
// answer, keeps its file (without the elements it applied) and its row; resumed, it applies
// only the rest. Also when the item was the package's last one, or its only one.
TEST_F(ReceiveTest, AJobStoppedInACallbackKeepsTheRestForResumeJobs) {
    const struct {
        int items;
        int stopAt;  // the offer during which the pool is shut down
    } cases[] = {{3, 2}, {3, 3}, {1, 1}};
    int firstId = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE("stop at " + std::to_string(c.stopAt) + " of " + std::to_string(c.items));
        ReceiveStoppedAt(c.items, c.stopAt, &firstId);
    }
    EXPECT_TRUE(Quarantined().empty());
}

// The client may stop the pool from inside the pass's last postprocess: the job, which waits
// at the pass's end for the postprocesses to be delivered, ends on the stop instead of
// waiting for a client that waits for it.
void StopInsideTheLastPostprocess(korrel::Session2* session, korrel_test::TestClient* client,
                                  const std::function<void()>& receive) {
    // Left set: the offering thread may still be returning from it after the job ended.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    client->onPost = [stopped, session] {
        if (!stopped->exchange(true)) session->receivePool().Shutdown();
    };
    receive();
    EXPECT_TRUE(*stopped);
}

TEST_F(ReceiveTest, AStopInsideThePassLastPostprocessEndsTheJob) {
    const size_t before = Count("onPostprocess");
    StopInsideTheLastPostprocess(session_.Get(), client_.Get(),
                                 [&] { Receive(Package({}, {{ItemId(1), u"Planning"}})); });
    EXPECT_EQ(Count("onPostprocess"), before + 1);
    EXPECT_EQ(Subjects(), std::vector<std::u16string>{u"Planning"});
}

// A client that logged on from the multi-threaded apartment is called from the pass's own
// thread: the same offers, postprocesses (each right after its item's offer) and writes, and
// a stop in a callback keeps the rest for ResumeJobs.
class ReceiveFromMtaClientTest : public ReceiveTest {
  protected:
    ReceiveFromMtaClientTest() { apartmentModel_ = COINIT_MULTITHREADED; }
};

TEST_F(ReceiveFromMtaClientTest, ItemsAreOfferedAndWrittenFromThePassThread) {
    const std::string path =
        Package({}, {{ItemId(1), u"Planning"}, {ItemId(2), u"Review"}, {ItemId(3), u"Retro"}});
    const size_t logonCalls = client_->calls().size();
    Receive(path);
    const std::vector<std::string> calls = client_->calls();
    const std::vector<std::thread::id> threads = client_->threads();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(logonCalls), calls.end()),
              (std::vector<std::string>{"onItemReceived", "onPostprocess", "onItemReceived",
                                        "onPostprocess", "onItemReceived", "onPostprocess"}));
    for (size_t n = logonCalls; n < threads.size(); ++n)
        EXPECT_NE(threads[n], std::this_thread::get_id()) << calls[n];
    EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"Planning", u"Retro", u"Review"}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(JobRows(), 0);

    int firstId = 4;
    ReceiveStoppedAt(3, 2, &firstId);
    EXPECT_TRUE(Quarantined().empty());

    const size_t before = Count("onPostprocess");
    StopInsideTheLastPostprocess(session_.Get(), client_.Get(),
                                 [&] { Receive(Package({}, {{ItemId(9), u"Standup"}})); });
    EXPECT_EQ(Count("onPostprocess"), before + 1);
}

// The receive tests against a disk that loses what was not synced. A reader keeps the
// database open, so that no connection that closes makes a checkpoint (which would sync on
// its own).
class ReceivePowerCutTest : public ReceiveTest {
  protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        ASSERT_EQ(reader_.Open(database_), S_OK);
        ASSERT_EQ(reader_.OpenSession(&readerSession_), S_OK);
    }
    void TearDown() override {
        readerSession_.reset();
        ReceiveTest::TearDown();
    }
    // How many of `ids` have a row in the library database a power cut now would leave.
    size_t RowsSurvivingPowerCut(const std::vector<std::string>& ids) {
        const std::string copy = (root_.path() / "after-power-cut.mdb").string();
        korrel_test::PowerCutDisk::CopyAfterPowerCut(database_, copy);
        korrel::LibraryDatabase database;
        EXPECT_EQ(database.Open(copy), S_OK);
        return korrel_test::ItemRowsIn(database, ids);
    }

    korrel_test::PowerCutDisk disk_;  // installed before the fixture opens any database
    korrel::LibraryDatabase reader_;
    std::unique_ptr<db::oledb::Session> readerSession_;
};

// Every row a job wrote is on the disk once the job has ended: when its file went, and when
// it was stopped with its applied elements gone from the file.
TEST_F(ReceivePowerCutTest, TheRowsOfAnEndedJobSurviveAPowerCut) {
    const struct {
        const char* name;
        int stopAt;  // the offer during which the pool is shut down; 0: none
        size_t written;
    } cases[] = {{"a job that applied its file", 0, 3}, {"a job stopped at its third item", 3, 2}};
    int firstId = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int offered = 0;
        client_->onReceived = [&](korrel3::IItem*, VARIANT_BOOL*) {
            if (++offered == c.stopAt) session_->receivePool().Shutdown();
            return S_OK;
        };
        std::vector<std::string> ids;
        std::vector<Packed> packed;
        for (const char16_t* subject : {u"Budget review", u"Sprint planning", u"Offsite"}) {
            ids.push_back(ItemId(firstId++));
            packed.push_back({ids.back(), subject});
        }
        const std::string path = Package({}, packed);
        Receive(path);
        EXPECT_EQ(fs::exists(path), c.stopAt != 0);
        EXPECT_EQ(RowsSurvivingPowerCut(ids), c.written);
    }
}

}  // namespace
