// A writer that closes a compound file leaves its state to the next writer of this process;
// these check that what the next writer sees is always the file as it is on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "storage/storage_check.h"
#include "storage_test_util.h"
#include "temp_root.h"
#include "win/time.h"

namespace {

using namespace storage;
using namespace storage_test;
namespace fs = std::filesystem;

class KeptStateTest : public testing_support::RootTest {
  protected:
    std::string PathOf(const char* name) const { return (root_.path() / name).string(); }

    // One writer's turn, as package writers take it: open, add an item storage, close.
    static HRESULT AddItem(const std::string& path, const std::u16string& name, unsigned seed) {
        ComPtr<IStorage> root, item;
        HRESULT hr = StgOpenStorage(path.c_str(), nullptr, kOpenWrite, nullptr, 0, root.Put());
        if (SUCCEEDED(hr)) hr = root->CreateStorage(name.c_str(), kWrite, 0, 0, item.Put());
        if (SUCCEEDED(hr))
            hr = WriteStream(item.Get(), u"Contents", Pattern(200 + seed * 37, seed));
        if (SUCCEEDED(hr)) hr = WriteStream(item.Get(), u"Body", Pattern(5000, seed + 1000));
        return hr;
    }

    // The elements at the root as a fresh reader (which loads and checks everything) sees
    // them, after the file has been checked in full.
    std::vector<std::string> ReadBack(const std::string& path) {
        std::vector<std::string> problems;
        EXPECT_EQ(CheckFile(path.c_str(), &problems), S_OK)
            << (problems.empty() ? "" : problems[0]);
        ComPtr<IStorage> root;
        EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, root.Put()), S_OK);
        if (!root) return {};
        EXPECT_EQ(WalkAll(root.Get()), S_OK);
        return ElementNames(root.Get());
    }

    // Runs `change` in a child process and waits for it.
    static void InAnotherProcess(const std::function<bool()>& change) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(change() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
};

TEST_F(KeptStateTest, ManyTurnsOfAddingAndRemovingLeaveASoundFile) {
    const std::string path = PathOf("KRL0001.krl");
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, root.Put()), S_OK);
    }
    std::vector<std::string> expected;
    for (unsigned i = 0; i < 60; ++i) {
        const std::string name = "item" + std::to_string(100 + i);
        ASSERT_EQ(AddItem(path, Utf8ToUtf16(name), i), S_OK) << name;
        expected.push_back(name);
        if (i % 7 == 6) {  // a removal frees entries and sectors the next turns reuse
            ComPtr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kOpenWrite, nullptr, 0, root.Put()),
                      S_OK);
            ASSERT_EQ(root->DestroyElement(Utf8ToUtf16(expected[i / 2]).c_str()), S_OK);
            expected.erase(expected.begin() + i / 2);
        }
        if (i % 20 == 19) {
            EXPECT_EQ(ReadBack(path), expected) << "after turn " << i;
        }
    }
    // The data of every item is what its turn wrote.
    ComPtr<IStorage> root, item;
    ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, root.Put()), S_OK);
    ASSERT_EQ(root->OpenStorage(u"item159", nullptr, kRead, nullptr, 0, item.Put()), S_OK);
    std::vector<BYTE> data;
    ASSERT_EQ(ReadStream(item.Get(), u"Contents", &data), S_OK);
    EXPECT_EQ(data, Pattern(200 + 59 * 37, 59));
}

// Sectors a removal frees lie among sectors that earlier turns' searches for free space found
// full: the turns after it take them again instead of growing the file, in the process that
// keeps the file's state and in a fresh one that loads it.
TEST_F(KeptStateTest, SectorsFreedByARemovalAreTakenAgainByLaterTurns) {
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "the later turns in another process" : "all turns in this process");
        const std::string path = PathOf("KRL0004.krl");
        fs::remove(path);
        {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, root.Put()), S_OK);
        }
        std::vector<std::string> expected;
        for (unsigned i = 0; i < 24; ++i) {
            expected.push_back("item" + std::to_string(100 + i));
            ASSERT_EQ(AddItem(path, Utf8ToUtf16(expected.back()), i), S_OK);
        }
        const auto full = fs::file_size(path);
        // Larger than the holes earlier turns left: its search goes through every block.
        constexpr size_t kDuring = 64 * 1024;
        {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kOpenWrite, nullptr, 0, root.Put()),
                      S_OK);
            for (unsigned i = 0; i < 24; i += 2)
                ASSERT_EQ(root->DestroyElement(Utf8ToUtf16(expected[i]).c_str()), S_OK);
            // Written in the same turn, after the removal: its sectors are searched for
            // among those just freed, which this turn may not take yet.
            ComPtr<IStorage> item;
            ASSERT_EQ(root->CreateStorage(u"during", kWrite, 0, 0, item.Put()), S_OK);
            ASSERT_EQ(WriteStream(item.Get(), u"Body", Pattern(kDuring, 99)), S_OK);
        }
        expected.push_back("during");
        for (unsigned i = 0; i < 24; i += 2)
            expected[i] = "again" + std::to_string(100 + i);
        const auto addAgain = [&] {
            for (unsigned i = 0; i < 24; i += 2)
                if (AddItem(path, Utf8ToUtf16(expected[i]), i) != S_OK) return false;
            return true;
        };
        if (fresh)
            InAnotherProcess(addAgain);
        else
            ASSERT_TRUE(addAgain());
        // Each item takes about 11 sectors: had the freed ones been passed over, the file
        // would have grown by some 130 more; a turn's moved bookkeeping takes a few at most.
        EXPECT_LE(fs::file_size(path), full + kDuring + 16 * 512);
        std::vector<std::string> found = ReadBack(path);
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

