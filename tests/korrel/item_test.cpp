// The shared item: its row in tblItem, its message and properties, and its package forms
// (the persisted block, the item storage, item files, byte streams).
#include "item.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../storage/faulty_lockbytes.h"
#include "com/apartment.h"
#include "library.h"
#include "library_schema.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "mapi/util.h"
#include "mapi_fixture.h"
#include "message_helpers.h"
#include "module.h"
#include "session.h"
#include "storage/storage.h"
#include "storage_file.h"
#include "stream_of.h"
#include "test_client.h"
#include "trace_log.h"

namespace {

using namespace mapi_test;
using com::COINIT_APARTMENTTHREADED;
using com::CoInitializeEx;
using com::CoUninitialize;
using korrel::Item;
using korrel3::kr_ac_Deleted;
using korrel3::kr_ac_Modified;

// Tag built from the PT_UNICODE type and id 0x1000. SavedMessage puts it on every message as the
// one extra property, and the exclusion and packing tests look for it in the copies.
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG PR_BODY_HTML = PROP_TAG(PT_UNICODE, 0x1013);

// Rewinds first, because Save leaves the stream positioned at its end. It then reads 256-byte
// chunks until a read fails or returns zero bytes, so the result is the whole stream from offset
// 0.
std::string Bytes(IStream* stream) {
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    char buffer[256];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0)
        bytes.append(buffer, read);
    return bytes;
}

using korrel_test::StreamOf;

// A compound file held in an HGLOBAL-backed ILockBytes; TRUE frees the memory with the lock bytes.
// If either call fails, the EXPECT records the failure and the returned pointer may be null.
ComPtr<IStorage> MemoryStorage() {
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> storage;
    EXPECT_EQ(storage::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put()), S_OK);
    EXPECT_EQ(
        storage::StgCreateDocfileOnILockBytes(
            bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Put()),
        S_OK);
    return storage;
}

// Tests for a sub-storage by opening it and releasing it at once. A stream of that name, or a
// sub-storage already open exclusively elsewhere, reports false.
bool HasElement(IStorage* storage, const char16_t* name) {
    ComPtr<IStorage> sub;
    return SUCCEEDED(storage->OpenStorage(name, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                          nullptr, 0, sub.Put()));
}

// Converts a BSTR returned by Property or the getters to UTF-8, so comparisons can use plain
// string literals.
std::string Text(BSTR text) {
    return Utf16ToUtf8(BstrView(text));
}

// Every test runs logged on, with the calendar folder open as the place where test messages are
// saved.
class ItemTest : public korrel_test::LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        calendar_ = OpenCalendar();
    }
    // The folder is released before the base TearDown, so no folder reference outlives the
    // logged-on session that produced it.
    void TearDown() override {
        calendar_.Reset();
        LoggedOnTest::TearDown();
    }
    // Each item is created for this module and bound to the fixture's session, so its database and
    // store calls go through that session.
    ComPtr<Item> NewItem() { return MakeObject<Item>(korrel::Module(), session_.Get()); }
    // A saved message of the calendar with a subject, read, with one more property.
    ComPtr<IMessage> SavedMessage(const char16_t* subject) {
        // SaveMessage returns the new message's entry ID, and Open reopens it so the properties
        // can be changed and saved again.
        Binary id = SaveMessage(calendar_.Get(), subject);
        ComPtr<IMessage> message = Open<IMessage>(id, MAPI_MESSAGE);
        SPropValue extra{};
        extra.ulPropTag = PR_BODY_W;
        extra.Value.lpszW = const_cast<char16_t*>(u"body text");
        // The body is added after the first save and then saved with KEEP_OPEN_READWRITE, so the
        // message stays writable for SetReadFlag.
        EXPECT_EQ(message->SetProps(1, &extra, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        // Flag 0 marks the message read. The packing test checks that the copy clears this flag.
        EXPECT_EQ(message->SetReadFlag(0), S_OK);
        return message;
    }
    // What an item storage holds: the names of its elements, the CustomInfo of its
    // "Contents" and the subject of the message in "MAPI_DATA" (empty without one).
    struct PackedCopy {
        std::set<std::u16string> elements;
        std::u16string info, subject;
    };
    // The message in an item storage's "MAPI_DATA"; null when there is none.
    static ComPtr<IMessage> PackedMessage(IStorage* storage) {
        ComPtr<IStorage> data;
        ComPtr<IMessage> message;
        if (FAILED(storage->OpenStorage(u"MAPI_DATA", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                        nullptr, 0, data.Put())))
            return message;
        EXPECT_EQ(OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, data.Get(),
                                 nullptr, 0, 0, message.Put()),
                  S_OK);
        return message;
    }
    // Collects three facts independently: the top-level element names, the CustomInfo that a fresh
    // item loads from "Contents", and the packed message's subject. Each caller can then compare
    // them as one version.
    PackedCopy ReadPackedCopy(IStorage* storage) {
        PackedCopy copy;
        ComPtr<IEnumSTATSTG> elements;
        EXPECT_EQ(storage->EnumElements(0, nullptr, 0, elements.Put()), S_OK);
        STATSTG stat{};
        // Testing `elements` skips the loop when EnumElements failed. Each name is freed with
        // CoTaskMemFree after it is copied into the set.
        while (elements && elements->Next(1, &stat, nullptr) == S_OK) {
            copy.elements.insert(stat.pwcsName);
            CoTaskMemFree(stat.pwcsName);
        }
        auto contents = NewItem();
        Bstr info;
        EXPECT_EQ(contents->Load(storage), S_OK);
        contents->get_CustomInfo(info.Put());
        copy.info = info.view();
        ComPtr<IMessage> message = PackedMessage(storage);
        SPropValue* value = nullptr;
        // The subject stays empty when there is no "MAPI_DATA" or the packed message lacks
        // PR_SUBJECT_W, which is how a packed deletion shows up.
        if (message && HrGetOneProp(message.Get(), PR_SUBJECT_W, &value) == S_OK) {
            copy.subject = value->Value.lpszW;
            MAPIFreeBuffer(value);
        }
        return copy;
    }
    // The tag is passed as a VT_I4 variant. The cast to LONG keeps tags above 0x7FFFFFFF as their
    // bit pattern.
    static Variant Property(Item* item, ULONG tag) {
        Variant value;
        EXPECT_EQ(item->GetProperty(Variant(static_cast<LONG>(tag)).get(), value.Put()), S_OK);
        return value;
    }

    ComPtr<IMAPIFolder> calendar_;
};

