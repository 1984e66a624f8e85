/*
 * Tests a compound-file storage library through its IStorage, IStream and ILockBytes interfaces,
 * in memory and on disk. Most tests build a file with the StorageTest helpers, release it, reopen
 * it and compare the HRESULTs and bytes read back. The damage tests patch header and directory
 * fields at their byte offsets in the compound file format, with 512-byte sectors and 128-byte
 * directory entries. Opening such a file must then fail with a storage error code rather than
 * crash or hang. The corpus tests read files under CORPUS_DIR and expect at least 30 of them to
 * open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "child_process.h"
#include "storage/storage_check.h"
#include "storage_test_util.h"
#include "temp_root.h"

namespace {

using namespace storage;
using namespace storage_test;
namespace fs = std::filesystem;

// Class id that the round-trip test stores on a sub-storage and expects back from Stat.
constexpr CLSID kClass = MakeGuid("00020D0B-0000-0000-C000-000000000046");

// Fixture over RootTest, whose root_ directory holds the test's disk files; its static helpers
// build images in memory.
class StorageTest : public testing_support::RootTest {
  protected:
    // Full path of `name` inside the fixture's temporary directory.
    std::string PathOf(const char* name) const { return (root_.path() / name).string(); }

    // A memory file holding the bytes of `image`.
    static ComPtr<ILockBytes> MemoryWith(const std::vector<BYTE>& image) {
        ComPtr<ILockBytes> bytes;
        CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
        ULONG written = 0;
        // An empty image is not written, so the memory file stays zero bytes long.
        if (!image.empty())
            bytes->WriteAt(0, image.data(), static_cast<ULONG>(image.size()), &written);
        return bytes;
    }
    // A small sound file: one storage with a mini stream and a regular stream.
    static std::vector<BYTE> SmallImage() {
        ComPtr<ILockBytes> bytes;
        CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
        {
            // root and sub are released when this block ends, before the bytes are copied out, so
            // the image is taken from a released file.
            ComPtr<IStorage> root, sub;
            StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put());
            root->CreateStorage(u"MAPI_DATA", kWrite, 0, 0, sub.Put());
            // 300 bytes is under the 4096-byte mini cutoff, so Contents lives in the mini stream;
            // Big's 9000 bytes take regular sectors.
            WriteStream(sub.Get(), u"Contents", Pattern(300, 1));
            WriteStream(root.Get(), u"Big", Pattern(9000, 2));
        }
        std::vector<BYTE> image;
        ReadAllBytes(bytes.Get(), &image);
        return image;
    }
};

// Eight streams, sized around the format's 64-byte mini sectors and 4096-byte cutoff, are written
// under one storage and checked after reopening. The loop runs once in memory and once on disk.
TEST_F(StorageTest, TreesRoundTripInMemoryAndOnDiskWhateverTheReleaseOrder) {
    // 63/64 straddle one mini sector, 4095/4096/4097 the mini cutoff, and 0 and 100000 the
    // extremes.
    const std::vector<size_t> sizes = {0, 1, 63, 64, 4095, 4096, 4097, 100000};
    for (bool onDisk : {false, true}) {
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> root;
        std::string path = PathOf("round.cfb");
        if (onDisk) {
            ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, root.Put()), S_OK);
        } else {
            ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put()), S_OK);
            ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put()), S_OK);
        }
        ComPtr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"Item 1", kWrite, 0, 0, sub.Put()), S_OK);
        ASSERT_EQ(sub->SetClass(kClass), S_OK);
        std::vector<ComPtr<IStream>> open;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Stream i is named "s" plus i, so the names run from s0 to s7.
            std::u16string name = u"s" + Utf8ToUtf16(std::to_string(i));
            ComPtr<IStream> stream;
            ASSERT_EQ(sub->CreateStream(name.c_str(), kWrite, 0, 0, stream.Put()), S_OK);
            auto data = Pattern(sizes[i], static_cast<unsigned>(i));
            if (!data.empty()) {
                ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), nullptr),
                          S_OK);
            }
            // Every stream is kept open so it is still alive when the root is released below.
            open.push_back(stream);
        }
        root.Reset();  // the root first, the streams after: the file must still come out whole
        sub.Reset();
        open.clear();

        ComPtr<IStorage> again;
        if (onDisk) {
            ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, again.Put()), S_OK);
        } else {
            ASSERT_EQ(
                StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, again.Put()),
                S_OK);
        }
        // The name is stored as "Item 1", so this lookup passes only if names compare without
        // regard to case.
        ASSERT_EQ(again->OpenStorage(u"ITEM 1", nullptr, kRead, nullptr, 0, sub.Put()), S_OK);
        STATSTG stat{};
        sub->Stat(&stat, STATFLAG_NONAME);
        EXPECT_EQ(stat.clsid, kClass);
        // A creation time must have been stamped when the storage was made.
        EXPECT_NE(win::FileTimeToUInt64(stat.ctime), 0u);
        EXPECT_EQ(ElementNames(sub.Get()),
                  (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}));
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::vector<BYTE> data;
            ASSERT_EQ(ReadStream(sub.Get(), u"s" + Utf8ToUtf16(std::to_string(i)), &data), S_OK);
            EXPECT_EQ(data, Pattern(sizes[i], static_cast<unsigned>(i))) << "size " << sizes[i];
        }
        if (onDisk) {
            // Both handles are released first so CheckFile sees the file with nothing open on it.
            again.Reset();
            sub.Reset();
            std::vector<std::string> problems;
            EXPECT_EQ(CheckFile(path.c_str(), &problems), S_OK);
            // gtest builds the message only when the check fails, so front() is read only from a
            // non-empty vector.
            EXPECT_TRUE(problems.empty()) << problems.front();
        }
    }
}

// Resizing a stream across the mini cutoff keeps its leading bytes and zero-fills what it grows
// by. Sectors freed by a committed delete are then used again, so the file does not grow.
TEST_F(StorageTest, StreamsGrowAndShrinkAcrossTheMiniCutoffAndReuseFreedSectors) {
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put()), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(root->CreateStream(u"Data", kWrite, 0, 0, stream.Put()), S_OK);
    auto data = Pattern(5000, 7);
    ASSERT_EQ(stream->Write(data.data(), 5000, nullptr), S_OK);
    // 100 bytes is under the 4096-byte cutoff, so the stream's data must move into the mini
    // stream.
    ASSERT_EQ(stream->SetSize(100), S_OK);    // into the mini stream
    ASSERT_EQ(stream->SetSize(10000), S_OK);  // and out again, the new bytes zero
    std::vector<BYTE> read(10000);
    ULONG got = 0;
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(stream->Read(read.data(), 10000, &got), S_OK);
    ASSERT_EQ(got, 10000u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, read.begin()));
    // Bytes 100 to 9999 were never written after the shrink, so all must read as zero.
    EXPECT_TRUE(std::all_of(read.begin() + 100, read.end(), [](BYTE b) { return b == 0; }));
    stream.Reset();
    root->Commit(STGC_DEFAULT);

    // A 200000-byte stream makes the file large enough that reusing its sectors shows in the file
    // size.
    ASSERT_EQ(WriteStream(root.Get(), u"Large", Pattern(200000, 3)), S_OK);
    root->Commit(STGC_DEFAULT);
    // Size of the memory file with Large committed, the baseline for the reuse check.
    STATSTG before{};
    bytes->Stat(&before, STATFLAG_NONAME);
    ASSERT_EQ(root->DestroyElement(u"Large"), S_OK);
    // Sectors the committed file still uses are taken again only after the commit that frees them.
    root->Commit(STGC_DEFAULT);
    ASSERT_EQ(WriteStream(root.Get(), u"Again", Pattern(200000, 4)), S_OK);
    root->Commit(STGC_DEFAULT);
    STATSTG after{};
    bytes->Stat(&after, STATFLAG_NONAME);
    // Again is as large as Large, so a file no bigger than before means the freed sectors were
    // taken.
    EXPECT_LE(after.cbSize, before.cbSize);  // the freed sectors were used again
}

TEST_F(StorageTest, ElementNamesFollowTheFormatsRules) {
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put()), S_OK);
    const std::u16string thirtyOne(31, u'x');
    struct Case {
        std::u16string name;
        HRESULT expected;
    };
    // The name field holds 32 UTF-16 units including the terminating NUL, so 31 characters fit and
    // 32 do not.
    const Case cases[] = {
        {thirtyOne, S_OK},           {thirtyOne + u"x", STG_E_INVALIDNAME},
        {u"a/b", STG_E_INVALIDNAME}, {u"a\\b", STG_E_INVALIDNAME},
        {u"a:b", STG_E_INVALIDNAME}, {u"a!b", STG_E_INVALIDNAME},
        {u"", STG_E_INVALIDNAME},    {u"\u0001CompObj", S_OK},
    };
    for (const Case& c : cases) {
        ComPtr<IStream> stream;
        EXPECT_EQ(root->CreateStream(c.name.c_str(), kWrite, 0, 0, stream.Put()), c.expected)
            << Utf16ToUtf8(c.name);
    }
    ASSERT_EQ(WriteStream(root.Get(), u"Contents", Pattern(10, 1)), S_OK);
    std::vector<BYTE> data;
    // The stream was written as "Contents", so reading "CONTENTS" finds it only by
    // case-insensitive lookup.
    EXPECT_EQ(ReadStream(root.Get(), u"CONTENTS", &data), S_OK);
    // Without STGM_CREATE, creating a name that differs only in case collides with the existing
    // stream.
    EXPECT_EQ(
        WriteStream(root.Get(), u"contents", Pattern(5, 2), STGM_READWRITE | STGM_SHARE_EXCLUSIVE),
        STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(WriteStream(root.Get(), u"contents", {}), S_OK);  // STGM_CREATE replaces
    EXPECT_EQ(ReadStream(root.Get(), u"Contents", &data), S_OK);
    EXPECT_TRUE(data.empty());
    // A name that matches no element in any case reads as not found.
    EXPECT_EQ(ReadStream(root.Get(), u"Missing", &data), STG_E_FILENOTFOUND);
}

// CopyTo copies a whole tree except the excluded names. A rename onto an existing name is refused,
// and destroying a storage reverts the handles opened below it.
TEST_F(StorageTest, DestroyRenameAndCopyElements) {
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    ComPtr<IStorage> root, sub, deeper;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put()), S_OK);
    ASSERT_EQ(root->CreateStorage(u"Folder", kWrite, 0, 0, sub.Put()), S_OK);
    ASSERT_EQ(sub->CreateStorage(u"Inner", kWrite, 0, 0, deeper.Put()), S_OK);
    ASSERT_EQ(WriteStream(deeper.Get(), u"Keep", Pattern(5000, 5)), S_OK);
    ASSERT_EQ(WriteStream(sub.Get(), u"Skip", Pattern(10, 6)), S_OK);
    ASSERT_EQ(WriteStream(root.Get(), u"Top", Pattern(20, 7)), S_OK);
    ComPtr<IStream> held;
    // This handle into the Inner sub-tree is kept open to observe what destroying Folder does to
    // it.
    ASSERT_EQ(deeper->OpenStream(u"Keep", nullptr, kOpenWrite, 0, held.Put()), S_OK);

    ComPtr<ILockBytes> otherBytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, otherBytes.Put());
    ComPtr<IStorage> copy;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(otherBytes.Get(), kWrite, 0, copy.Put()), S_OK);
    // The SNB exclusion list is a null-terminated array of names; only the top-level "Top" is
    // listed.
    SNB exclude = nullptr;
    OLECHAR skip[] = u"Top";
    OLECHAR* names[] = {skip, nullptr};
    exclude = names;
    ASSERT_EQ(root->CopyTo(0, nullptr, exclude, copy.Get()), S_OK);
    // Top was excluded, so only Folder reaches the copy, with its whole tree below it.
    EXPECT_EQ(ElementNames(copy.Get()), std::vector<std::string>{"Folder"});
    ComPtr<IStorage> copied, copiedInner;
    ASSERT_EQ(copy->OpenStorage(u"Folder", nullptr, kRead, nullptr, 0, copied.Put()), S_OK);
    ASSERT_EQ(copied->OpenStorage(u"Inner", nullptr, kRead, nullptr, 0, copiedInner.Put()), S_OK);
    std::vector<BYTE> data;
    ASSERT_EQ(ReadStream(copiedInner.Get(), u"Keep", &data), S_OK);
    EXPECT_EQ(data, Pattern(5000, 5));

    ASSERT_EQ(root->RenameElement(u"Top", u"Renamed"), S_OK);
    // "folder" matches the existing "Folder" when case is ignored, so the rename is refused.
    EXPECT_EQ(root->RenameElement(u"Renamed", u"folder"), STG_E_ACCESSDENIED);
    ASSERT_EQ(root->DestroyElement(u"Folder"), S_OK);
    EXPECT_EQ(ElementNames(root.Get()), std::vector<std::string>{"Renamed"});
    BYTE byte = 0;
    // Destroying Folder took Inner and Keep with it, so the handle held since before reads as
    // reverted.
    EXPECT_EQ(held->Read(&byte, 1, nullptr), STG_E_REVERTED);
    // The storage handle deeper is reverted too, so it can no longer create children.
    EXPECT_EQ(deeper->CreateStream(u"x", kWrite, 0, 0, held.Put()), STG_E_REVERTED);
    EXPECT_EQ(root->DestroyElement(u"Folder"), STG_E_FILENOTFOUND);
}

// A file open for writing with exclusive sharing cannot be opened again, neither in this process
// nor by a child process running the command-line tool.
TEST_F(StorageTest, ExclusiveSharingHoldsAcrossProcesses) {
    std::string path = PathOf("shared.cfb");
    ComPtr<IStorage> writer;
    ASSERT_EQ(StgCreateDocfile(path.c_str(), kWrite, 0, writer.Put()), S_OK);
    ComPtr<IStorage> second;
    // kRead must ask for access that the open writer's sharing mode denies, so this open is
    // refused.
    EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, second.Put()),
              STG_E_SHAREVIOLATION);
    // Creating without STGM_CREATE over a file that exists is refused before any sharing check can
    // succeed.
    EXPECT_EQ(
        StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, second.Put()),
        STG_E_FILEALREADYEXISTS);
    // The tool listing the file while the writer holds it must exit with status 1.
    testing_support::ChildProcess busy(CFB_TOOL, {"ls", path});
    EXPECT_EQ(busy.Wait(), 1);
    writer.Reset();
    // Once the writer is released, the same listing succeeds with status 0.
    testing_support::ChildProcess free(CFB_TOOL, {"ls", path});
    EXPECT_EQ(free.Wait(), 0);
}

// An 8 MiB stream needs more FAT sectors than the header lists, so extra DIFAT sectors must be
// written and followed on reopen.
TEST_F(StorageTest, LargeFilesListTheirFatInDifatSectors) {
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    // 8 MiB is 16384 sectors of 512 bytes; at 128 FAT entries per sector that is 128 FAT sectors,
    // more than the 109 the header itself holds.
    auto big = Pattern(8 * 1024 * 1024, 9);
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put()), S_OK);
        ASSERT_EQ(WriteStream(root.Get(), u"Big", big), S_OK);
    }
    std::uint32_t difatSectors = 0;
    ULONG read = 0;
    // Header offset 72 holds the count of DIFAT sectors.
    bytes->ReadAt(72, &difatSectors, 4, &read);
    EXPECT_GE(difatSectors, 1u);
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, root.Put()),
              S_OK);
    std::vector<BYTE> data;
    ASSERT_EQ(ReadStream(root.Get(), u"Big", &data), S_OK);
    EXPECT_TRUE(data == big);
}

// Each case damages one field of the small image. Opening, or walking the tree with WalkAll, must
// then return the stated error.
TEST_F(StorageTest, DamagedFilesFailCleanly) {
    const std::vector<BYTE> sound = SmallImage();
    // Copies the image and overwrites four little-endian bytes at `offset`.
    auto patched = [&](size_t offset, std::uint32_t value) {
        std::vector<BYTE> image = sound;
        std::memcpy(&image[offset], &value, 4);
        return image;
    };
    std::uint32_t firstDir = 0, firstFatSector = 0;
    // Header offset 48 holds the first directory sector and offset 76 the first FAT sector listed
    // in the header.
    std::memcpy(&firstDir, &sound[48], 4);
    std::memcpy(&firstFatSector, &sound[76], 4);
    // Sector n starts at (n + 1) * 512 because the 512-byte header comes first; directory sector 2
    // starts at byte 1536.
    size_t dirOffset = (firstDir + 1) * 512;
    size_t fatOffset = (firstFatSector + 1) * 512;
    struct Case {
        const char* label;
        std::vector<BYTE> image;
        HRESULT expected;
    };
    // Directory entries are 128 bytes: child link at +76, left sibling at +68, start sector at
    // +116, size at +120. The sibling cycle gives entry 1 a left sibling pointing to itself.
    const Case cases[] = {
        {"empty", {}, STG_E_INVALIDHEADER},
        {"cut inside the header", std::vector<BYTE>(sound.begin(), sound.begin() + 100),
         STG_E_INVALIDHEADER},
        {"wrong signature", patched(0, 0x12345678), STG_E_INVALIDHEADER},
        {"sector size 1024", patched(30, 0xFFFE000A), STG_E_INVALIDHEADER},
        {"huge FAT count", patched(44, 0x7FFFFFFF), STG_E_DOCFILECORRUPT},
        {"directory chain loops", patched(fatOffset + 4 * firstDir, firstDir),
         STG_E_DOCFILECORRUPT},
        {"directory past the end", patched(48, 0x00FFFFFF), STG_E_DOCFILECORRUPT},
        {"child out of range", patched(dirOffset + 76, 5000), STG_E_DOCFILECORRUPT},
        {"sibling cycle", patched(dirOffset + 128 + 68, 1), STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        ComPtr<IStorage> root;
        HRESULT hr = StgOpenStorageOnILockBytes(MemoryWith(c.image).Get(), nullptr, kRead, nullptr,
                                                0, root.Put());
        // Some damage only shows while following the tree, so a successful open is followed by a
        // full walk.
        if (SUCCEEDED(hr)) hr = WalkAll(root.Get());
        EXPECT_EQ(hr, c.expected) << c.label;
    }
    // A stream whose size is beyond its chain opens as damaged; its neighbours still read.
    std::vector<BYTE> image = sound;
    // Scans the four 128-byte entries of the first directory sector.
    for (size_t e = dirOffset; e < dirOffset + 512; e += 128) {
        // Type 2 is a stream; a first name byte of 'B' picks the Big entry.
        if (image[e + 66] == 2 && image[e] == 'B') {
            // 90000 bytes is far more than the 9000 its chain holds.
            std::uint32_t size = 90000;
            std::memcpy(&image[e + 120], &size, 4);
        }
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(
        StgOpenStorageOnILockBytes(MemoryWith(image).Get(), nullptr, kRead, nullptr, 0, root.Put()),
        S_OK);
    std::vector<BYTE> data;
    EXPECT_EQ(ReadStream(root.Get(), u"Big", &data), STG_E_DOCFILECORRUPT);
}

// Byte offset of the directory entry named `name` in a small image (directory chain through the
// first FAT sector).
size_t EntryOffset(const std::vector<BYTE>& image, const std::u16string& name) {
    // Reads the directory's first sector and the first FAT sector from header offsets 48 and 76.
    std::uint32_t sector = 0, fatSector = 0;
    std::memcpy(&sector, &image[48], 4);
    std::memcpy(&fatSector, &image[76], 4);
    // At most 16 directory sectors are visited; a sector number of 0xFFFFFFFA or above is a
    // reserved marker, not a real sector, and ends the walk.
    for (int hops = 0; hops < 16 && sector < 0xFFFFFFFA; ++hops) {
        for (size_t at = (sector + 1) * 512; at < (sector + 2) * 512; at += 128) {
            std::u16string stored(name.size(), u'\0');
            std::memcpy(stored.data(), &image[at], name.size() * 2);
            // Both the name and its stored byte length must match, the length counting the NUL:
            // "Contents" has 8 characters and stores 18.
            if (stored == name && image[at + 64] == (name.size() + 1) * 2) return at;
        }
        // Next directory sector from the FAT entry at 4 * sector bytes into the first FAT sector;
        // entries beyond that sector are not reachable here.
        std::memcpy(&sector, &image[(fatSector + 1) * 512 + 4 * sector], 4);
    }
    // Returning 0 after the failure keeps callers indexing inside the image.
    ADD_FAILURE() << "no entry " << Utf16ToUtf8(name);
    return 0;
}

// A storage retyped as a stream or a cleared child link (one byte or word each) loses the
// entries below it: the file is damaged, not a smaller sound file. So is a name with a NUL.
TEST_F(StorageTest, EntriesThatNothingReachesAndNamesWithANulAreDamage) {
    // Offsets of both entries are taken from the sound image before any case patches it.
    const std::vector<BYTE> sound = SmallImage();
    const size_t storage = EntryOffset(sound, u"MAPI_DATA");
    const size_t contents = EntryOffset(sound, u"Contents");
    // Unlike the patch in the previous test, this one writes any number of raw bytes at `offset`.
    auto patched = [&](size_t offset, std::vector<BYTE> bytes) {
        std::vector<BYTE> image = sound;
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        return image;
    };
    const struct {
        const char* label;
        std::vector<BYTE> image;
    } cases[] = {
        {"storage retyped as a stream", patched(storage + 66, {2})},
        {"child link cleared", patched(storage + 76, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"NUL inside a name", patched(contents + 4, {0, 0})},
    };
    for (const auto& c : cases) {
        ComPtr<IStorage> root;
        EXPECT_EQ(StgOpenStorageOnILockBytes(MemoryWith(c.image).Get(), nullptr, kRead, nullptr, 0,
                                             root.Put()),
                  STG_E_DOCFILECORRUPT)
            << c.label;
    }
    // The unpatched image must open, so each failure above comes from its one patch.
    ComPtr<IStorage> root;
    EXPECT_EQ(
        StgOpenStorageOnILockBytes(MemoryWith(sound).Get(), nullptr, kRead, nullptr, 0, root.Put()),
        S_OK);
}

// Two streams pointed at one chain, or a file cut inside the data of its last sector, must read as
// damaged. A cut that removes only padding must still open and read whole.
TEST_F(StorageTest, CrossLinkedAndCutFilesAreDamaged) {
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    {
        ComPtr<IStorage> root;
        StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put());
        // Two 9000-byte streams need regular sectors; A and B, at 200 bytes each, sit in the mini
        // stream.
        for (const char16_t* name : {u"Big", u"Big2"})
            WriteStream(root.Get(), name, Pattern(9000, 3));
        for (const char16_t* name : {u"A", u"B"})
            WriteStream(root.Get(), name, Pattern(200, 4));
    }
    {
        // Grown afterwards, Big ends in the file's last sector: 9600 bytes, so 384 bytes of
        // data and 128 of padding in it. (Its committed last sector moves when written, the
        // sector it grows by comes last, and the bookkeeping takes the places a scratch
        // stream leaves.)
        ComPtr<IStorage> root;
        // Reopened for writing so Big can grow in a file that already holds all four streams.
        StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kOpenWrite, nullptr, 0, root.Put());
        WriteStream(root.Get(), u"Scratch", Pattern(5000, 6));
        ComPtr<IStream> big;
        root->OpenStream(u"Big", nullptr, kOpenWrite, 0, big.Put());
        big->Seek(8999, STREAM_SEEK_SET, nullptr);
        // The last byte is written again with its own value, which moves Big's committed last
        // sector.
        big->Write(&Pattern(9000, 3)[8999], 1, nullptr);
        // 9000 + 600 = 9600 bytes, which is 18 full sectors plus 384 bytes in a 19th.
        big->Write(Pattern(600, 5).data(), 600, nullptr);
        big.Reset();
        root->DestroyElement(u"Scratch");
    }
    std::vector<BYTE> sound;
    ReadAllBytes(bytes.Get(), &sound);
    // The cuts below rely on the file ending on a sector boundary.
    ASSERT_EQ(sound.size() % 512, 0u);
    auto startOf = [&](const std::vector<BYTE>& image, const char16_t* name) {
        std::uint32_t start = 0;
        std::memcpy(&start, &image[EntryOffset(image, name) + 116], 4);
        return start;
    };
    // Copies `with`'s start sector into `name`'s entry so two streams share one chain.
    auto sharing = [&](const char16_t* name, const char16_t* with) {
        std::vector<BYTE> image = sound;
        std::uint32_t start = startOf(image, with);
        std::memcpy(&image[EntryOffset(image, name) + 116], &start, 4);
        return image;
    };
    // Drops `bytesOff` bytes from the end of the file.
    auto cut = [&](size_t bytesOff) {
        return std::vector<BYTE>(sound.begin(), sound.end() - static_cast<long>(bytesOff));
    };
    struct Case {
        const char* label;
        std::vector<BYTE> image;
        HRESULT expected;
    };
    // With 384 bytes of data in the last sector, cutting 128 loses only padding, while 129 loses
    // one data byte.
    const Case cases[] = {
        {"sound", sound, S_OK},
        {"two streams on one chain", sharing(u"Big2", u"Big"), STG_E_DOCFILECORRUPT},
        {"two mini streams on one chain", sharing(u"B", u"A"), STG_E_DOCFILECORRUPT},
        {"cut in the padding of the last sector", cut(128), S_OK},
        {"cut one byte into the data", cut(129), STG_E_DOCFILECORRUPT},
        {"cut inside the last sector's data", cut(400), STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        ComPtr<IStorage> root;
        HRESULT hr = StgOpenStorageOnILockBytes(MemoryWith(c.image).Get(), nullptr, kRead, nullptr,
                                                0, root.Put());
        EXPECT_EQ(hr, c.expected) << c.label;
        if (FAILED(hr)) continue;
        // Big should read as the first 9000-byte pattern followed by the 600-byte one.
        std::vector<BYTE> big, expected = Pattern(9000, 3), tail = Pattern(600, 5);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(ReadStream(root.Get(), u"Big", &big), S_OK) << c.label;
        EXPECT_TRUE(big == expected) << c.label;
    }
}

// Every element of a storage with its bytes, one line each ("!" and the error where
// something fails to open or read).
std::string Dump(IStorage* storage, const std::string& prefix = "") {
    // Recurses into sub-storages, so each line carries the full path from the top, like
    // "/MAPI_DATA/Contents".
    std::string out;
    ComPtr<IEnumSTATSTG> items;
    // A failed enumeration appends "!enum" instead of lines, so the comparison still tells the two
    // sides apart.
    if (FAILED(storage->EnumElements(0, nullptr, 0, items.Put()))) return out + "!enum\n";
    STATSTG stat;
    // Each name is copied and its task memory freed before any call that could end the iteration.
    while (items->Next(1, &stat, nullptr) == S_OK) {
        std::u16string name = stat.pwcsName;
        CoTaskMemFree(stat.pwcsName);
        std::string path = prefix + "/" + Utf16ToUtf8(name);
        if (stat.type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            HRESULT hr = storage->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.Put());
            // A storage that fails to open is one line with its error code in decimal.
            out += FAILED(hr) ? path + " !" + std::to_string(hr) + "\n" : Dump(sub.Get(), path);
            continue;
        }
        std::vector<BYTE> data;
        // Stream bytes go on the line as they are, so any change in the data changes the dump.
        HRESULT hr = ReadStream(storage, name, &data);
        out +=
            path +
            (FAILED(hr) ? " !" + std::to_string(hr) : " " + std::string(data.begin(), data.end())) +
            "\n";
    }
    return out;
}

// A file read whole into memory (ReadFileLockBytes) opens, reads and fails exactly as the
// same file opened on disk: sound, cut short in its last sector, cut inside its header,
// damaged, and every corpus file; it is neither locked nor written.
TEST_F(StorageTest, FilesReadWholeIntoMemoryOpenAsOnDisk) {
    // Each image is written to disk, then opened both by path and through ReadFileLockBytes. The
    // HRESULTs must match, and so must the dumps when both succeed. The memory copy must refuse
    // writes and leave the file unlocked.
    const std::vector<BYTE> sound = SmallImage();
    auto cut = [&](size_t bytesOff) {
        return std::vector<BYTE>(sound.begin(), sound.end() - static_cast<long>(bytesOff));
    };
    // paths[0] is the sound image, which the checks after the loop reuse.
    std::vector<std::pair<std::string, std::vector<BYTE>>> images = {
        {"sound", sound},
        {"last byte cut", cut(1)},
        {"half a sector cut", cut(256)},
        {"cut to 100 bytes", std::vector<BYTE>(sound.begin(), sound.begin() + 100)},
        {"empty", {}}};
    std::vector<std::string> paths;
    for (size_t i = 0; i < images.size(); ++i) {
        paths.push_back(PathOf(("image" + std::to_string(i) + ".cfb").c_str()));
        std::ofstream(paths.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(images[i].second.data()),
                   static_cast<std::streamsize>(images[i].second.size()));
    }
    // Corpus files join the list, except .md files.
    const fs::path corpus = fs::path(CORPUS_DIR);
    if (fs::is_directory(corpus)) {
        for (const auto& entry : fs::recursive_directory_iterator(corpus))
            if (entry.is_regular_file() && entry.path().extension() != ".md")
                paths.push_back(entry.path().string());
    }
    // The five images give at most one success here, so reaching 30 needs the corpus.
    int whole = 0;  // files that opened both ways
    for (const std::string& path : paths) {
        ComPtr<IStorage> onDisk, inMemory;
        ComPtr<ILockBytes> bytes;
        HRESULT diskHr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                                        nullptr, 0, onDisk.Put());
        // ReadFileLockBytes must succeed even on the cut and empty images; only the open after it
        // may fail.
        HRESULT memoryHr = ReadFileLockBytes(path.c_str(), bytes.Put());
        ASSERT_EQ(memoryHr, S_OK) << path;
        memoryHr =
            StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, inMemory.Put());
        // Both ways must fail with the same code, or both succeed.
        EXPECT_EQ(memoryHr, diskHr) << path;
        if (FAILED(diskHr) || FAILED(memoryHr)) continue;
        EXPECT_EQ(Dump(inMemory.Get()), Dump(onDisk.Get())) << path;
        ++whole;
    }
    // At least 30 files must have opened both ways.
    EXPECT_GE(whole, 30);

    // Nothing holds the file: a writer takes it at once; the copy in memory refuses writes.
    ComPtr<ILockBytes> bytes;
    // The memory copy is still alive while the writer below opens the file.
    ASSERT_EQ(ReadFileLockBytes(paths[0].c_str(), bytes.Put()), S_OK);
    ComPtr<IStorage> writer;
    // The exclusive writer gets in while a memory copy exists, so reading the file whole left no
    // lock.
    EXPECT_EQ(StgOpenStorage(paths[0].c_str(), nullptr, kOpenWrite, nullptr, 0, writer.Put()),
              S_OK);
    ULONG written = 1;
    // written is preset to 1 so the check below sees it reset to 0.
    EXPECT_EQ(bytes->WriteAt(0, "x", 1, &written), STG_E_ACCESSDENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(bytes->SetSize(0), STG_E_ACCESSDENIED);
    STATSTG stat{};
    ASSERT_EQ(bytes->Stat(&stat, STATFLAG_NONAME), S_OK);
    // The copy is exactly the size of the sound image that paths[0] was written from.
    EXPECT_EQ(stat.cbSize, sound.size());
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, root.Put()),
              S_OK);
    EXPECT_EQ(WriteStream(root.Get(), u"New", Pattern(10, 1)), STG_E_ACCESSDENIED);

    // What is not a regular file, or not there.
    const std::string fifo = PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO and a directory are refused as access denied, and a missing path as not found; none
    // yields an object.
    for (const auto& [path, expected] : {std::pair{fifo, STG_E_ACCESSDENIED},
                                         {root_.path().string(), STG_E_ACCESSDENIED},
                                         {PathOf("missing.cfb"), STG_E_FILENOTFOUND}}) {
        ComPtr<ILockBytes> none;
        EXPECT_EQ(ReadFileLockBytes(path.c_str(), none.Put()), expected) << path;
        EXPECT_EQ(none.Get(), nullptr);
    }
}

// 3000 damaged copies of the small image are opened and walked; the test passes by finishing
// without crash or hang, whatever the results.
TEST_F(StorageTest, RandomlyDamagedFilesNeverCrashOrHang) {
    const std::vector<BYTE> sound = SmallImage();
    // A deterministic byte sequence supplies four flip positions per round, so failures repeat
    // from run to run.
    auto mutant = Pattern(4 * 3000, 99);
    for (size_t round = 0; round < 3000; ++round) {
        std::vector<BYTE> image = sound;
        for (size_t flips = 0; flips < 4; ++flips) {
            // Spreads the positions over the image; the modulo keeps each one inside it.
            size_t at = (mutant[round * 4 + flips] * 7919u + round * 131u) % image.size();
            // Flips one bit per position, bit round % 8, so rounds 0 to 7 cover each bit in turn.
            image[at] ^= static_cast<BYTE>(1u << (round % 8));
        }
        ComPtr<IStorage> root;
        // The walk runs only after a successful open, to reach damage that appears only while
        // reading.
        if (SUCCEEDED(StgOpenStorageOnILockBytes(MemoryWith(image).Get(), nullptr, kRead, nullptr,
                                                 0, root.Put())))
            WalkAll(root.Get());
    }
}

// Every corpus file must open and walk without error, except the listed damaged ones, which must
// fail with a storage error code.
TEST_F(StorageTest, CorpusFilesOpenOrFailCleanly) {
    const fs::path corpus = fs::path(CORPUS_DIR);
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    // Files known to be damaged, matched by file name alone.
    const std::set<std::string> damaged = {
        "corrupted_dir_tree.doc",    "cyclic_fat.cfs",
        "fat_chain_loop_v3.cfs",     "thumbs_db_bad_chains.db",
        "fuzz_5336473854148608.msg", "fuzz_truncated_4735011465854976.msg"};
    int opened = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        ComPtr<IStorage> root;
        HRESULT hr = StgOpenStorage(entry.path().c_str(), nullptr,
                                    STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put());
        // Damage may show only while the tree is walked, so the walk's result replaces the open's.
        if (SUCCEEDED(hr)) hr = WalkAll(root.Get());
        std::string name = entry.path().filename().string();
        // A damaged file may fail in the header, in the structure or on a read, but not with any
        // other code or succeed.
        if (damaged.count(name)) {
            EXPECT_TRUE(hr == STG_E_DOCFILECORRUPT || hr == STG_E_INVALIDHEADER ||
                        hr == STG_E_READFAULT)
                << name;
        } else {
            EXPECT_EQ(hr, S_OK) << name;
            ++opened;
        }
    }
    // At least 30 good files must have opened.
    EXPECT_GE(opened, 30);
}

}  // namespace