// Turns that each add one element with a name like a package's (a digest, so in no order):
// the sibling tree stays a red-black tree in name order (the checker notes any fault), and a
// fresh reader finds every element.
TEST_F(KeptStateTest, ElementsAddedTurnByTurnKeepTheTreeOrderedAndBalanced) {
    const std::string path = PathOf("KRL0003.krl");
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, root.Put()), S_OK);
    }
    std::vector<std::string> expected;
    for (unsigned i = 0; i < 100; ++i) {
        // 31 upper-case hex digits, as PackageElementName makes them; a few shorter names
        // too, since names compare by length first.
        std::string name;
        std::uint32_t x = 2654435761u * (i + 1);
        for (size_t d = 0; d < (i % 10 == 0 ? 8 : 31); ++d, x = x * 1103515245u + 12345u)
            name += "0123456789ABCDEF"[(x >> 16) & 15];
        ComPtr<IStorage> root, item;
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kOpenWrite, nullptr, 0, root.Put()), S_OK);
        ASSERT_EQ(root->CreateStorage(Utf8ToUtf16(name).c_str(), kWrite, 0, 0, item.Put()), S_OK);
        ASSERT_EQ(WriteStream(item.Get(), u"Contents", Pattern(100 + i, i)), S_OK);
        expected.push_back(name);
    }
    std::vector<std::string> problems;
    EXPECT_EQ(CheckFile(path.c_str(), &problems), S_OK);
    EXPECT_EQ(problems, std::vector<std::string>{});
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = ReadBack(path);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

// Each way of changing an element, made in a turn that takes the kept state: a fresh reader
// (which loads everything from the file) sees the change, so the commit wrote every
// directory sector it touched and no other change was lost.
TEST_F(KeptStateTest, EveryKindOfChangeReachesTheFileInAKeptTurn) {
    const CLSID kClass = {0x00020D0B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    const FILETIME kTime = win::UInt64ToFileTime(133000000000000000ull);
    struct Case {
        const char* label;
        std::function<HRESULT(IStorage* root)> change;
        std::function<void(IStorage* root)> check;
    };
    auto statOf = [](IStorage* root, const char16_t* name) {
        ComPtr<IStorage> item;
        STATSTG stat{};
        EXPECT_EQ(root->OpenStorage(name, nullptr, kRead, nullptr, 0, item.Put()), S_OK);
        if (item) {
            EXPECT_EQ(item->Stat(&stat, STATFLAG_NONAME), S_OK);
        }
        return stat;
    };
    const Case cases[] = {
        {"a class set",
         [&](IStorage* root) {
             ComPtr<IStorage> item;
             HRESULT hr = root->OpenStorage(u"item05", nullptr, kOpenWrite, nullptr, 0, item.Put());
             return SUCCEEDED(hr) ? item->SetClass(kClass) : hr;
         },
         [&](IStorage* root) { EXPECT_EQ(statOf(root, u"item05").clsid, kClass); }},
        {"state bits set",
         [](IStorage* root) {
             ComPtr<IStorage> item;
             HRESULT hr = root->OpenStorage(u"item06", nullptr, kOpenWrite, nullptr, 0, item.Put());
             return SUCCEEDED(hr) ? item->SetStateBits(0x5A, 0xFF) : hr;
         },
         [&](IStorage* root) { EXPECT_EQ(statOf(root, u"item06").grfStateBits, 0x5Au); }},
        {"times set",
         [&](IStorage* root) { return root->SetElementTimes(u"item07", &kTime, nullptr, &kTime); },
         [&](IStorage* root) {
             const STATSTG stat = statOf(root, u"item07");
             EXPECT_EQ(win::FileTimeToUInt64(stat.mtime), win::FileTimeToUInt64(kTime));
             EXPECT_EQ(win::FileTimeToUInt64(stat.ctime), win::FileTimeToUInt64(kTime));
         }},
        {"renamed", [](IStorage* root) { return root->RenameElement(u"item08", u"renamed"); },
         [](IStorage* root) {
             std::vector<std::string> names = ElementNames(root);
             EXPECT_EQ(std::count(names.begin(), names.end(), "renamed"), 1);
             EXPECT_EQ(std::count(names.begin(), names.end(), "item08"), 0);
         }},
        {"destroyed", [](IStorage* root) { return root->DestroyElement(u"item09"); },
         [](IStorage* root) {
             std::vector<std::string> names = ElementNames(root);
             EXPECT_EQ(std::count(names.begin(), names.end(), "item09"), 0);
         }},
        {"a stream cut short and one grown past the mini stream",
         [](IStorage* root) {
             ComPtr<IStorage> item;
             ComPtr<IStream> stream;
             HRESULT hr = root->OpenStorage(u"item10", nullptr, kOpenWrite, nullptr, 0, item.Put());
             if (SUCCEEDED(hr))
                 hr = item->OpenStream(u"Body", nullptr, kOpenWrite, 0, stream.Put());
             if (SUCCEEDED(hr)) hr = stream->SetSize(17);
             return SUCCEEDED(hr) ? WriteStream(item.Get(), u"Contents", Pattern(9000, 77)) : hr;
         },
         [](IStorage* root) {
             ComPtr<IStorage> item;
             ASSERT_EQ(root->OpenStorage(u"item10", nullptr, kRead, nullptr, 0, item.Put()), S_OK);
             std::vector<BYTE> body, contents;
             ASSERT_EQ(ReadStream(item.Get(), u"Body", &body), S_OK);
             std::vector<BYTE> expected = Pattern(5000, 1010);
             expected.resize(17);
             EXPECT_EQ(body, expected);
             ASSERT_EQ(ReadStream(item.Get(), u"Contents", &contents), S_OK);
             EXPECT_EQ(contents, Pattern(9000, 77));
         }},
    };
    const std::string path = PathOf("KRL0004.krl");
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, root.Put()), S_OK);
    }
    for (unsigned i = 0; i < 12; ++i) {
        const std::string name = "item" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        ASSERT_EQ(AddItem(path, Utf8ToUtf16(name), i), S_OK);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kOpenWrite, nullptr, 0, root.Put()),
                      S_OK);
            ASSERT_EQ(c.change(root.Get()), S_OK);
        }
        std::vector<std::string> problems;
        EXPECT_EQ(CheckFile(path.c_str(), &problems), S_OK);
        EXPECT_EQ(problems, std::vector<std::string>{});
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, root.Put()), S_OK);
        c.check(root.Get());
    }
}

