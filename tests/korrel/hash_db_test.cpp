// The hash database's file: its exact bytes, damaged files, records without flags.
#include "hash_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "temp_root.h"

namespace {

using korrel::HashDb;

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
    database.SetHash("K", nullptr, 0);
    EXPECT_EQ(Bytes(Directory() + "{F}.dat"), "");
    EXPECT_FALSE(std::filesystem::exists(Directory() + "{F}.dat.new"));
}

TEST(HashDirectoryTest, TheFolderIsKrdataAndTheDatabasesBaseName) {
    EXPECT_EQ(korrel::HashDirectoryFor("/home/ann/data/korrel.mdb"),
              "/home/ann/data/krdata/korrel/");
    EXPECT_EQ(korrel::HashDirectoryFor("C:\\Data\\GR.korrel.mdb"), "C:\\Data/krdata/GR.korrel/");
}

}  // namespace
