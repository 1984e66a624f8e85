// One folder's hash database changed from several threads while its journal is compacted:
// changes journaled during a compaction's write stay in the journal, and the file and the
// journal on disk load as exactly the entries in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "hash_db.h"
#include "mapi/entryid.h"
#include "md5.h"
#include "temp_root.h"

namespace {

namespace fs = std::filesystem;
using korrel::HashDb;

class HashDbThreadsTest : public testing_support::RootTest {};

std::map<std::string, std::string> Contents(const HashDb& database) {
    std::map<std::string, std::string> entries;
    for (const std::string& key : database.Keys()) {
        const korrel::HashRecord record = database.GetHash(key);
        entries[key] = HashDb::Record(record.hash, record.flags);
    }
    return entries;
}

TEST_F(HashDbThreadsTest, ChangesDuringCompactionsAreAllKept) {
    const std::string directory = root_.path().string() + "/";
    HashDb database("{F}");
    database.setJournalLimit(2048);  // compactions all along
    ASSERT_EQ(database.Init(directory), com::S_OK);
    auto writer = [&database](std::uint32_t thread, bool scanning) {
        for (std::uint32_t i = 0; i < 400; ++i) {
            mapi::EntryId id;
            id.provider = {
                0x5A17C3E0,
                0x11D2,
                0x4B7F,
                {0x80, 0x21, 0x3C, 0x9E, 0x40, 0x6D, 0xA1, static_cast<std::uint8_t>(thread)}};
            id.key = i % 150;  // each key changes more than once
            const std::vector<mapi::BYTE> bytes = id.Encode();
            const std::string key = mapi::HexFromBin(bytes.data(), bytes.size());
            const std::string hash = korrel::Fingerprint(0xD53E8000u + i, 0x01DB4D2Au);
            if (scanning && i % 50 == 0) database.BeginScan();
            database.SetHash(key, i % 7 == 6 ? nullptr : &hash, static_cast<long>(thread));
            if (scanning && i % 50 == 49) database.EndScan();
        }
    };
    std::thread first(writer, 1, false), second(writer, 2, false), scan(writer, 3, true);
    first.join();
    second.join();
    scan.join();

    const fs::path copy = root_.path() / "copy";
    fs::create_directory(copy);
    fs::copy_file(directory + "{F}.dat", copy / "{F}.dat");
    fs::copy_file(directory + "{F}.dat" + HashDb::kJournalSuffix, copy / "{F}.dat.journal");
    HashDb loaded("{F}");
    ASSERT_EQ(loaded.Init(copy.string() + "/"), com::S_OK);
    EXPECT_EQ(Contents(loaded), Contents(database));
    EXPECT_EQ(database.size(), 384u);  // the keys whose last change was not a removal
    // About 240 000 bytes were journaled; compactions kept the journal near the file's size.
    EXPECT_LT(fs::file_size(directory + "{F}.dat.journal"), 120000u);
}

}  // namespace