// Only ID, CustomInfo and Action are set, so the block holds nothing else. FolderID is left null
// and written with length zero.
TEST_F(ItemTest, TheContentsBlockIsByteForByteTheDocumentedOne) {
    auto item = NewItem();
    const std::u16string id = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    item->put_ID(Bstr(id).get());
    item->put_CustomInfo(Bstr(u"x").get());
    item->put_Action(kr_ac_Modified);
    ComPtr<IStream> stream = StreamOf("");
    ASSERT_EQ(item->Save(stream.Get(), TRUE), S_OK);

    // The first four bytes, 10 07 00 00, are version 0x710 little-endian. Then 4E 00 00 00 gives
    // 78 bytes for the ID: 38 characters times 2, plus a 2-byte terminator.
    std::string expected("\x10\x07\x00\x00\x4E\x00\x00\x00", 8);
    // Each UTF-16 unit is written as its low byte followed by zero. This matches little-endian
    // UTF-16 only because the GUID text is ASCII.
    for (char16_t c : id)
        expected += std::string{static_cast<char>(c), '\0'};
    expected += std::string("\0\0", 2) + std::string("\0\0\0\0", 4);  // the zero; no FolderID
    // CustomInfo "x" is 4 bytes (one character plus the terminator). The block ends with the four
    // bytes 14 00 00 00.
    expected += std::string("\x04\x00\x00\x00x\x00\x00\x00", 8) + std::string("\x14\0\0\0", 4);
    EXPECT_EQ(Bytes(stream.Get()), expected);

    // Versions up to 0x710 load; a later one is refused.
    const struct {
        unsigned char version;
        HRESULT expected;
    } cases[] = {{0x10, S_OK}, {0x00, S_OK}, {0x11, E_FAIL}};
    for (const auto& c : cases) {
        std::string block = expected;
        block[0] = static_cast<char>(c.version);
        auto loaded = NewItem();
        EXPECT_EQ(loaded->Load(StreamOf(block).Get()), c.expected) << int(c.version);
        if (c.expected != S_OK) continue;
        Bstr loadedId, folder, info;
        korrel3::kr_Action action{};
        loaded->get_ID(loadedId.Put());
        loaded->get_CustomInfo(info.Put());
        loaded->get_Action(&action);
        EXPECT_EQ(loadedId.view(), id);
        // The zero-length FolderID read back leaves folderId null, not empty.
        EXPECT_TRUE(loaded->folderId().is_null());
        EXPECT_EQ(info.utf8(), "x");
        EXPECT_EQ(action, kr_ac_Modified);
    }
    // A string cut short fails with the stream's error.
    EXPECT_TRUE(FAILED(NewItem()->Load(StreamOf(expected.substr(0, 30)).Get())));
}

