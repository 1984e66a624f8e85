// Commits of package-like compound files under a write that fails or a power loss at every
// write: the caller hears of a failed write, and what reached the medium opens as the last
// commit, the one being made, or as damaged -- never as a sound file with other content.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "faulty_lockbytes.h"
#include "storage_test_util.h"

namespace {

using namespace storage;
using namespace storage_test;

#define RETURN_IF_FAILED(expr)       \
    do {                             \
        HRESULT hr_ = (expr);        \
        if (FAILED(hr_)) return hr_; \
    } while (false)

// An element name as package files make them: 31 upper-case hex digits of a digest.
std::u16string ItemName(unsigned seed) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string name;
    for (BYTE b : Pattern(16, seed + 1000)) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    name.resize(31);
    return name;
}

HRESULT OpenItem(IStorage* root, unsigned item, IStorage** storage) {
    ComPtr<IStorage> items;
    RETURN_IF_FAILED(root->OpenStorage(u"Items", nullptr, kOpenWrite, nullptr, 0, items.Put()));
    return items->OpenStorage(ItemName(item).c_str(), nullptr, kOpenWrite, nullptr, 0, storage);
}

// An item as a package holds it: its block in "Contents" and a message in "MAPI_DATA".
HRESULT AddItem(IStorage* root, unsigned item, size_t contentsSize) {
    ComPtr<IStorage> items, storage, message;
    HRESULT hr = root->OpenStorage(u"Items", nullptr, kOpenWrite, nullptr, 0, items.Put());
    if (hr == STG_E_FILENOTFOUND) hr = root->CreateStorage(u"Items", kWrite, 0, 0, items.Put());
    RETURN_IF_FAILED(hr);
    RETURN_IF_FAILED(items->CreateStorage(ItemName(item).c_str(), kWrite, 0, 0, storage.Put()));
    RETURN_IF_FAILED(WriteStream(storage.Get(), u"Contents", Pattern(contentsSize, item)));
    RETURN_IF_FAILED(storage->CreateStorage(u"MAPI_DATA", kWrite, 0, 0, message.Put()));
    RETURN_IF_FAILED(WriteStream(message.Get(), u"__substg1.0_0037001F", Pattern(40, item + 1)));
    return WriteStream(message.Get(), u"__properties_version1.0", Pattern(32 + 16 * item, item));
}

// Writes `size` bytes at `offset` into an item's "Contents".
HRESULT WriteContents(IStorage* root, unsigned item, std::uint64_t offset, size_t size) {
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(OpenItem(root, item, storage.Put()));
    RETURN_IF_FAILED(storage->OpenStream(u"Contents", nullptr, kOpenWrite, 0, stream.Put()));
    RETURN_IF_FAILED(stream->Seek(static_cast<std::int64_t>(offset), STREAM_SEEK_SET, nullptr));
    auto data = Pattern(size, static_cast<unsigned>(offset + item));
    return stream->Write(data.data(), static_cast<ULONG>(size), nullptr);
}

HRESULT ResizeContents(IStorage* root, unsigned item, std::uint64_t size) {
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(OpenItem(root, item, storage.Put()));
    RETURN_IF_FAILED(storage->OpenStream(u"Contents", nullptr, kOpenWrite, 0, stream.Put()));
    return stream->SetSize(size);
}

HRESULT RemoveItem(IStorage* root, unsigned item) {
    ComPtr<IStorage> items;
    RETURN_IF_FAILED(root->OpenStorage(u"Items", nullptr, kOpenWrite, nullptr, 0, items.Put()));
    return items->DestroyElement(ItemName(item).c_str());
}

// Every element of a file by path ("/" ends a storage's), with every stream's bytes.
using Tree = std::map<std::string, std::vector<BYTE>>;

