// The change finder over a store folder: new, changed and deleted messages, read-state
// changes, records without flags, short-term identifiers in a notified row, and a scan
// restricted by the client.
#include "change_finder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korrel/dispatch_tables.h"
#include "mapi/entryid.h"
#include "mapi_fixture.h"

namespace {

using namespace mapi_test;
using korrel::ChangeLists;
using korrel::FindChangedItems;
using korrel::HashDb;

// Hex of the entry identifier's bytes, the form in which the change lists and HashDb name a
// message.
std::string Key(const Binary& entryId) {
    return HexFromBin(entryId.data(), entryId.size());
}

// Restricts the table it is given to one subject, and remembers which table that was.
class SubjectRestriction final
    : public ComObject<SubjectRestriction, korrel3::Dual<korrel3::IKorrelRestrict>> {
  public:
    // Keeps the pointer, not a copy, so the subject must outlive the object; the tests pass string
    // literals.
    explicit SubjectRestriction(const char16_t* subject) : subject_(subject) {}
    // Reaches the MAPI table behind the dispatch wrapper through get_RawTable and keeps it in
    // restricted_, so a test can check which table it was given. It then restricts that table to
    // rows whose PR_SUBJECT_W equals the subject. Returns E_FAIL when the wrapper or the raw table
    // cannot be had.
    HRESULT RestrictTable(IDispatch* table) override {
        auto wrapper = QueryTo<korrel3::IItemsCol>(table);
        ComPtr<IUnknown> raw;
        if (!wrapper || FAILED(wrapper->get_RawTable(raw.Put()))) return E_FAIL;
        restricted_ = QueryTo<IMAPITable>(raw.Get());
        SPropValue value{};
        value.ulPropTag = PR_SUBJECT_W;
        value.Value.lpszW = const_cast<char16_t*>(subject_);
        SRestriction only{};
        only.rt = RES_PROPERTY;
        only.res.resProperty = {RELOP_EQ, PR_SUBJECT_W, &value};
        return restricted_->Restrict(&only, 0);
    }
    ComPtr<IMAPITable> restricted_;

  private:
    const char16_t* subject_;
};

class ChangeFinderTest : public MapiFixture {
  protected:
    void SetUp() override {
        MapiFixture::SetUp();
        store_ = OpenFirstStore();
        folder_ = OpenCalendar();
        ASSERT_TRUE(store_ && folder_);
        // Each test starts with its own HashDb named {F} in the fixture's root directory. The
        // flags test writes {F}.dat there and then reads it back through a new HashDb.
        database_ = std::make_unique<HashDb>("{F}");
        ASSERT_EQ(database_->Init(root_.path().string() + "/"), S_OK);
    }
    ComPtr<IMAPITable> Contents() {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(folder_->GetContentsTable(0, table.Put()), S_OK);
        return table;
    }
    ChangeLists Scan(bool checkReadState = false, korrel3::IKorrelRestrict* restriction = nullptr,
                     IMAPITable* table = nullptr, const SRow* row = nullptr) {
        // Without a table a fresh contents table is opened, so each scan reads the folder as it is
        // now.
        ComPtr<IMAPITable> own = table ? ComPtr<IMAPITable>(table) : Contents();
        ChangeLists lists;
        FindChangedItems finder(*database_);
        EXPECT_EQ(finder.GetChangedItems(store_.Get(), own.Get(), restriction, row, checkReadState,
                                         0, false, &lists),
                  S_OK);
        return lists;
    }
    // What the notification path does with a scan's results.
    void Remember(const ChangeLists& lists) {
        // changed, hashes and flags are parallel, so entry i of each belongs to one message. A
        // null hash for a deleted key removes its record; the empty-key test relies on this to
        // clear the database.
        for (size_t i = 0; i < lists.changed.size(); ++i)
            database_->SetHash(lists.changed[i], &lists.hashes[i], lists.flags[i]);
        for (const std::string& key : lists.deleted)
            database_->SetHash(key, nullptr, 0);
    }
    ComPtr<IMessage> OpenMessage(const Binary& entryId) {
        return Open<IMessage>(entryId, MAPI_MESSAGE);
    }