// Another process changes the file between two turns of this one: the next turn here works
// on the file as it is now, and what both wrote is there after it.
TEST_F(KeptStateTest, ChangesByAnotherProcessAreSeenByTheNextWriter) {
    struct Case {
        const char* label;
        std::function<bool(const std::string& path)> change;
        std::vector<std::string> after;  // the root's elements after this process's next turn
    };
    const Case cases[] = {
        {"a turn of its own through the library",
         [](const std::string& path) { return AddItem(path, u"theirs", 7) == S_OK; },
         {"mine", "next", "theirs"}},
        {"the file replaced by another one",
         [](const std::string& path) {
             const std::string other = path + ".new";
             {
                 ComPtr<IStorage> root, item;
                 if (StgCreateDocfile(other.c_str(), kWrite, 0, root.Put()) != S_OK) return false;
                 root->CreateStorage(u"replacement", kWrite, 0, 0, item.Put());
             }
             return ::rename(other.c_str(), path.c_str()) == 0;
         },
         {"next", "replacement"}},
        {"a name rewritten in place (same size, same header)",
         [](const std::string& path) {
             // The directory entry of "mine" becomes "mind": the first directory sector's
             // entries are the root and then the elements in the order they were made.
             std::vector<BYTE> image;
             {
                 ComPtr<ILockBytes> bytes;
                 if (CreateFileLockBytes(path.c_str(), kOpenWrite, false, bytes.Put()) != S_OK ||
                     ReadAllBytes(bytes.Get(), &image) != S_OK)
                     return false;
                 std::uint32_t firstDir = 0;
                 std::memcpy(&firstDir, &image[48], 4);
                 const size_t entry = (firstDir + 1) * 512 + 128;
                 if (image[entry] != 'm' || image[entry + 6] != 'e') return false;
                 const BYTE d = 'd';
                 ULONG put = 0;
                 return bytes->WriteAt(entry + 6, &d, 1, &put) == S_OK && put == 1;
             }
         },
         {"mind", "next"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = PathOf("KRL0002.krl");
        fs::remove(path);
        {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, root.Put()), S_OK);
        }
        ASSERT_EQ(AddItem(path, u"mine", 1), S_OK);  // its state stays with this process
        InAnotherProcess([&] { return c.change(path); });
        ASSERT_EQ(AddItem(path, u"next", 2), S_OK);
        EXPECT_EQ(ReadBack(path), c.after);
    }
}

}  // namespace