// The item packs a read message whose body is excluded. The copy must keep the subject, lose the
// body and come out unread, while the source is left unchanged.
TEST_F(ItemTest, TheItemStorageHoldsAnUnreadCopyWithoutTheExcludedProperties) {
    ComPtr<IMessage> source = SavedMessage(u"Shared");
    auto item = NewItem();
    ASSERT_EQ(item->put_Raw(source.Get()), S_OK);
    // One element with lower bound 0. The excluded list holds tags as VT_I4 variants, the same
    // form Property uses.
    SAFEARRAYBOUND bound{1, 0};
    SAFEARRAY* excluded = SafeArrayCreate(VT_VARIANT, 1, &bound);
    LONG index = 0;
    Variant bodyTag(static_cast<LONG>(PR_BODY_W));
    SafeArrayPutElement(excluded, &index, bodyTag.ptr());
    ASSERT_EQ(item->put_ExcludedProperties(&excluded), S_OK);
    SafeArrayDestroy(excluded);

    ComPtr<IStorage> storage = MemoryStorage();
    ASSERT_EQ(item->Save(storage.Get(), TRUE), S_OK);
    ASSERT_TRUE(HasElement(storage.Get(), u"MAPI_DATA"));

    auto received = NewItem();
    // Load reads only "Contents", so the message itself is opened separately through
    // PackedMessage.
    ASSERT_EQ(received->Load(storage.Get()), S_OK);  // "Contents" alone
    ComPtr<IMessage> copy = PackedMessage(storage.Get());
    ASSERT_TRUE(copy);
    SPropValue* value = nullptr;
    ASSERT_EQ(HrGetOneProp(copy.Get(), PR_SUBJECT_W, &value), S_OK);
    EXPECT_EQ(std::u16string(value->Value.lpszW), u"Shared");
    MAPIFreeBuffer(value);
    EXPECT_EQ(HrGetOneProp(copy.Get(), PR_BODY_W, &value), MAPI_E_NOT_FOUND);
    ASSERT_EQ(HrGetOneProp(copy.Get(), PR_MESSAGE_FLAGS, &value), S_OK);
    // The source was marked read by SavedMessage, yet the packed copy's MSGFLAG_READ bit is clear.
    EXPECT_EQ(value->Value.l & MSGFLAG_READ, 0);
    MAPIFreeBuffer(value);
    ASSERT_EQ(HrGetOneProp(source.Get(), PR_BODY_W, &value), S_OK);  // the source keeps it
    MAPIFreeBuffer(value);

    // Without a message the storage loses "MAPI_DATA".
    auto empty = NewItem();
    // An item with no message saved over the same storage removes the "MAPI_DATA" left by the
    // previous save.
    ASSERT_EQ(empty->Save(storage.Get(), TRUE), S_OK);
    EXPECT_FALSE(HasElement(storage.Get(), u"MAPI_DATA"));
}

