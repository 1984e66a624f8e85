// The hash database's file: its exact bytes, damaged files, records without flags; its
// journal: changes kept without a save, torn records, compaction, and a writer process
// killed with SIGKILL.
#include "hash_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "mapi/entryid.h"
#include "md5.h"
#include "temp_root.h"

namespace {

namespace fs = std::filesystem;
using korrel::HashDb;
using Entries = std::map<std::string, std::string>;

// The key of message `number` of a store, as the store's long-term entry identifiers read.
std::string MessageKey(int number) {
    mapi::EntryId id;
    id.provider = {0x3F2A9C41, 0x7B1E, 0x4D55, {0x9A, 0x03, 0x6C, 0x21, 0xE8, 0x5B, 0x10, 0xD4}};
    id.key = 0x10000 + static_cast<std::uint64_t>(number);
    const std::vector<mapi::BYTE> bytes = id.Encode();
    return mapi::HexFromBin(bytes.data(), bytes.size());
}

// The fingerprint of a modification time `seconds` after 13 Dec 2026 10:00 UTC.
std::string FingerprintAt(int seconds) {
    const std::uint64_t time = std::uint64_t{134102088000000000} +
                               static_cast<std::uint64_t>(seconds) * std::uint64_t{10000000};
    return korrel::Fingerprint(static_cast<std::uint32_t>(time),
                               static_cast<std::uint32_t>(time >> 32));
}

Entries Contents(const HashDb& database) {
    Entries entries;
    for (const std::string& key : database.Keys()) {
        const korrel::HashRecord record = database.GetHash(key);
        entries[key] = HashDb::Record(record.hash, record.flags);
    }
    return entries;
}

class HashDbTest : public testing_support::RootTest {
  protected:
    std::string Directory() const { return root_.path().string() + "/"; }
    std::string Bytes(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& path, const std::string& bytes) const {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A string as the file holds it.
    static std::string Encoded(const std::string& ascii) {
        std::string out;
        auto n = static_cast<std::uint32_t>(2 * ascii.size() + 2);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(n >> (8 * i)));
        for (char c : ascii) {
            out.push_back(c);
            out.push_back('\0');
        }
        return out + std::string(2, '\0');
    }
};

TEST_F(HashDbTest, TheFileHoldsLengthPrefixedUtf16StringsWithoutAHeader) {
    const std::string hash(32, 'a');
    {
        HashDb database("{F}");
        ASSERT_EQ(database.Init(Directory()), com::S_OK);
        ASSERT_EQ(database.SetHash("00AB", &hash, 1), com::S_OK);
    }
    const unsigned char key[] = {0x0A, 0, 0, 0, '0', 0, '0', 0, 'A', 0, 'B', 0, 0, 0};
    std::string expected(reinterpret_cast<const char*>(key), sizeof key);
    expected += std::string("\x46\0\0\0", 4);  // 2 x 34 characters + 2
    for (char c : hash + "\t1") {
        expected.push_back(c);
        expected.push_back('\0');
    }
    expected += std::string(2, '\0');
    EXPECT_EQ(Bytes(Directory() + "{F}.dat"), expected);

    HashDb again("{F}");
    ASSERT_EQ(again.Init(Directory()), com::S_OK);
    EXPECT_EQ(again.GetHash("00AB").hash, hash);
    EXPECT_EQ(again.GetHash("00AB").flags, 1);
    EXPECT_EQ(again.GetHash("FFFF").hash, "");
    EXPECT_EQ(again.GetHash("FFFF").flags, -1);
}

TEST_F(HashDbTest, ADamagedFileLoadsAsFarAsItReads) {
    const std::string path = Directory() + "{F}.dat";
    std::string whole = Encoded("K1") + Encoded("h1\t1") + Encoded("K2") + Encoded("h2\t0") +
                        Encoded("K3") + Encoded("h3\t1");
    const struct {
        const char* what;
        size_t cut;  // bytes removed from the end
        size_t entries;
    } cases[] = {{"whole", 0, 3},
                 {"in the middle of the last value", 5, 2},
                 {"in the last key", Encoded("h3\t1").size() + 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(path, whole.substr(0, whole.size() - c.cut));
        HashDb database("{F}");
        ASSERT_EQ(database.Init(Directory()), com::S_OK);
        EXPECT_EQ(database.size(), c.entries);
        EXPECT_EQ(database.GetHash("K1").hash, "h1");
        EXPECT_EQ(database.GetHash("K2").flags, 0);
    }
}

TEST_F(HashDbTest, RecordsReadWithTheirFlagsOrWithout) {
    EXPECT_EQ(HashDb::ParseRecord("abc\t17").flags, 17);
    EXPECT_EQ(HashDb::ParseRecord("abc").flags, -1);
    EXPECT_EQ(HashDb::ParseRecord("abc").hash, "abc");
    EXPECT_EQ(HashDb::ParseRecord("\t\tabc\t\t-3").hash, "abc");  // empty tokens skipped
    EXPECT_EQ(HashDb::ParseRecord("\t\tabc\t\t-3").flags, -3);
    EXPECT_EQ(HashDb::Record("abc", 1), "abc\t1");
}

TEST_F(HashDbTest, AScanSavesOnceWhenTheLastScanEnds) {
    HashDb database("{F}");
    ASSERT_EQ(database.Init(Directory()), com::S_OK);
    const std::string hash = "h";
    database.BeginScan();
    database.BeginScan();
    database.SetHash("K", &hash, 0);
    database.EndScan();
    EXPECT_EQ(Bytes(Directory() + "{F}.dat"), "");  // another scan is still running
    database.EndScan();
    EXPECT_EQ(Bytes(Directory() + "{F}.dat"), Encoded("K") + Encoded("h\t0"));
    EXPECT_FALSE(std::filesystem::exists(Directory() + "{F}.dat.new"));
    // A scan that changes nothing does not rewrite the file; a change outside scans is
    // journaled, not saved.
    database.BeginScan();
    database.EndScan();
    database.SetHash("K", nullptr, 0);
    EXPECT_EQ(Bytes(Directory() + "{F}.dat"), Encoded("K") + Encoded("h\t0"));
    EXPECT_EQ(Bytes(Directory() + "{F}.dat.journal"), Encoded("K") + std::string(4, '\0'));
    database.SetHash("K", &hash, 1);
    database.BeginScan();
    database.EndScan();
    EXPECT_EQ(Bytes(Directory() + "{F}.dat.journal").size(),
              2 * Encoded("K").size() + 4 + Encoded("h\t1").size());
}

// A folder's database as a test needs it: `existing` messages fingerprinted and saved.
class HashJournalTest : public HashDbTest {
  protected:
    std::string File() const { return Directory() + "{F}.dat"; }
    std::string Journal() const { return File() + HashDb::kJournalSuffix; }
    void Fill(int existing) {
        HashDb database("{F}");
        ASSERT_EQ(database.Init(Directory()), com::S_OK);
        for (int i = 0; i < existing; ++i) {
            const std::string hash = FingerprintAt(i);
            database.SetHash(MessageKey(i), &hash, 1);
        }
        ASSERT_EQ(database.SaveMap(), com::S_OK);
    }
    // The database as the next run loads what is on disk now: the file and the journal as
    // a process killed at this moment leaves them.
    Entries LoadCopy() const {
        const fs::path copy = root_.path() / "copy";
        fs::remove_all(copy);
        fs::create_directory(copy);
        fs::copy_file(File(), copy / "{F}.dat");
        if (fs::exists(Journal())) fs::copy_file(Journal(), copy / "{F}.dat.journal");
        HashDb loaded("{F}");
        EXPECT_EQ(loaded.Init(copy.string() + "/"), com::S_OK);
        return Contents(loaded);
    }
};

// A change costs one journal record, not a rewrite of the file, and is kept without a save.
TEST_F(HashJournalTest, ChangesOutliveAnObjectThatNeverSaved) {
    Fill(100);
    const std::string before = Bytes(File());
    HashDb database("{F}");
    ASSERT_EQ(database.Init(Directory()), com::S_OK);
    const std::string newer = FingerprintAt(5000), added = FingerprintAt(5001);
    ASSERT_EQ(database.SetHash(MessageKey(7), &newer, 0), com::S_OK);   // changed
    ASSERT_EQ(database.SetHash(MessageKey(8), nullptr, 0), com::S_OK);  // deleted
    ASSERT_EQ(database.SetHash(MessageKey(500), &added, 1), com::S_OK);
    ASSERT_EQ(database.SetHash(MessageKey(501), &added, 1), com::S_OK);
    ASSERT_EQ(database.SetHash(MessageKey(501), nullptr, 0), com::S_OK);  // added, then deleted
    EXPECT_EQ(Bytes(File()), before);
    const Entries loaded = LoadCopy();
    EXPECT_EQ(loaded, Contents(database));
    EXPECT_EQ(loaded.size(), 100u);
    EXPECT_EQ(loaded.at(MessageKey(7)), HashDb::Record(newer, 0));
    EXPECT_EQ(loaded.count(MessageKey(8)), 0u);
}

// A process killed in the middle of a record's write leaves part of it; the records before
// it load, and the part is cut off so that later records stay readable.
TEST_F(HashJournalTest, ATornLastRecordIsDroppedAndLaterRecordsStillLoad) {
    Fill(10);
    const std::string key = MessageKey(20), hash = FingerprintAt(20);
    const size_t value = Encoded(HashDb::Record(hash, 1)).size();
    const struct {
        const char* what;
        size_t cut;  // bytes of the last record that are missing
    } cases[] = {{"the value's terminator", 1},
                 {"the value's characters", value / 2},
                 {"the value's length", value - 2},
                 {"the whole value", value},
                 {"the key's last character", value + 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Journal());
        Entries expected;
        {
            HashDb database("{F}");
            ASSERT_EQ(database.Init(Directory()), com::S_OK);
            const std::string changed = FingerprintAt(1000);
            database.SetHash(MessageKey(3), &changed, 1);
            database.SetHash(MessageKey(4), nullptr, 0);
            expected = Contents(database);
            database.SetHash(key, &hash, 1);
            const std::string journal = Bytes(Journal());
            ASSERT_EQ(journal.size(), 3 * Encoded(MessageKey(3)).size() + 4 + 2 * value);
            fs::copy_file(File(), root_.path() / "file.dat", fs::copy_options::overwrite_existing);
            Write((root_.path() / "journal").string(), journal.substr(0, journal.size() - c.cut));
        }  // saves: the kill is replayed from the copies
        fs::copy_file(root_.path() / "file.dat", File(), fs::copy_options::overwrite_existing);
        fs::copy_file(root_.path() / "journal", Journal(), fs::copy_options::overwrite_existing);
        {
            HashDb database("{F}");
            ASSERT_EQ(database.Init(Directory()), com::S_OK);
            EXPECT_EQ(Contents(database), expected);
            database.SetHash(key, &hash, 0);
            expected[key] = HashDb::Record(hash, 0);
            EXPECT_EQ(LoadCopy(), expected);
        }
    }
}

// The journal is saved into the file once it outgrows it; what loads is always every entry,
// and the journal stays within about the file's size.
TEST_F(HashJournalTest, CompactionKeepsEveryEntry) {
    Fill(50);
    HashDb database("{F}");
    database.setJournalLimit(1024);
    ASSERT_EQ(database.Init(Directory()), com::S_OK);
    size_t journaled = 0, largest = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string hash = FingerprintAt(10000 + i);
        if (i % 4 == 3)
            database.SetHash(MessageKey(100 + i - 2), nullptr, 0);
        else
            database.SetHash(MessageKey(i % 4 == 0 ? i / 4 % 50 : 100 + i), &hash, 1);
        journaled +=
            Encoded(MessageKey(0)).size() + (i % 4 == 3 ? 4 : Encoded(hash + "\t1").size());
        largest = std::max<size_t>(largest, fs::file_size(Journal()));
        if (i % 97 == 0) {
            EXPECT_EQ(LoadCopy(), Contents(database)) << i;
        }
    }
    EXPECT_EQ(database.size(), 200u);
    EXPECT_EQ(LoadCopy(), Contents(database));
    EXPECT_LE(largest, fs::file_size(File()) + 300);
    EXPECT_LT(largest, journaled / 2);
}

// A kill after the new file's rename but before the journal shrank: the records the file
// holds are replayed over it, followed by those made while it was written.
// A resend of an idle folder saves its map at the end: a map the file already holds is not
// written again (a day of passes over idle folders writes nothing), a changed one is.
TEST_F(HashJournalTest, SavingAnUnchangedMapWritesNothing) {
    Fill(20);
    HashDb database("{F}");
    ASSERT_EQ(database.Init(Directory()), com::S_OK);
    // A full save renames a new file over the old one: the inode tells.
    const auto inode = [&] {
        struct stat info {};
        return ::stat(File().c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    const auto before = inode();
    ASSERT_EQ(database.SaveMap(), com::S_OK);
    EXPECT_EQ(inode(), before);  // not replaced
    const std::string hash = FingerprintAt(100);
    database.SetHash(MessageKey(1), &hash, 1);
    ASSERT_EQ(database.SaveMap(), com::S_OK);
    EXPECT_NE(inode(), before);
    EXPECT_EQ(LoadCopy(), Contents(database));
}

TEST_F(HashJournalTest, ARecordTheFileHoldsReplaysHarmlessly) {
    Fill(20);
    HashDb database("{F}");
    ASSERT_EQ(database.Init(Directory()), com::S_OK);
    const std::string first = FingerprintAt(100), second = FingerprintAt(200);
    database.SetHash(MessageKey(1), &first, 1);
    database.SetHash(MessageKey(2), nullptr, 0);
    database.SetHash(MessageKey(30), &first, 1);
    database.SetHash(MessageKey(31), &first, 1);
    const std::string saved = Bytes(Journal());
    ASSERT_EQ(database.SaveMap(), com::S_OK);
    EXPECT_EQ(Bytes(Journal()), "");
    database.SetHash(MessageKey(1), &second, 0);  // after the save: the journal's tail
    database.SetHash(MessageKey(2), &second, 0);
    database.SetHash(MessageKey(30), nullptr, 0);
    Write(Journal(), saved + Bytes(Journal()));
    EXPECT_EQ(LoadCopy(), Contents(database));
    EXPECT_EQ(Contents(database).count(MessageKey(30)), 0u);
    EXPECT_EQ(Contents(database).count(MessageKey(31)), 1u);
}

// What a writer of the test below has stored after `count` changes over the 60 entries of
// Fill: an overwritten entry, a new message, a new message and the removal of the one
// added before it, in turn.
void ApplyChange(int change,
                 const std::function<void(const std::string&, const std::string*)>& set) {
    const std::string hash = FingerprintAt(100000 + change);
    switch (change % 4) {
        case 0:
            return set(MessageKey(change / 4 % 60), &hash);
        case 3:
            return set(MessageKey(1000 + change - 1), nullptr);
        default:
            return set(MessageKey(1000 + change), &hash);
    }
}

Entries ExpectedAfter(Entries entries, int count) {
    for (int change = 0; change < count; ++change)
        ApplyChange(change, [&entries](const std::string& key, const std::string* hash) {
            if (hash == nullptr)
                entries.erase(key);
            else
                entries[key] = HashDb::Record(*hash, 1);
        });
    return entries;
}

// Stores changes from `first` on, writing the number of changes done to `progress` after
// each, until killed.
[[noreturn]] void RunWriter(const std::string& directory, int first, int progress) {
    HashDb database("{F}");
    database.setJournalLimit(4096);  // a compaction every few dozen changes
    if (database.Init(directory) != com::S_OK) _exit(2);
    for (int change = first; change < 10000000; ++change) {
        ApplyChange(change, [&database](const std::string& key, const std::string* hash) {
            if (database.SetHash(key, hash, 1) != com::S_OK) _exit(3);
        });
        const int done = change + 1;
        if (::write(progress, &done, sizeof done) != sizeof done) _exit(4);
    }
    _exit(5);
}

// A bulk registration killed with SIGKILL at whatever point it has reached (a journal
// record's write, a compaction, the journal's shrinking) loads as every change the writer
// had finished, and at most the one in flight: nothing it wrote before is lost or
// reported deleted. Each round continues from what the killed one left.
TEST_F(HashJournalTest, AWriterKilledAnywhereLosesNothingItHadStored) {
    Fill(60);
    const Entries filled = LoadCopy();
    int done = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(pipe[0]);
            RunWriter(Directory(), done, pipe[1]);
        }
        ::close(pipe[1]);
        const int killAt = done + 300 + 37 * round;
        int reported = done;
        while (reported < killAt &&
               ::read(pipe[0], &reported, sizeof reported) == sizeof reported) {
        }
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        while (::read(pipe[0], &reported, sizeof reported) == sizeof reported) {
        }
        ::close(pipe[0]);
        ASSERT_GE(reported, killAt);
        const Entries loaded = LoadCopy();
        const Entries finished = ExpectedAfter(filled, reported);
        if (loaded != finished) {
            EXPECT_EQ(loaded, ExpectedAfter(filled, reported + 1));
        }
        done = reported;
    }
}

TEST(HashDirectoryTest, TheFolderIsKrdataAndTheDatabasesBaseName) {
    EXPECT_EQ(korrel::HashDirectoryFor("/home/ann/data/korrel.mdb"),
              "/home/ann/data/krdata/korrel/");
    EXPECT_EQ(korrel::HashDirectoryFor("C:\\Data\\GR.korrel.mdb"), "C:\\Data/krdata/GR.korrel/");
}

}  // namespace