    ComPtr<IMsgStore> store_;
    ComPtr<IMAPIFolder> folder_;
    std::unique_ptr<HashDb> database_;
};

TEST_F(ChangeFinderTest, NewChangedReadAndDeletedMessagesAreFound) {
    Binary a = SaveMessage(folder_.Get(), u"A");
    Binary b = SaveMessage(folder_.Get(), u"B");
    Binary c = SaveMessage(folder_.Get(), u"C");
    // The first scan finds every message new, in creation order, with hashUnchanged 0 for each.
    ChangeLists first = Scan();
    EXPECT_EQ(first.changed, (std::vector<std::string>{Key(a), Key(b), Key(c)}));
    EXPECT_EQ(first.hashUnchanged, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(first.deleted.empty());
    Remember(first);
    // After Remember the stored state matches the folder, so even a read-state scan finds nothing.
    EXPECT_TRUE(Scan(true).changed.empty());

    ComPtr<IMessage> changed = OpenMessage(b);
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<char16_t*>(u"B2");
    ASSERT_EQ(changed->SetProps(1, &subject, nullptr), S_OK);
    ASSERT_EQ(changed->SaveChanges(0), S_OK);
    ASSERT_EQ(OpenMessage(c)->SetReadFlag(CLEAR_READ_FLAG), S_OK);  // saved messages are read
    ENTRYLIST gone{1, nullptr};
    SBinary aBinary{static_cast<ULONG>(a.size()), a.data()};
    gone.lpbin = &aBinary;
    ASSERT_EQ(folder_->DeleteMessages(&gone, 0, nullptr, 0), S_OK);

    // Nothing is remembered between these two scans, so both compare against the same stored
    // state. Without the read check only B's subject change and A's deletion show. With it, C
    // appears too, with hashUnchanged 1 because only its flags moved, and its hash is the one
    // already stored.
    ChangeLists ignoringReadState = Scan(false);
    EXPECT_EQ(ignoringReadState.changed, std::vector<std::string>{Key(b)});
    EXPECT_EQ(ignoringReadState.deleted, std::vector<std::string>{Key(a)});
    ChangeLists withReadState = Scan(true);
    ASSERT_EQ(withReadState.changed, (std::vector<std::string>{Key(b), Key(c)}));
    EXPECT_EQ(withReadState.hashUnchanged, (std::vector<int>{0, 1}));
    EXPECT_EQ(withReadState.flags[1] & MSGFLAG_READ, 0u);
    EXPECT_EQ(withReadState.hashes[1], database_->GetHash(Key(c)).hash);
}

TEST_F(ChangeFinderTest, AnEmptyFolderRewritesAnEmptyFile) {
    ChangeLists lists = Scan();
    EXPECT_TRUE(lists.changed.empty() && lists.deleted.empty());
    // Even with nothing to record, the database file exists afterwards and has zero bytes.
    EXPECT_TRUE(std::filesystem::exists(database_->path()));
    EXPECT_EQ(std::filesystem::file_size(database_->path()), 0u);
}

TEST_F(ChangeFinderTest, ARecordWithoutFlagsGainsThemWithoutBeingReported) {
    Binary a = SaveMessage(folder_.Get(), u"A");
    ChangeLists first = Scan();
    ASSERT_EQ(first.changed.size(), 1u);
    const std::string hashOnly = first.hashes[0];
    // A record as an older writer left it: the hash without a tab and flags.
    database_->SetHash(Key(a), &hashOnly, 0);
    database_.reset();
    {
        // Writes the record an older writer would leave. Each string is a little-endian 32-bit
        // byte count of its UTF-16 form including the terminator, then each char followed by a
        // zero byte, then two zero bytes. "ab" gives 06 00 00 00 61 00 62 00 00 00.
        std::string path = (root_.path() / "{F}.dat").string();
        std::string bytes;
        auto put = [&bytes](const std::string& text) {
            auto n = static_cast<std::uint32_t>(2 * text.size() + 2);
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<char>(n >> (8 * i)));
            for (char ch : text)
                bytes += std::string{ch, '\0'};
            bytes += std::string(2, '\0');
        };
        put(Key(a));
        put(hashOnly);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    database_ = std::make_unique<HashDb>("{F}");
    ASSERT_EQ(database_->Init(root_.path().string() + "/"), S_OK);
    // A record without flags reads back with flags -1.
    ASSERT_EQ(database_->GetHash(Key(a)).flags, -1);

    // The hash still matches, so nothing is reported, yet the scan stores the flags it read next
    // to the unchanged hash.
    EXPECT_TRUE(Scan(true).changed.empty());
    EXPECT_EQ(database_->GetHash(Key(a)).flags, first.flags[0]);  // rewritten with the flags
    EXPECT_EQ(database_->GetHash(Key(a)).hash, hashOnly);
}

TEST_F(ChangeFinderTest, AShortTermIdentifierInANotifiedRowIsStoredUnderTheLongTermOne) {
    Binary a = SaveMessage(folder_.Get(), u"A");
    // Short-term identifiers are on only while the table is made and its row read; they are off
    // again before the scan.
    SetShortTermTableIds(true);
    ComPtr<IMAPITable> table = Contents();
    SizedSPropTagArray<5> columns{
        5,
        {PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS, PR_SUBJECT_W}};
    ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, TBL_NOADVANCE, &rows), S_OK);
    SetShortTermTableIds(false);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* rowId =
        PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_ENTRYID);
    ASSERT_NE(rowId->Value.bin.lpb[0], 0);  // short-term

    // Passes the notified row and its table. The result must be keyed by Key(a), the long-term
    // identifier SaveMessage returned, not by the short-term bytes in the row.
    ChangeLists lists = Scan(false, nullptr, table.Get(), &rows->aRow[0]);
    FreeProws(rows);
    EXPECT_EQ(lists.changed, std::vector<std::string>{Key(a)});
}