// The message goes straight into the item's storage: a write that fails at any point leaves
// either no "MAPI_DATA" (the part written is removed again, and with it any "Contents", so a
// new element stays empty) or the whole message, never part.
TEST_F(ItemTest, AWriteThatFailsLeavesTheWholeMessageOrNone) {
    using storage_test::FaultyLockBytes;
    // The test counts the writes of one save on fault-free lock bytes. It then repeats the save
    // once for each of those write numbers on lock bytes set to fail with STG_E_WRITEFAULT at that
    // number.
    ComPtr<IMessage> source = SavedMessage(u"Shared");
    auto item = NewItem();
    ASSERT_EQ(item->put_Raw(source.Get()), S_OK);
    // Each run creates its docfile the same way, so write numbers in the clean run and the faulty
    // runs line up.
    auto storageOn = [](FaultyLockBytes* bytes) {
        ComPtr<IStorage> storage;
        EXPECT_EQ(storage::StgCreateDocfileOnILockBytes(
                      bytes, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Put()),
                  S_OK);
        return storage;
    };
    // How many writes a save takes when nothing fails.
    auto clean = MakeObject<FaultyLockBytes>(std::vector<BYTE>{}, std::uint64_t{0},
                                             FaultyLockBytes::Fault::kNone, S_OK);
    ComPtr<IStorage> cleanStorage = storageOn(clean.Get());
    // `before` is read after the docfile is created, so the range [before+1, after] covers only
    // the writes the save itself makes.
    const std::uint64_t before = clean->writes();
    ASSERT_EQ(item->Save(cleanStorage.Get(), TRUE), S_OK);
    const std::uint64_t after = clean->writes();
    // More than three writes guarantees several distinct fault points, not just one at the start
    // or end.
    ASSERT_GT(after, before + 3);
    int failed = 0;
    for (std::uint64_t at = before + 1; at <= after; ++at) {
        SCOPED_TRACE("write " + std::to_string(at) + " fails");
        auto bytes = MakeObject<FaultyLockBytes>(std::vector<BYTE>{}, at,
                                                 FaultyLockBytes::Fault::kFail, STG_E_WRITEFAULT);
        ComPtr<IStorage> storage = storageOn(bytes.Get());
        // A save that succeeds despite the fault is not checked. Only failed saves must leave all
        // or nothing.
        if (SUCCEEDED(item->Save(storage.Get(), TRUE))) continue;
        ++failed;
        // With no "MAPI_DATA", "Contents" must be gone too. A fresh storage therefore shows no
        // element at all, not a block pointing at a missing message.
        if (!HasElement(storage.Get(), u"MAPI_DATA")) {
            ComPtr<IStream> block;
            EXPECT_EQ(storage->OpenStream(u"Contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                          0, block.Put()),
                      STG_E_FILENOTFOUND);
            continue;
        }
        ComPtr<IMessage> copy = PackedMessage(storage.Get());
        ASSERT_TRUE(copy);
        SPropValue* value = nullptr;
        // If "MAPI_DATA" survived a failed save, it must be complete, down to the body set after
        // the first save.
        ASSERT_EQ(HrGetOneProp(copy.Get(), PR_BODY_W, &value), S_OK);
        EXPECT_EQ(std::u16string(value->Value.lpszW), u"body text");
        MAPIFreeBuffer(value);
    }
    // At least one fault must actually make Save fail; otherwise the loop proved nothing.
    EXPECT_GT(failed, 0);
}

// An item storage written again keeps its earlier copy until the new one is whole: a write
// that fails at any point of the second save leaves "Contents" and "MAPI_DATA" of one version
// (the first, or the second when only cleaning up failed), and nothing beside them. The
// second version is another message, or none (a deletion, whose "Contents" still changes).
TEST_F(ItemTest, AFailedSaveKeepsTheMessagePackedBefore) {
    using storage_test::FaultyLockBytes;
    // Both versions share one ID, so the second save targets the same item storage as the first.
    const Bstr id(u"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}");
    ComPtr<IMessage> first = SavedMessage(u"First version");
    ComPtr<IMessage> second = SavedMessage(u"Second version");
    auto storageOn = [](FaultyLockBytes* bytes) {
        ComPtr<IStorage> storage;
        EXPECT_EQ(storage::StgCreateDocfileOnILockBytes(
                      bytes, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Put()),
                  S_OK);
        return storage;
    };
    // The item as its sender has it; its CustomInfo names the version (the message's subject).
    auto itemOf = [&](IMessage* message, const char16_t* info) {
        auto item = NewItem();
        EXPECT_EQ(item->put_ID(id.get()), S_OK);
        EXPECT_EQ(item->put_CustomInfo(Bstr(info).get()), S_OK);
        if (message != nullptr) {
            EXPECT_EQ(item->put_Raw(message), S_OK);
        }
        return item;
    };
    // The only element sets allowed after any run: both elements, or "Contents" alone after a
    // deletion.
    const std::set<std::u16string> withMessage{u"Contents", u"MAPI_DATA"}, without{u"Contents"};
    const struct {
        const char* what;
        IMessage* message;
        const char16_t* info;
    } cases[] = {{"another message", second.Get(), u"Second version"},
                 {"no message", nullptr, u"Deleted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto older = itemOf(first.Get(), u"First version");
        auto newer = itemOf(c.message, c.info);
        // The writes of the second save when nothing fails.
        auto clean = MakeObject<FaultyLockBytes>(std::vector<BYTE>{}, std::uint64_t{0},
                                                 FaultyLockBytes::Fault::kNone, S_OK);
        ComPtr<IStorage> cleanStorage = storageOn(clean.Get());
        // The first save runs on the clean storage only so `between` marks where the second save's
        // writes start.
        ASSERT_EQ(older->Save(cleanStorage.Get(), TRUE), S_OK);
        const std::uint64_t between = clean->writes();
        ASSERT_EQ(newer->Save(cleanStorage.Get(), TRUE), S_OK);
        const std::uint64_t after = clean->writes();
        ASSERT_GT(after, between);
        int failed = 0;
        for (std::uint64_t at = between + 1; at <= after; ++at) {
            SCOPED_TRACE("write " + std::to_string(at) + " fails");
            auto bytes = MakeObject<FaultyLockBytes>(
                std::vector<BYTE>{}, at, FaultyLockBytes::Fault::kFail, STG_E_WRITEFAULT);
            ComPtr<IStorage> storage = storageOn(bytes.Get());
            // `at` lies past every write the first save made in the clean run, so the first save
            // here must succeed and the fault lands in the second.
            ASSERT_EQ(older->Save(storage.Get(), TRUE), S_OK);
            if (FAILED(newer->Save(storage.Get(), TRUE))) ++failed;
            const PackedCopy copy = ReadPackedCopy(storage.Get());
            // Whichever "Contents" survived, the subject and element set must match that same
            // version, never a mix.
            if (copy.info == u"First version") {
                EXPECT_EQ(copy.subject, u"First version");
                EXPECT_EQ(copy.elements, withMessage);
            } else {
                EXPECT_EQ(copy.info, c.info);
                // In the deletion case there is no "MAPI_DATA", so the subject is empty and only
                // "Contents" remains.
                EXPECT_EQ(copy.subject, c.message ? c.info : u"");
                EXPECT_EQ(copy.elements, c.message ? withMessage : without);
            }
        }
        EXPECT_GT(failed, 0);
    }
}

// Sending an item again replaces its copy in the package only once the new copy is whole. The
// new message here is a message file whose attachment data is read only when the message is
// copied, and whose file lost that data meanwhile: the send fails, and the package keeps the
// copy sent before.
TEST_F(ItemTest, ASendThatFailsKeepsTheCopySentBefore) {
    // The first send must succeed and create the recipient's package. The second send then targets
    // the same item element.
    const Bstr id(u"{9A1C7E52-6D3B-48F9-B2E4-0C9D7F1A8356}");
    const Bstr recipients(u"bob@example.com");
    auto sent = NewItem();
    ASSERT_EQ(sent->put_ID(id.get()), S_OK);
    ASSERT_EQ(sent->put_CustomInfo(Bstr(u"First version").get()), S_OK);
    ASSERT_EQ(sent->put_Raw(SavedMessage(u"First version").Get()), S_OK);
    ASSERT_EQ(sent->Send(recipients.get()), S_OK);

    // The second message is a message file in memory with one by-value attachment of 180,000 bytes
    // of 0x5A.
    ComPtr<IStorage> file = MemoryStorage();
    {
        ComPtr<IMessage> written;
        ASSERT_EQ(OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, file.Get(),
                                 nullptr, 0, 0, written.Put()),
                  S_OK);
        SetText(written.Get(), PR_SUBJECT_W, u"Second version");
        ULONG number = 0;
        ComPtr<IAttach> attach;
        ASSERT_EQ(written->CreateAttach(nullptr, 0, &number, attach.Put()), S_OK);
        std::vector<BYTE> scan(180'000, 0x5A);
        SPropValue props[3] = {};
        props[0].ulPropTag = PR_ATTACH_METHOD;
        props[0].Value.l = ATTACH_BY_VALUE;
        props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
        props[1].Value.lpszW = const_cast<char16_t*>(u"scan.pdf");
        props[2].ulPropTag = PR_ATTACH_DATA_BIN;
        props[2].Value.bin = {static_cast<ULONG>(scan.size()), scan.data()};
        ASSERT_EQ(attach->SetProps(3, props, nullptr), S_OK);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
        // The inner scope releases `written` and `attach`, so the file can be reopened below.
        ASSERT_EQ(written->SaveChanges(0), S_OK);
    }
    // Reopened from the file, the message reads its attachment from the storage, which is then
    // damaged before the send.
    ComPtr<IMessage> message;
    ASSERT_EQ(OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, file.Get(),
                             nullptr, 0, 0, message.Put()),
              S_OK);
    ComPtr<IStorage> part;
    // The attachment's sub-storage in the message-file layout. Destroying the stream of
    // PR_ATTACH_DATA_BIN (tag 0x37010102) removes the attachment bytes while the message still
    // lists the attachment.
    ASSERT_EQ(file->OpenStorage(u"__attach_version1.0_#00000000", nullptr,
                                STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, part.Put()),
              S_OK);
    ASSERT_EQ(part->DestroyElement(u"__substg1.0_37010102"), S_OK);
    auto again = NewItem();
    ASSERT_EQ(again->put_ID(id.get()), S_OK);
    ASSERT_EQ(again->put_CustomInfo(Bstr(u"Second version").get()), S_OK);
    ASSERT_EQ(again->put_Raw(message.Get()), S_OK);
    // Copying the message for the send reaches the missing attachment data, so the send fails.
    EXPECT_TRUE(FAILED(again->Send(recipients.get())));

    ComPtr<korrel3::IStorageFiles> files;
    Variant package;
    Bstr path;
    ASSERT_EQ(session_->get_StorageFiles(files.Put()), S_OK);
    // The session keeps one storage file per recipient string. Its path leads to the package
    // written by the first send.
    ASSERT_EQ(files->get_Item(Variant(recipients.view()).get(), package.Put()), S_OK);
    ASSERT_EQ(QueryTo<korrel3::IStorageFile>(package.get().punkVal)->get_Path(path.Put()), S_OK);
    constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
    ComPtr<IStorage> root, version, items, element;
    ASSERT_EQ(storage::StgOpenStorage(path.utf8().c_str(), nullptr, kRead, nullptr, 0, root.Put()),
              S_OK);
    // Inside the package the item lives at "1.0"/"Items"/<element name derived from the ID>.
    ASSERT_EQ(root->OpenStorage(u"1.0", nullptr, kRead, nullptr, 0, version.Put()), S_OK);
    ASSERT_EQ(version->OpenStorage(u"Items", nullptr, kRead, nullptr, 0, items.Put()), S_OK);
    ASSERT_EQ(items->OpenStorage(korrel::PackageElementName(id.utf8()).c_str(), nullptr, kRead,
                                 nullptr, 0, element.Put()),
              S_OK);
    // The element still holds the first send's "Contents" and "MAPI_DATA", with nothing else
    // beside them.
    const PackedCopy copy = ReadPackedCopy(element.Get());
    EXPECT_EQ(copy.info, u"First version");
    EXPECT_EQ(copy.subject, u"First version");
    EXPECT_EQ(copy.elements, (std::set<std::u16string>{u"Contents", u"MAPI_DATA"}));
}

// An item takes its identifiers from the message when it has them; a message not saved yet
// (a received item's new local copy) has none, and that is no failure to trace. A client
// asking for a property the message lacks still gets the trace line.
TEST_F(ItemTest, AMessageWithoutIdentifiersIsTakenWithoutATrace) {
    // Measures the process trace log in bytes. A missing file counts as 0, so a log created by a
    // later call still shows as growth.
    auto traceSize = [] {
        std::error_code error;
        const auto size = std::filesystem::file_size(korrel::TraceLog::Process().path(), error);
        return error ? std::uintmax_t{0} : size;
    };
    ComPtr<IMessage> fresh;
    // The message is created but never saved, so it has no entry ID for the item to take.
    ASSERT_EQ(calendar_->CreateMessage(nullptr, 0, fresh.Put()), S_OK);
    auto item = NewItem();
    const std::uintmax_t before = traceSize();
    ASSERT_EQ(item->put_Raw(fresh.Get()), S_OK);
    EXPECT_EQ(traceSize(), before);
    Variant missing;
    // Asking for PR_ENTRYID, which the message lacks, returns MAPI_E_NOT_FOUND and writes a trace
    // line.
    EXPECT_EQ(item->GetProperty(Variant(static_cast<LONG>(PR_ENTRYID)).get(), missing.Put()),
              MAPI_E_NOT_FOUND);
    EXPECT_GT(traceSize(), before);
}

TEST_F(ItemTest, AByteStreamCarriesTheMessageOnly) {
    ComPtr<IMessage> source = SavedMessage(u"Streamed");
    auto item = NewItem();
    ASSERT_EQ(item->put_Raw(source.Get()), S_OK);
    Variant image;
    ASSERT_EQ(item->get_Stream(image.Put()), S_OK);
    // get_Stream yields a one-dimensional byte SAFEARRAY holding only the message.
    ASSERT_EQ(image.type(), VT_ARRAY | VT_UI1);

    // These fields are set before put_Stream and checked after it, showing the stream carries no
    // item fields to overwrite them.
    auto fresh = NewItem();
    fresh->put_ID(Bstr(u"{KEEP}").get());
    fresh->setFolderId(Bstr(u"{FOLDER}"));
    fresh->put_CustomInfo(Bstr(u"info").get());
    fresh->put_Action(kr_ac_Modified);
    ASSERT_EQ(fresh->put_Stream(image.get()), S_OK);
    EXPECT_EQ(Utf16ToUtf8(BstrView(Property(fresh.Get(), PR_SUBJECT_W).get().bstrVal)), "Streamed");
    EXPECT_EQ(Utf16ToUtf8(BstrView(Property(fresh.Get(), PR_BODY_W).get().bstrVal)), "body text");
    Bstr id, info;
    korrel3::kr_Action action{};
    fresh->get_ID(id.Put());
    fresh->get_CustomInfo(info.Put());
    fresh->get_Action(&action);
    EXPECT_EQ(id.utf8(), "{KEEP}");
    EXPECT_EQ(fresh->folderId().utf8(), "{FOLDER}");
    EXPECT_EQ(info.utf8(), "info");
    EXPECT_EQ(action, kr_ac_Modified);

    // A zero-element byte array, lower bound 0. Loading it leaves the item with no message, and
    // get_Stream then returns VT_ERROR.
    SAFEARRAYBOUND none{0, 0};
    Variant empty;
    empty.ptr()->vt = VT_ARRAY | VT_UI1;
    empty.ptr()->parray = SafeArrayCreate(VT_UI1, 1, &none);
    ASSERT_EQ(fresh->put_Stream(empty.get()), S_OK);
    Variant nothing;
    ASSERT_EQ(fresh->get_Stream(nothing.Put()), S_OK);
    EXPECT_EQ(nothing.type(), VT_ERROR);  // no message left
}

TEST_F(ItemTest, TheRowFollowsAppendUpdateAfterARenameReadAndDelete) {
    auto item = NewItem();
    // DBAppend stores this EntryID and StoreID and assigns the item an ID, checked as 38
    // characters starting with a brace.
    item->put_EntryID(Bstr(u"00AA").get());
    item->setStoreId(Bstr(u"00BB"));
    ASSERT_EQ(item->DBAppend(), S_OK);
    Bstr first;
    item->get_ID(first.Put());
    EXPECT_EQ(first.length(), 38u);
    EXPECT_EQ(first.view()[0], u'{');

    // Two renames before an update: the row is still found under the ID it was stored as.
    ASSERT_EQ(item->put_ID(Bstr(u"{BETWEEN}").get()), S_OK);
    ASSERT_EQ(item->put_ID(Bstr(u"{RENAMED}").get()), S_OK);
    ASSERT_EQ(item->DBUpdate(), S_OK);  // finds the row by the old ID
    item->put_EntryID(Bstr(u"00CC").get());
    // After the first update the stored ID is "{RENAMED}", so this update locates the row by that
    // ID.
    ASSERT_EQ(item->DBUpdate(), S_OK);  // and now by the new one

    auto byId = NewItem();
    byId->put_ID(Bstr(u"{RENAMED}").get());
    ASSERT_EQ(byId->DBReadByID(), S_OK);
    Bstr entry;
    byId->get_EntryID(entry.Put());
    EXPECT_EQ(entry.utf8(), "00CC");
    // After the append and the two updates, the row reads back with version 3.0.
    EXPECT_EQ(byId->version(), 3.0);
    auto old = NewItem();
    old->put_ID(first.get());
    // A row that no longer exists under the appended ID yields a success code other than S_OK and
    // leaves the item's EntryID empty.
    HRESULT missing = old->DBReadByID();
    EXPECT_TRUE(SUCCEEDED(missing) && missing != S_OK);
    old->get_EntryID(entry.Put());
    EXPECT_EQ(entry.length(), 0u);  // untouched

    // An update that finds no row records nothing and says so.
    auto stranger = NewItem();
    stranger->put_ID(Bstr(u"{NEVER-STORED}").get());
    // An update with no matching row returns E_FAIL.
    EXPECT_EQ(stranger->DBUpdate(), E_FAIL);

    auto byEntry = NewItem();
    byEntry->put_EntryID(Bstr(u"00CC").get());
    // DBRead looks the row up by EntryID and fills in the ID.
    ASSERT_EQ(byEntry->DBRead(), S_OK);
    Bstr id;
    byEntry->get_ID(id.Put());
    EXPECT_EQ(id.utf8(), "{RENAMED}");

    // A row written by ImportItem has no Version: found, with the default version.
    {
        // Inserts a row without a Version column, as an import does. Reading it gives
        // kDefaultItemVersion, not a failure.
        korrel::LibraryStatement import(session_->database(), "Test::Import");
        ASSERT_EQ(import.Prepare("INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) "
                                 "VALUES (?,?,?,Now())"),
                  S_OK);
        import.command().SetString(1, "{IMPORTED}", korrel::kItemIdSize);
        import.command().SetString(2, "00DD", korrel::kEntryIdSize);
        import.command().SetString(3, "00BB", korrel::kStoreIdSize);
        ASSERT_EQ(import.Execute(), S_OK);
    }
    auto imported = NewItem();
    imported->put_ID(Bstr(u"{IMPORTED}").get());
    EXPECT_EQ(imported->DBReadByID(), S_OK);
    EXPECT_EQ(imported->version(), korrel::kDefaultItemVersion);

    // Deleting removes the row that byId found earlier, so its read no longer returns S_OK.
    ASSERT_EQ(item->DBDelete(), S_OK);
    EXPECT_NE(byId->DBReadByID(), S_OK);
}

TEST_F(ItemTest, PropertiesComeFromTheMessageByTheirType) {
    ComPtr<IMessage> source = SavedMessage(u"Typed");
    auto item = NewItem();
    ASSERT_EQ(item->put_Raw(source.Get()), S_OK);
    Bstr entry, store;
    item->get_EntryID(entry.Put());
    item->get_StoreID(store.Put());
    Binary entryId = BinaryProp(source.Get(), PR_ENTRYID);
    // put_Raw records the message's binary entry ID as hex text.
    EXPECT_EQ(entry.utf8(), HexFromBin(entryId.data(), entryId.size()));
    EXPECT_EQ(Text(Property(item.Get(), PR_ENTRYID).get().bstrVal), entry.utf8());
    EXPECT_FALSE(store.utf8().empty());
    // OLE dates count days from the end of 1899, so a value above 40000 rules out zero or an unset
    // time.
    EXPECT_GT(item->lastModified(), 40000.0);  // an OLE date of this century
    // A PT_LONG property comes back as VT_EMPTY, while a time property comes back as VT_DATE.
    EXPECT_EQ(Property(item.Get(), PR_MESSAGE_FLAGS).type(), VT_EMPTY);  // a PT_LONG
    EXPECT_EQ(Property(item.Get(), PR_LAST_MODIFICATION_TIME).type(), VT_DATE);
    Variant missing;
    EXPECT_EQ(item->GetProperty(Variant(static_cast<LONG>(PR_BODY_HTML)).get(), missing.Put()),
              MAPI_E_NOT_FOUND);
    // A non-numeric variant is not taken as a tag and gives E_INVALIDARG, unlike a valid tag that
    // is missing (MAPI_E_NOT_FOUND).
    EXPECT_EQ(item->GetProperty(Variant("not a tag").get(), missing.Put()), E_INVALIDARG);

    // Reopened from the store by its identifiers.
    auto reopened = NewItem();
    // With only EntryID and StoreID, GetProperty opens the message from the store to answer.
    reopened->put_EntryID(entry.get());
    reopened->setStoreId(store);
    EXPECT_EQ(Text(Property(reopened.Get(), PR_SUBJECT_W).get().bstrVal), "Typed");
    // The store's message is opened read-only.
    EXPECT_EQ(reopened->DeleteProperty(Variant(static_cast<LONG>(PR_SUBJECT_W)).get()),
              E_ACCESSDENIED);

    // Without message or identifiers.
    auto bare = NewItem();
    // With neither a message nor identifiers there is nothing to open. GetProperty gives
    // E_INVALIDARG, while DeleteProperty succeeds with nothing to do.
    EXPECT_EQ(bare->GetProperty(Variant(static_cast<LONG>(PR_SUBJECT_W)).get(), missing.Put()),
              E_INVALIDARG);
    EXPECT_EQ(bare->DeleteProperty(Variant(static_cast<LONG>(PR_SUBJECT_W)).get()), S_OK);
    bare->put_Action(kr_ac_Deleted);
    bare->put_EntryID(entry.get());
    bare->setStoreId(store);
    ComPtr<IUnknown> raw;
    // An item whose action is kr_ac_Deleted does not open its message even when it has
    // identifiers.
    EXPECT_EQ(bare->get_Raw(raw.Put()), MAPI_E_NOT_FOUND);  // a deletion opens nothing
    EXPECT_FALSE(raw);
}

TEST_F(ItemTest, FileAsNamesTheContactsNamedProperty) {
    ComPtr<IMessage> contact = SavedMessage(u"Contact");
    // The named property that "FileAs" maps to, identified by this property set and id 0x8005.
    GUID set = MakeGuid("00062004-0000-0000-C000-000000000046");
    MAPINAMEID name{&set, MNID_ID, {0x8005}};
    MAPINAMEID* names[] = {&name};
    SPropTagArray* tags = nullptr;
    ASSERT_EQ(contact->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    SPropValue fileAs{};
    // GetIDsFromNames returns tags typed PT_UNSPECIFIED, so the type is set to PT_UNICODE before
    // SetProps.
    fileAs.ulPropTag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE);
    fileAs.Value.lpszW = const_cast<char16_t*>(u"Doe, Ann");
    ASSERT_EQ(contact->SetProps(1, &fileAs, nullptr), S_OK);
    MAPIFreeBuffer(tags);

    auto item = NewItem();
    ASSERT_EQ(item->put_Raw(contact.Get()), S_OK);
    // Deleting "FileAs" removes that named property from the message itself, as the HrGetOneProp
    // check shows.
    ASSERT_EQ(item->DeleteProperty(Variant("FileAs").get()), S_OK);
    SPropValue* value = nullptr;
    EXPECT_EQ(HrGetOneProp(contact.Get(), fileAs.ulPropTag, &value), MAPI_E_NOT_FOUND);
    // Property names are matched case-sensitively.
    EXPECT_EQ(item->DeleteProperty(Variant("fileas").get()), E_INVALIDARG);  // exact name only
}

TEST_F(ItemTest, SmallMembersBehaveAsDocumented) {
    auto item = NewItem();
    VARIANT_BOOL unread = VARIANT_FALSE;
    // A new item reads as unread. Only VARIANT_TRUE (-1) sets it, so 1 turns it off.
    item->get_UnRead(&unread);
    EXPECT_EQ(unread, VARIANT_TRUE);
    item->put_UnRead(1);  // only VARIANT_TRUE is true
    item->get_UnRead(&unread);
    EXPECT_EQ(unread, VARIANT_FALSE);

    ComPtr<IMessage> message = SavedMessage(u"Unshared");
    ASSERT_EQ(item->put_Raw(message.Get()), S_OK);
    ComPtr<korrel3::IFolder> folder;
    // A message opened directly has no folder object here, reported as DISP_E_MEMBERNOTFOUND.
    EXPECT_EQ(item->get_Folder(folder.Put()), DISP_E_MEMBERNOTFOUND);

    SAFEARRAY* excluded = nullptr;
    ASSERT_EQ(item->get_ExcludedProperties(&excluded), S_OK);
    LONG upper = 0;
    // An empty array with lower bound 0 has upper bound -1.
    SafeArrayGetUBound(excluded, 1, &upper);
    EXPECT_EQ(upper, -1);  // empty
    SafeArrayDestroy(excluded);

    // The item reports rich error info for IItem, so clients can read error descriptions after a
    // failed call.
    auto errors = QueryTo<ISupportErrorInfo>(static_cast<korrel3::IItem*>(item.Get()));
    ASSERT_TRUE(errors);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(korrel3::IItem::kIid), S_OK);
}

}  // namespace