HRESULT ReadTree(IStorage* storage, const std::string& path, Tree* tree) {
    ComPtr<IEnumSTATSTG> items;
    RETURN_IF_FAILED(storage->EnumElements(0, nullptr, 0, items.Put()));
    STATSTG stat;
    while (items->Next(1, &stat, nullptr) == S_OK) {
        std::u16string name = stat.pwcsName;
        CoTaskMemFree(stat.pwcsName);
        std::string at = path + Utf16ToUtf8(name);
        if (stat.type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            RETURN_IF_FAILED(
                storage->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.Put()));
            (*tree)[at + "/"];
            RETURN_IF_FAILED(ReadTree(sub.Get(), at + "/", tree));
        } else {
            RETURN_IF_FAILED(ReadStream(storage, name, &(*tree)[at]));
        }
    }
    return S_OK;
}

// The content of a medium; a failure means the file was found damaged.
HRESULT TreeOf(const std::vector<BYTE>& image, Tree* tree) {
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    ULONG put = 0;
    if (!image.empty()) bytes->WriteAt(0, image.data(), static_cast<ULONG>(image.size()), &put);
    ComPtr<IStorage> root;
    RETURN_IF_FAILED(
        StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, root.Put()));
    return ReadTree(root.Get(), "", tree);
}

// One writer's session on a package file: a new file, or an existing one opened for writing,
// and the changes of each of its commits.
struct Session {
    const char* label;
    bool create;
    std::vector<std::function<HRESULT(IStorage*)>> commits;
};

const Session kNewPackage{
    "new package",
    true,
    {[](IStorage* root) {
         RETURN_IF_FAILED(WriteStream(root, u"1.0", Pattern(8, 1)));
         ComPtr<IStorage> folders, folder;
         RETURN_IF_FAILED(root->CreateStorage(u"Folders", kWrite, 0, 0, folders.Put()));
         RETURN_IF_FAILED(folders->CreateStorage(ItemName(99).c_str(), kWrite, 0, 0, folder.Put()));
         RETURN_IF_FAILED(WriteStream(folder.Get(), u"Contents", Pattern(300, 99)));
         // Mini and regular streams either side of the cutoff, and enough of both for several
         // directory, mini FAT and FAT sectors.
         const size_t sizes[] = {0, 900, 4095, 4096, 5000, 20000, 70000};
         for (unsigned i = 0; i < std::size(sizes); ++i)
             RETURN_IF_FAILED(AddItem(root, i, sizes[i]));
         return S_OK;
     },
     [](IStorage* root) {
         RETURN_IF_FAILED(AddItem(root, 7, 3000));
         RETURN_IF_FAILED(WriteContents(root, 5, 10000, 100));
         return ResizeContents(root, 6, 60000);
     }}};

const Session kChangedPackage{
    "changed package",
    false,
    {[](IStorage* root) {
         RETURN_IF_FAILED(WriteContents(root, 6, 30000, 1000));  // inside committed sectors
         RETURN_IF_FAILED(WriteContents(root, 1, 900, 5100));    // mini stream to regular
         RETURN_IF_FAILED(ResizeContents(root, 4, 200));         // regular stream to mini
         RETURN_IF_FAILED(WriteContents(root, 5, 10000, 512));
         RETURN_IF_FAILED(RemoveItem(root, 2));
         RETURN_IF_FAILED(AddItem(root, 8, 9000));
         ComPtr<IStorage> items;
         RETURN_IF_FAILED(
             root->OpenStorage(u"Items", nullptr, kOpenWrite, nullptr, 0, items.Put()));
         return items->RenameElement(ItemName(0).c_str(), ItemName(9).c_str());
     },
     [](IStorage* root) {
         ComPtr<IStream> version;
         RETURN_IF_FAILED(root->OpenStream(u"1.0", nullptr, kOpenWrite, 0, version.Put()));
         RETURN_IF_FAILED(version->Write(Pattern(8, 2).data(), 8, nullptr));
         RETURN_IF_FAILED(RemoveItem(root, 3));
         return WriteContents(root, 6, 59000, 150000);  // more FAT sectors
     }}};

