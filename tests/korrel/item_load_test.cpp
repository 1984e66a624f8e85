// Received items are other people's bytes: declared lengths, message sizes, damaged or
// missing elements and the lookup of the item's ID must never cost more than the package
// holds, nor turn into a deletion of the local copy.
#include <gtest/gtest.h>

#include "folder.h"
#include "item.h"
#include "logged_on_fixture.h"
#include "mapi/entryid.h"
#include "mapi/named_props.h"
#include "mapi/util.h"
#include "message_helpers.h"
#include "property_block.h"
#include "storage/storage.h"
#include "stream_of.h"

namespace {

using namespace mapi_test;
using korrel::Item;

constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kReadOnly = STGM_READ | STGM_SHARE_EXCLUSIVE;

std::string Le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

// A block's string: count, UTF-16LE text, its zero.
std::string BlockString(const std::u16string& text) {
    std::string bytes = Le32(static_cast<std::uint32_t>(2 * text.size() + 2));
    for (char16_t c : text)
        bytes += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes + std::string(2, '\0');
}

using korrel_test::StreamOf;

// A stream that cannot tell its size and hands out a block header declaring 4 GiB, then
// 200 KiB of text; it remembers the largest read it was asked for.
class EndlessStream final : public ComObject<EndlessStream, IStream> {
  public:
    HRESULT Read(void* data, ULONG size, ULONG* read) override {
        largest = std::max(largest, size);
        const std::string header = Le32(0x710) + Le32(0xFFFFFFFF);
        ULONG given = 0;
        auto* out = static_cast<char*>(data);
        while (given < size && position_ < header.size() + kBody)
            out[given++] = position_ < header.size() ? header[position_++] : (++position_, 'a');
        if (read) *read = given;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* position) override {
        if (origin != STREAM_SEEK_CUR) return E_NOTIMPL;
        position_ = static_cast<size_t>(static_cast<std::int64_t>(position_) + move);
        if (position) *position = position_;
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    ULONG largest = 0;

  private:
    static constexpr size_t kBody = 200 * 1024;
    size_t position_ = 0;
};

// A compound file in memory: the lock-bytes (its size is the "package" size) and the root.
struct MemoryFile {
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> root;
    MemoryFile() {
        EXPECT_EQ(storage::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put()), S_OK);
        EXPECT_EQ(storage::StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, root.Put()), S_OK);
    }
    std::uint64_t size() {
        root->Commit(STGC_DEFAULT);
        std::vector<BYTE> image;
        EXPECT_EQ(storage::ReadAllBytes(bytes.Get(), &image), S_OK);
        return image.size();
    }
};

class ItemLoadTest : public korrel_test::LoggedOnTest {
  protected:
    void SetUp() override {
        LoggedOnTest::SetUp();
        ComPtr<IMsgStore> store = OpenFirstStore();
        const Binary calendar = BinaryProp(store.Get(), PR_IPM_APPOINTMENT_ENTRYID);
        calendar_ = Open<IMAPIFolder>(calendar, MAPI_FOLDER);
        ComPtr<korrel3::IFolders> folders;
        ASSERT_EQ(session_->get_Folders(folders.Put()), S_OK);
        ComPtr<korrel3::IFolder> folder;
        ASSERT_EQ(folders->Add(Bstr(Hex(calendar)).get(),
                               Bstr(Hex(BinaryProp(store.Get(), PR_STORE_ENTRYID))).get(),
                               Variant("{CALENDAR}").get(), Variant::Missing().get(), folder.Put()),
                  S_OK);
        ASSERT_EQ(session_->database().OpenSession(&database_), S_OK);
    }
    void TearDown() override {
        database_.reset();
        calendar_.Reset();
        LoggedOnTest::TearDown();
    }
    ComPtr<Item> NewItem() { return MakeObject<Item>(korrel::Module(), session_.Get()); }
    // An item of the calendar with a saved message, as a sender packs it.
    ComPtr<Item> SentItem(const char16_t* subject) {
        ComPtr<IMessage> message =
            Open<IMessage>(SaveMessage(calendar_.Get(), subject), MAPI_MESSAGE);
        auto item = NewItem();
        item->put_ID(Bstr(u"{ITEM}").get());
        item->setFolderId(Bstr(u"{CALENDAR}"));
        EXPECT_EQ(item->put_Raw(message.Get()), S_OK);
        return item;
    }
    static bool HasMessage(Item* item) {
        Variant image;
        EXPECT_EQ(item->get_Stream(image.Put()), S_OK);
        return image.type() != VT_ERROR;
    }

    ComPtr<IMAPIFolder> calendar_;
    std::unique_ptr<db::oledb::Session> database_;
};