namespace {

// The session's side of what items and folders need.
using SessionTest = ItemTest;

// HashDatabase returns the same object for the same folder ID and different ones for different
// IDs. Each file is created at root/krdata/korrel/<folder>.dat on first use.
TEST_F(SessionTest, KeepsOneHashDatabasePerFolderBesideTheDatabase) {
    korrel::HashDb& first = session_->HashDatabase("{FOLDER-A}");
    korrel::HashDb& again = session_->HashDatabase("{FOLDER-A}");
    korrel::HashDb& other = session_->HashDatabase("{FOLDER-B}");
    EXPECT_EQ(&first, &again);
    EXPECT_NE(&first, &other);
    EXPECT_EQ(first.path(), (root_.path() / "krdata" / "korrel" / "{FOLDER-A}.dat").string());
    EXPECT_TRUE(std::filesystem::exists(first.path()));
}

// The storage is written with a folder ID the session does not know. Load, given a database
// session and 1u << 20, refuses it with DISP_E_MEMBERNOTFOUND.
TEST_F(SessionTest, AnItemOfAFolderThatIsNotSharedHereDoesNotLoad) {
    auto sent = NewItem();
    sent->put_ID(Bstr(u"{ITEM}").get());
    sent->setFolderId(Bstr(u"{UNKNOWN FOLDER}"));
    ComPtr<IStorage> storage = MemoryStorage();
    ASSERT_EQ(sent->Save(storage.Get(), TRUE), S_OK);

    std::unique_ptr<db::oledb::Session> database;
    ASSERT_EQ(session_->database().OpenSession(&database), S_OK);
    auto received = NewItem();
    EXPECT_EQ(received->Load(storage.Get(), database.get(), 1u << 20), DISP_E_MEMBERNOTFOUND);
}

}  // namespace