// Runs a session on `bytes`; the first failure the caller is given.
HRESULT RunSession(
    const Session& session, ILockBytes* bytes, const std::function<void()>& committed = [] {}) {
    ComPtr<IStorage> root;
    RETURN_IF_FAILED(session.create ? StgCreateDocfileOnILockBytes(bytes, kWrite, 0, root.Put())
                                    : StgOpenStorageOnILockBytes(bytes, nullptr, kOpenWrite,
                                                                 nullptr, 0, root.Put()));
    if (session.create) committed();
    for (const auto& change : session.commits) {
        RETURN_IF_FAILED(change(root.Get()));
        RETURN_IF_FAILED(root->Commit(STGC_DEFAULT));
        committed();
    }
    return S_OK;
}

class PowerLossTest : public ::testing::Test {
  protected:
    // What a session leaves after each of its commits, found by a run without faults.
    struct Outcome {
        std::vector<std::optional<Tree>> states;  // [0]: before the session
        std::vector<std::uint64_t> commitEnds;    // writes when each commit had returned
        std::vector<std::vector<FaultyLockBytes::Event>> commitEvents;
        std::vector<BYTE> image;
    };

    static std::vector<BYTE> BaseImage(const Session& session) {
        return session.create ? std::vector<BYTE>{} : Clean(kNewPackage).image;
    }

    static Outcome Clean(const Session& session) {
        Outcome outcome;
        std::vector<BYTE> base = BaseImage(session);
        Tree before;
        if (!session.create && SUCCEEDED(TreeOf(base, &before))) outcome.states.push_back(before);
        if (session.create) outcome.states.push_back(std::nullopt);
        auto bytes = MakeObject<FaultyLockBytes>(base, std::uint64_t{0},
                                                 FaultyLockBytes::Fault::kNone, S_OK);
        size_t seen = 0;
        EXPECT_EQ(RunSession(session, bytes.Get(),
                             [&] {
                                 Tree tree;
                                 EXPECT_EQ(TreeOf(bytes->image(), &tree), S_OK);
                                 outcome.states.push_back(tree);
                                 outcome.commitEnds.push_back(bytes->writes());
                                 const auto& events = bytes->events();
                                 outcome.commitEvents.emplace_back(
                                     events.begin() + static_cast<std::ptrdiff_t>(seen),
                                     events.end());
                                 seen = events.size();
                             }),
                  S_OK);
        outcome.image = bytes->image();
        return outcome;
    }

    // The medium must hold the content before or after the commit under way, or be damaged.
    static void ExpectOldNewOrDamaged(const Outcome& clean, std::uint64_t faultAt,
                                      const std::vector<BYTE>& medium, const std::string& what) {
        Tree found;
        if (FAILED(TreeOf(medium, &found))) return;
        size_t done = 0;
        while (done < clean.commitEnds.size() && clean.commitEnds[done] < faultAt)
            ++done;
        bool old = clean.states[done] && found == *clean.states[done];
        bool fresh = done + 1 < clean.states.size() && found == *clean.states[done + 1];
        EXPECT_TRUE(old || fresh) << what << ": opens as a sound file with other content ("
                                  << found.size() << " elements) after write " << faultAt;
    }
};

TEST_F(PowerLossTest, ACommitSyncsItsDataBeforeTheHeaderAndTheHeaderBeforeItReturns) {
    for (const Session* session : {&kNewPackage, &kChangedPackage}) {
        Outcome clean = Clean(*session);
        ASSERT_FALSE(clean.commitEvents.empty());
        for (const auto& events : clean.commitEvents) {
            using Event = FaultyLockBytes::Event;
            // The header is written once, after a flush, and a flush ends the commit.
            size_t headers = 0, flushes = 0;
            for (size_t i = 0; i < events.size(); ++i) {
                flushes += events[i].kind == Event::kFlush;
                if (events[i].kind != Event::kWrite || events[i].offset != 0) continue;
                ++headers;
                EXPECT_TRUE(i > 0 && events[i - 1].kind == Event::kFlush) << session->label;
            }
            EXPECT_EQ(headers, 1u) << session->label;
            EXPECT_EQ(flushes, 2u) << session->label;
            EXPECT_EQ(events.back().kind, Event::kFlush) << session->label;
        }
    }
}

