// A writer that closes a compound file leaves its state to the next writer of this process;
// these check that what the next writer sees is always the file as it is on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "storage/storage_check.h"
#include "storage_test_util.h"
#include "temp_root.h"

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