// A row whose long-term identifier cannot be had proves nothing: the search fails and lists
// no deletion (the client would otherwise delete its copies of live items).
TEST_F(ChangeFinderTest, TheDeletionSearchListsNothingWhenARowCannotBeResolved) {
    SaveMessage(folder_.Get(), u"A");
    SaveMessage(folder_.Get(), u"B");
    Remember(Scan());
    const std::string bob = (root_.path() / "bob.store").string();
    ASSERT_EQ(CreateStore(bob, u"Mailbox - Bob", kStoreKindMailbox), S_OK);
    // A second store reached through a second logon, so its identifiers differ from those in the
    // calendar's table. Swapping session_ makes OpenStoreAt use that logon, and swapping back
    // restores the fixture's session.
    ASSERT_EQ(AddProfileStore("Outlook", {bob, "Mailbox - Bob", kStoreKindMailbox}), S_OK);
    ComPtr<IMAPISession> second;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, second.Put()),
              S_OK);
    std::swap(session_, second);
    ComPtr<IMsgStore> other = OpenStoreAt(1);  // the short-term identifiers are not its own
    std::swap(session_, second);
    ASSERT_TRUE(other);

    SetShortTermTableIds(true);
    ComPtr<IMAPITable> table = Contents();
    SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
    ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
    std::vector<std::string> deleted;
    FindChangedItems finder(*database_);
    // The table's short-term identifiers belong to the first store, so resolving them through
    // other fails. The search must fail, list no key, and leave both records in place.
    EXPECT_TRUE(FAILED(finder.FindDeletedSmart(other.Get(), table.Get(), &deleted)));
    SetShortTermTableIds(false);
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(database_->size(), 2u);
}

TEST_F(ChangeFinderTest, ARestrictedScanReportsItsRowsAndQuietlyStoresTheOthers) {
    Binary a = SaveMessage(folder_.Get(), u"A");
    Binary b = SaveMessage(folder_.Get(), u"B");
    ComPtr<IMAPITable> table = Contents();
    auto restriction = MakeObject<SubjectRestriction>(u"B");
    // The restriction gets the very table that is then read, so only B is reported, while A's hash
    // is still stored. After Remember, a full scan finds nothing because A was already recorded.
    ChangeLists lists = Scan(false, restriction.Get(), table.Get());
    EXPECT_EQ(restriction->restricted_.Get(), table.Get());  // the very table that is read
    EXPECT_EQ(lists.changed, std::vector<std::string>{Key(b)});
    EXPECT_FALSE(database_->GetHash(Key(a)).hash.empty());
    Remember(lists);
    EXPECT_TRUE(Scan().changed.empty());
}

// The deleted keys come in key order, an empty key (a row that had no entry identifier) first,
// wherever the keys fall in the search's index.
TEST_F(ChangeFinderTest, AnEmptyKeyIsListedDeletedFirst) {
    const std::string hash(32, 'a');
    // Each pass rebuilds the database with only an empty key and one key whose last digits vary,
    // so the key lands in different places. The folder is empty, so both are deleted, and "" must
    // come first every time.
    for (const char* last : {"0001", "0002", "0003"}) {
        const std::string key =
            "00000000A1B2C3D4E5F60718293A4B5C6D7E8F9001000000000000000000" + std::string(last);
        database_ = std::make_unique<HashDb>("{F}");
        ASSERT_EQ(database_->Init(root_.path().string() + "/"), S_OK);
        // Clears any record left from the previous pass; a null hash removes a key.
        for (const std::string& k : database_->Keys()) database_->SetHash(k, nullptr, 0);
        database_->SetHash(std::string(), &hash, 1);
        database_->SetHash(key, &hash, 1);
        ASSERT_EQ(database_->size(), 2u);
        EXPECT_EQ(Scan().deleted, (std::vector<std::string>{"", key})) << last;
    }
}

}  // namespace