// A commit that leaves the file shorter cuts off no sector the header on the medium still
// refers to: the system may put the new size on the medium before the new header, and the
// medium must then still hold the last commit whole.
TEST_F(PowerLossTest, AFileCutShorterKeepsTheLastCommitUntilTheNewHeaderIsThere) {
    const Session shrinking{"shrinking package",
                            true,
                            {[](IStorage* root) {
                                 RETURN_IF_FAILED(AddItem(root, 0, 900));
                                 return AddItem(root, 1, 70000);  // the last sectors of the file
                             },
                             [](IStorage* root) { return RemoveItem(root, 1); },
                             [](IStorage* root) { return AddItem(root, 2, 300); }}};
    const Outcome clean = Clean(shrinking);
    ASSERT_EQ(clean.commitEvents.size(), 4u);  // the new file's own commit, then the session's
    // The medium after each commit.
    std::vector<std::vector<BYTE>> images;
    {
        auto bytes = MakeObject<FaultyLockBytes>(std::vector<BYTE>{}, std::uint64_t{0},
                                                 FaultyLockBytes::Fault::kNone, S_OK);
        ASSERT_EQ(RunSession(shrinking, bytes.Get(), [&] { images.push_back(bytes->image()); }),
                  S_OK);
        for (size_t commit = 1; commit < clean.commitEvents.size(); ++commit) {
            SCOPED_TRACE("commit " + std::to_string(commit));
            const std::vector<BYTE>& lastCommit = images[commit - 1];
            const auto& events = clean.commitEvents[commit];
            // The sizes set before the flush that puts the new header on the medium.
            size_t headerFlush = events.size();
            while (headerFlush > 0 &&
                   events[headerFlush - 1].kind != FaultyLockBytes::Event::kFlush)
                --headerFlush;
            ASSERT_GT(headerFlush, 0u);
            for (size_t e = 0; e + 1 < headerFlush; ++e) {
                const auto& event = events[e];
                if (event.kind != FaultyLockBytes::Event::kSetSize) continue;
                std::vector<BYTE> medium = lastCommit;
                medium.resize(std::min<size_t>(medium.size(), static_cast<size_t>(event.size)));
                Tree found;
                ASSERT_EQ(TreeOf(medium, &found), S_OK);
                EXPECT_TRUE(clean.states[commit] && found == *clean.states[commit]);
            }
        }
    }
    // Once its header is on the medium, a commit cuts the file to what it holds.
    EXPECT_LT(clean.image.size(), size_t{70000});
    Tree last;
    ASSERT_EQ(TreeOf(clean.image, &last), S_OK);
    EXPECT_TRUE(clean.states.back() && last == *clean.states.back());
}

TEST_F(PowerLossTest, EveryWriteThatFailsOrTearsLeavesTheOldCommitTheNewOneOrDamage) {
    using Fault = FaultyLockBytes::Fault;
    for (const Session* session : {&kNewPackage, &kChangedPackage}) {
        const Outcome clean = Clean(*session);
        const std::vector<BYTE> base = BaseImage(*session);
        const std::uint64_t total = clean.commitEnds.back();
        ASSERT_GT(total, 30u) << session->label;  // many places to fail
        for (std::uint64_t n = 1; n <= total; ++n) {
            for (Fault fault : {Fault::kFail, Fault::kTear}) {
                HRESULT failure = n % 2 ? STG_E_WRITEFAULT : STG_E_MEDIUMFULL;
                auto bytes = MakeObject<FaultyLockBytes>(base, n, fault, failure);
                HRESULT hr = RunSession(*session, bytes.Get());
                ASSERT_TRUE(bytes->struck()) << session->label << " write " << n;
                std::string what = std::string(session->label) + " write " + std::to_string(n) +
                                   (fault == Fault::kFail ? " failing" : " torn");
                if (fault == Fault::kFail) {
                    EXPECT_EQ(hr, failure) << what;
                }
                ExpectOldNewOrDamaged(clean, n, bytes->inOrder(), what + ", in order");
                ExpectOldNewOrDamaged(clean, n, bytes->synced(), what + ", as synced");
            }
        }
    }
}

}  // namespace