TEST_F(ItemLoadTest, DeclaredLengthsBeyondTheStreamAreRefusedBeforeAnythingIsAllocated) {
    const std::string version = Le32(0x710);
    const struct {
        const char* what;
        std::string block;
        std::uint64_t positionAfter;  // back over the count that could not be honoured
        bool badFolder;               // a folder's block ("CustomInfo", "ID") fails too
    } cases[] = {
        {"ID of 4 GiB in 8 bytes", version + Le32(0xFFFFFFFF), 4, true},
        {"FolderID of 2 GiB", version + BlockString(u"{ID}") + Le32(0x7FFFFFFF) + "abc", 18, true},
        {"CustomInfo one byte too long", version + Le32(0) + Le32(0) + Le32(5) + "abcd", 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IStream> stream = StreamOf(c.block);
        EXPECT_EQ(NewItem()->Load(stream.Get()), STG_E_READFAULT);
        std::uint64_t position = 0;
        stream->Seek(0, STREAM_SEEK_CUR, &position);
        EXPECT_EQ(position, c.positionAfter);
        auto folder = MakeObject<korrel::Folder>(korrel::Module());
        EXPECT_EQ(folder->Load(StreamOf(c.block).Get()), c.badFolder ? STG_E_READFAULT : S_OK);
    }
    // A stream that cannot tell what it holds is read in pieces: memory grows only with
    // what is really there.
    auto endless = MakeObject<EndlessStream>();
    EXPECT_EQ(NewItem()->Load(endless.Get()), STG_E_READFAULT);
    EXPECT_LE(endless->largest, korrel::PropertyBlockReader::kReadPiece);
}

// Blocks read ahead of their fields: a load still leaves the stream right after its own
// block, so that the next one (here a folder's, then a tail) reads from there.
TEST_F(ItemLoadTest, ALoadLeavesTheStreamRightAfterItsBlock) {
    const std::u16string id = u"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
    const std::string item = Le32(0x710) + BlockString(id) + BlockString(u"{CALENDAR}") +
                             Le32(0) + Le32(korrel3::kr_ac_Modified);
    const std::string folder =
        Le32(0x70F) + BlockString(u"weekly planning") + BlockString(u"{CALENDAR}");
    ComPtr<IStream> stream = StreamOf(item + folder + "tail");
    std::uint64_t position = 0;

    auto loaded = NewItem();
    ASSERT_EQ(loaded->Load(stream.Get()), S_OK);
    stream->Seek(0, STREAM_SEEK_CUR, &position);
    EXPECT_EQ(position, item.size());
    Bstr text;
    ASSERT_EQ(loaded->get_ID(text.Put()), S_OK);
    EXPECT_EQ(text.view(), id);

    auto loadedFolder = MakeObject<korrel::Folder>(korrel::Module());
    ASSERT_EQ(loadedFolder->Load(stream.Get()), S_OK);
    stream->Seek(0, STREAM_SEEK_CUR, &position);
    EXPECT_EQ(position, item.size() + folder.size());
    ASSERT_EQ(loadedFolder->get_ID(text.Put()), S_OK);
    EXPECT_EQ(text.view(), u"{CALENDAR}");
}

TEST_F(ItemLoadTest, TheReceivedMessageMayNotDeclareMoreThanThePackageHolds) {
    MemoryFile file;
    ASSERT_EQ(SentItem(u"Sized")->Save(file.root.Get(), TRUE), S_OK);
    const std::uint64_t size = file.size();

    auto bounded = NewItem();
    EXPECT_EQ(bounded->Load(file.root.Get(), database_.get(), 300), STG_E_DOCFILECORRUPT);
    EXPECT_FALSE(HasMessage(bounded.Get()));
    auto received = NewItem();
    ASSERT_EQ(received->Load(file.root.Get(), database_.get(), size), S_OK);
    EXPECT_TRUE(HasMessage(received.Get()));
}

// A message with as many embedded levels as the store and the message reader take (each a
// forwarded message inside the one before) is received like any other.
TEST_F(ItemLoadTest, MessagesNestedAsDeepAsTheReaderTakesAreReceived) {
    ComPtr<IMessage> message;
    ASSERT_EQ(calendar_->CreateMessage(nullptr, 0, message.Put()), S_OK);
    NestMessages(message.Get(), mapi::kMostEmbeddedMessages);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto sent = NewItem();
    sent->put_ID(Bstr(u"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}").get());
    sent->setFolderId(Bstr(u"{CALENDAR}"));
    ASSERT_EQ(sent->put_Raw(message.Get()), S_OK);
    MemoryFile file;
    ASSERT_EQ(sent->Save(file.root.Get(), TRUE), S_OK);

    auto received = NewItem();
    ASSERT_EQ(received->Load(file.root.Get(), database_.get(), file.size()), S_OK);
    EXPECT_TRUE(HasMessage(received.Get()));
}

// Only a missing "MAPI_DATA" is a deletion; a package opened for reading loads its message.
// A new copy that a sender's save left beside the item's elements (its cleanup failed) is
// never read as the message.
TEST_F(ItemLoadTest, OnlyAMissingMessageMeansADeletion) {
    MemoryFile missing, asStream, readOnly, leftBeside, leftAlone;
    auto deletion = SentItem(u"Gone");
    ASSERT_EQ(deletion->put_Action(korrel3::kr_ac_Deleted), S_OK);
    ASSERT_EQ(deletion->Save(asStream.root.Get(), TRUE), S_OK);
    ComPtr<IStream> data;
    ASSERT_EQ(asStream.root->DestroyElement(u"MAPI_DATA"), S_OK);
    ASSERT_EQ(asStream.root->CreateStream(u"MAPI_DATA", kCreate, 0, 0, data.Put()), S_OK);
    data.Reset();
    ASSERT_EQ(SentItem(u"Read only")->Save(readOnly.root.Get(), TRUE), S_OK);
    readOnly.size();  // committed
    ComPtr<IStorage> reading;
    readOnly.root.Reset();
    ASSERT_EQ(storage::StgOpenStorageOnILockBytes(readOnly.bytes.Get(), nullptr, kReadOnly, nullptr,
                                                  0, reading.Put()),
              S_OK);

    // The missing one must name the registered folder to load at all.
    auto blank = NewItem();
    blank->put_ID(Bstr(u"{BLANK}").get());
    blank->setFolderId(Bstr(u"{CALENDAR}"));
    ASSERT_EQ(blank->Save(missing.root.Get(), TRUE), S_OK);
    ASSERT_EQ(blank->Save(leftAlone.root.Get(), TRUE), S_OK);
    ASSERT_EQ(SentItem(u"Kept")->Save(leftBeside.root.Get(), TRUE), S_OK);
    for (IStorage* root : {leftBeside.root.Get(), leftAlone.root.Get()}) {
        ComPtr<IStorage> newCopy;
        ASSERT_EQ(root->CreateStorage(u"MAPI_DATA.new", kCreate, 0, 0, newCopy.Put()), S_OK);
        ASSERT_EQ(SentItem(u"Half written")->Save(newCopy.Get(), TRUE), S_OK);
    }

    const struct {
        const char* what;
        IStorage* storage;
        HRESULT expected;
        bool message;
    } cases[] = {
        {"no MAPI_DATA", missing.root.Get(), S_OK, false},
        {"MAPI_DATA is a stream", asStream.root.Get(), STG_E_DOCFILECORRUPT, false},
        {"package opened for reading", reading.Get(), S_OK, true},
        {"MAPI_DATA with a new copy left beside", leftBeside.root.Get(), S_OK, true},
        {"no MAPI_DATA, a new copy left beside", leftAlone.root.Get(), S_OK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = NewItem();
        EXPECT_EQ(item->Load(c.storage, database_.get(), 1u << 20), c.expected);
        EXPECT_EQ(HasMessage(item.Get()), c.message);
    }
}

TEST_F(ItemLoadTest, ADatabaseFailureInTheLookupIsAFailureNotANewItem) {
    MemoryFile file;
    ASSERT_EQ(SentItem(u"Known?")->Save(file.root.Get(), TRUE), S_OK);
    korrel::LibraryStatement drop(session_->database(), "Test::Drop");
    ASSERT_EQ(drop.Prepare("DROP TABLE tblItem"), S_OK);
    ASSERT_EQ(drop.Execute(), S_OK);
    auto item = NewItem();
    EXPECT_TRUE(FAILED(item->Load(file.root.Get(), database_.get(), file.size())));
}

// Signed clients pass tags of 0x8000 and above as negative Longs.
TEST_F(ItemLoadTest, ANegativeLongInExcludedPropertiesIsTheTagItsBitsSpell) {
    ComPtr<IMessage> message = Open<IMessage>(SaveMessage(calendar_.Get(), u"Named"), MAPI_MESSAGE);
    GUID set = PSETID_Appointment;
    MAPINAMEID name{&set, MNID_ID, {0x8214}};
    MAPINAMEID* names[] = {&name};
    SPropTagArray* tags = nullptr;
    ASSERT_EQ(message->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    const ULONG tag = PROP_TAG(PT_LONG, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    ASSERT_GE(PROP_ID(tag), 0x8000u);
    SPropValue label{};
    label.ulPropTag = tag;
    label.Value.l = 3;
    ASSERT_EQ(message->SetProps(1, &label, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    auto item = NewItem();
    ASSERT_EQ(item->put_Raw(message.Get()), S_OK);
    SAFEARRAYBOUND bound{1, 0};
    SAFEARRAY* excluded = SafeArrayCreate(VT_VARIANT, 1, &bound);
    LONG index = 0;
    Variant negative(static_cast<LONG>(tag));
    ASSERT_LT(negative.get().lVal, 0);
    SafeArrayPutElement(excluded, &index, negative.ptr());
    ASSERT_EQ(item->put_ExcludedProperties(&excluded), S_OK);
    SafeArrayDestroy(excluded);
    Variant image;
    ASSERT_EQ(item->get_Stream(image.Put()), S_OK);

    auto copy = NewItem();
    ASSERT_EQ(copy->put_Stream(image.get()), S_OK);
    ComPtr<IUnknown> raw;
    ASSERT_EQ(copy->get_Raw(raw.Put()), S_OK);
    auto copied = QueryTo<IMessage>(raw.Get());
    tags = nullptr;
    ASSERT_EQ(copied->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    SPropValue* value = nullptr;
    EXPECT_EQ(HrGetOneProp(copied.Get(), PROP_TAG(PT_LONG, PROP_ID(tags->aulPropTag[0])), &value),
              MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(tags);
    MAPIFreeBuffer(value);
}

}  // namespace
