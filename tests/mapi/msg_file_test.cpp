// Messages on storages: what SaveChanges writes (the .msg layout), what opening reads back,
// copies to and from store messages, code pages, and storages that do not hold together.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "com/bstr.h"
#include "mapi/imessage.h"
#include "mapi/recurrence.h"
#include "mapi/util.h"
#include "message_helpers.h"
#include "storage/storage.h"

namespace {

using namespace mapi_test;
using com::IStream;
using com::STGM_CREATE;
using com::STGM_READWRITE;
using com::STGM_SHARE_EXCLUSIVE;
using com::Utf16ToUtf8;

constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG PR_KEYWORDS_TAG = PROP_TAG(PT_MV_UNICODE, 0x6803);
constexpr ULONG PR_MESSAGE_CODEPAGE = PROP_TAG(PT_LONG, 0x3FFD);

std::uint32_t Le32(const BYTE* at) {
    return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16 | at[3] << 24);
}

ComPtr<IStorage> NewStorage() {
    ComPtr<com::ILockBytes> bytes;
    ComPtr<IStorage> root;
    EXPECT_EQ(storage::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put()), S_OK);
    EXPECT_EQ(storage::StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, root.Put()), S_OK);
    return root;
}

ComPtr<IMessage> OpenOn(IStorage* storage, HRESULT expected = S_OK) {
    ComPtr<IMessage> message;
    EXPECT_EQ(
        OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                       MAPIGetDefaultMalloc(), nullptr, storage, nullptr, 0, 0, message.Put()),
        expected);
    return message;
}

Binary StreamOf(IStorage* storage, const std::u16string& name) {
    ComPtr<IStream> stream;
    Binary bytes;
    if (FAILED(storage->OpenStream(name.c_str(), nullptr, STGM_SHARE_EXCLUSIVE, 0, stream.Put())))
        return bytes;
    BYTE buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    return bytes;
}

void PutStream(IStorage* storage, const std::u16string& name, const Binary& bytes) {
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(name.c_str(), kCreate, 0, 0, stream.Put()), S_OK);
    ULONG written = 0;
    if (!bytes.empty()) {
        ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    }
}

ULONG NamedTag(IMAPIProp* object, LONG id, ULONG type) {
    MAPINAMEID name{const_cast<GUID*>(&PSETID_Appointment), MNID_ID, {}};
    name.Kind.lID = id;
    MAPINAMEID* names[] = {&name};
    SPropTagArray* tags = nullptr;
    EXPECT_EQ(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    ULONG tag = tags ? PROP_TAG(type, PROP_ID(tags->aulPropTag[0])) : 0;
    MAPIFreeBuffer(tags);
    return tag;
}

// Fills a message: Unicode and 8-bit strings, numbers, a time, a binary, keywords, a named
// property, two recipients, a file attachment and an attachment holding a message.
void Fill(IMessage* message) {
    SetText(message, PR_SUBJECT_W, u"Quarterly review \u00e9\u4e2d");
    SetText(message, PR_BODY_W, u"Body text");
    SetText(message, PR_MESSAGE_CLASS_W, u"IPM.Appointment");
    SetText(message, NamedTag(message, 0x8208, PT_UNICODE), u"Room 4");
    SPropValue values[4] = {};
    values[0].ulPropTag = PROP_TAG(PT_LONG, 0x6701);
    values[0].Value.l = -7;
    values[1].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6702);
    values[1].Value.b = 1;
    values[2].ulPropTag = PROP_TAG(PT_SYSTIME, 0x6703);
    values[2].Value.ft = {0x89ABCDEF, 0x01D9A000};
    char16_t* keywords[] = {const_cast<char16_t*>(u"Red"), const_cast<char16_t*>(u"Blue")};
    values[3].ulPropTag = PR_KEYWORDS_TAG;
    values[3].Value.MVszW = {2, keywords};
    ASSERT_EQ(message->SetProps(4, values, nullptr), S_OK);
    ASSERT_EQ(Modify(message, MODRECIP_ADD, u"Ann", MAPI_TO), S_OK);
    ASSERT_EQ(Modify(message, MODRECIP_ADD, u"Bob", MAPI_CC), S_OK);
    ULONG number = 0;
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Put()), S_OK);
    Binary data = {'%', 'P', 'D', 'F', 0, 1, 2};
    SPropValue file[3] = {};
    file[0].ulPropTag = PR_ATTACH_METHOD;
    file[0].Value.l = ATTACH_BY_VALUE;
    file[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
    file[1].Value.lpszW = const_cast<char16_t*>(u"agenda.pdf");
    file[2].ulPropTag = PR_ATTACH_DATA_BIN;
    file[2].Value.bin = {static_cast<ULONG>(data.size()), data.data()};
    ASSERT_EQ(attach->SetProps(3, file, nullptr), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    AttachMessage(message, u"forwarded", u"inner");
}

// What Fill put in, read back.
void ExpectFilled(IMessage* message) {
    EXPECT_EQ(TextOf(message, PR_SUBJECT_W), u"Quarterly review \u00e9\u4e2d");
    EXPECT_EQ(TextOf(message, PR_BODY_W), u"Body text");
    EXPECT_EQ(TextOf(message, NamedTag(message, 0x8208, PT_UNICODE)), u"Room 4");
    auto props = PropsOf(message);
    EXPECT_EQ(LongOf(props, PROP_TAG(PT_LONG, 0x6701)), -7);
    ASSERT_NE(FindProperty(props, PROP_TAG(PT_BOOLEAN, 0x6702)), nullptr);
    EXPECT_TRUE(std::get<bool>(FindProperty(props, PROP_TAG(PT_BOOLEAN, 0x6702))->value));
    EXPECT_EQ(std::get<std::int64_t>(FindProperty(props, PROP_TAG(PT_SYSTIME, 0x6703))->value),
              0x01D9A00089ABCDEF);
    EXPECT_EQ(std::get<std::vector<std::u16string>>(FindProperty(props, PR_KEYWORDS_TAG)->value),
              (std::vector<std::u16string>{u"Red", u"Blue"}));
    auto recipients = Recipients(message);
    ASSERT_EQ(recipients.size(), 2u);
    EXPECT_EQ(NameOf(recipients[1]), u"Bob");
    ASSERT_EQ(AttachmentCount(message), 2u);
    ComPtr<IAttach> file;
    ASSERT_EQ(message->OpenAttach(0, nullptr, 0, file.Put()), S_OK);
    auto fileProps = PropsOf(file.Get());
    EXPECT_EQ(std::get<Binary>(FindProperty(fileProps, PR_ATTACH_DATA_BIN)->value),
              (Binary{'%', 'P', 'D', 'F', 0, 1, 2}));
    ComPtr<IAttach> holder;
    ASSERT_EQ(message->OpenAttach(1, nullptr, 0, holder.Put()), S_OK);
    ComPtr<IUnknown> object;
    ASSERT_EQ(holder->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, 0, object.Put()),
              S_OK);
    auto* forwarded = static_cast<IMessage*>(object.Get());
    EXPECT_EQ(TextOf(forwarded, PR_SUBJECT_W), u"forwarded");
    EXPECT_EQ(Recipients(forwarded).size(), 1u);
}

// Another implementation's storage: passes every call on, so the reader cannot take the
// direct way into our compound files and goes through EnumElements and OpenStream. Sub-storages
// are wrapped too.
class ForwardingStorage final : public com::ComObject<ForwardingStorage, IStorage> {
  public:
    explicit ForwardingStorage(ComPtr<IStorage> inner) : inner_(std::move(inner)) {}
    HRESULT CreateStream(LPCOLESTR n, DWORD m, DWORD a, DWORD b, IStream** s) override {
        return inner_->CreateStream(n, m, a, b, s);
    }
    HRESULT OpenStream(LPCOLESTR n, void* r, DWORD m, DWORD a, IStream** s) override {
        return inner_->OpenStream(n, r, m, a, s);
    }
    HRESULT CreateStorage(LPCOLESTR n, DWORD m, DWORD a, DWORD b, IStorage** s) override {
        return Wrap(inner_->CreateStorage(n, m, a, b, s), s);
    }
    HRESULT OpenStorage(LPCOLESTR n, IStorage* p, DWORD m, com::SNB x, DWORD r,
                        IStorage** s) override {
        return Wrap(inner_->OpenStorage(n, p, m, x, r, s), s);
    }
    HRESULT CopyTo(DWORD c, const IID* i, com::SNB x, IStorage* t) override {
        return inner_->CopyTo(c, i, x, t);
    }
    HRESULT MoveElementTo(LPCOLESTR n, IStorage* t, LPCOLESTR nn, DWORD f) override {
        return inner_->MoveElementTo(n, t, nn, f);
    }
    HRESULT Commit(DWORD f) override { return inner_->Commit(f); }
    HRESULT Revert() override { return inner_->Revert(); }
    HRESULT EnumElements(DWORD a, void* b, DWORD c, com::IEnumSTATSTG** e) override {
        return inner_->EnumElements(a, b, c, e);
    }
    HRESULT DestroyElement(LPCOLESTR n) override { return inner_->DestroyElement(n); }
    HRESULT RenameElement(LPCOLESTR o, LPCOLESTR n) override { return inner_->RenameElement(o, n); }
    HRESULT SetElementTimes(LPCOLESTR n, const com::FILETIME* c, const com::FILETIME* a,
                            const com::FILETIME* m) override {
        return inner_->SetElementTimes(n, c, a, m);
    }
    HRESULT SetClass(com::REFCLSID c) override {
        if (onSetClass) onSetClass();
        return inner_->SetClass(c);
    }
    HRESULT SetStateBits(DWORD b, DWORD m) override { return inner_->SetStateBits(b, m); }
    HRESULT Stat(com::STATSTG* s, DWORD f) override { return inner_->Stat(s, f); }
    // What the storage does when a writer sets its class (a writer does that first).
    std::function<void()> onSetClass;

  private:
    static HRESULT Wrap(HRESULT hr, IStorage** storage) {
        if (FAILED(hr)) return hr;
        ComPtr<IStorage> inner;
        inner.Attach(*storage);
        *storage = com::MakeObject<ForwardingStorage>(std::move(inner)).Detach();
        return hr;
    }
    ComPtr<IStorage> inner_;
};

class MsgFileTest : public MapiFixture {};

TEST_F(MsgFileTest, AMessageSavedOnAStorageReadsBackWhole) {
    ComPtr<IStorage> storage = NewStorage();
    auto message = OpenOn(storage.Get());
    ASSERT_TRUE(message);
    EXPECT_TRUE(PropsOf(message.Get()).size() <= 1u);  // an empty storage: an empty message
    Fill(message.Get());
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    message.Reset();
    auto reopened = OpenOn(storage.Get());
    ASSERT_TRUE(reopened);
    ExpectFilled(reopened.Get());
}

// Memory lock-bytes that count the bytes read through them.
class CountingLockBytes final : public com::ComObject<CountingLockBytes, com::ILockBytes> {
  public:
    CountingLockBytes() { storage::CreateILockBytesOnHGlobal(nullptr, TRUE, inner_.Put()); }
    HRESULT ReadAt(std::uint64_t o, void* d, ULONG n, ULONG* r) override {
        ULONG got = 0;
        HRESULT hr = inner_->ReadAt(o, d, n, &got);
        read_ += got;
        if (r) *r = got;
        return hr;
    }
    HRESULT WriteAt(std::uint64_t o, const void* d, ULONG n, ULONG* w) override {
        return inner_->WriteAt(o, d, n, w);
    }
    HRESULT Flush() override { return inner_->Flush(); }
    HRESULT SetSize(std::uint64_t n) override { return inner_->SetSize(n); }
    HRESULT LockRegion(std::uint64_t o, std::uint64_t n, DWORD t) override {
        return inner_->LockRegion(o, n, t);
    }
    HRESULT UnlockRegion(std::uint64_t o, std::uint64_t n, DWORD t) override {
        return inner_->UnlockRegion(o, n, t);
    }
    HRESULT Stat(com::STATSTG* s, DWORD f) override { return inner_->Stat(s, f); }
    std::uint64_t read() const { return read_; }

  private:
    ComPtr<com::ILockBytes> inner_;
    std::uint64_t read_ = 0;
};

// The data of an attachment; nothing when it has none or does not open.
std::optional<Binary> AttachmentData(IMessage* message, ULONG number) {
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->OpenAttach(number, nullptr, 0, attach.Put()), S_OK) << number;
    if (!attach) return std::nullopt;
    auto props = PropsOf(attach.Get());
    const Property* data = FindProperty(props, PR_ATTACH_DATA_BIN);
    return data ? std::optional(std::get<Binary>(data->value)) : std::nullopt;
}

// The data of the attachment with the file name `name` (by the attachment table).
std::optional<Binary> AttachmentData(IMessage* message, const char16_t* name) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetAttachmentTable(0, table.Put()), S_OK);
    for (const auto& row : AllRows(table.Get())) {
        const Property* file = FindProperty(row, PR_ATTACH_LONG_FILENAME_W);
        if (file != nullptr && std::get<std::u16string>(file->value) == name)
            return AttachmentData(message, static_cast<ULONG>(LongOf(row, PR_ATTACH_NUM)));
    }
    ADD_FAILURE() << "no attachment " << Utf16ToUtf8(name);
    return std::nullopt;
}

// Attachment data of 4 KB and more stays in the file when a message file opens and is read
// when the attachment is opened or the message saved; the attachment table lists it all the
// same. A row that is replaced or deleted takes its data along, also when the number comes
// back for a new attachment.
TEST_F(MsgFileTest, AttachmentDataIsReadWhenAttachmentsOpen) {
    auto bytes = com::MakeObject<CountingLockBytes>();
    ComPtr<IStorage> storage;
    ASSERT_EQ(storage::StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, storage.Put()), S_OK);
    // Sizes as mail clients attach them: a scanned page, a small text file, a spreadsheet.
    const std::vector<std::pair<const char16_t*, size_t>> files = {
        {u"scan.pdf", 180'000}, {u"notes.txt", 311}, {u"budget.xlsx", 4096}};
    auto contentOf = [](size_t index, size_t size) {
        Binary data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<BYTE>((i * 7 + index * 31) % 251);
        return data;
    };
    {
        auto message = OpenOn(storage.Get());
        SetText(message.Get(), PR_SUBJECT_W, u"Quarterly figures");
        for (size_t i = 0; i < files.size(); ++i) {
            ULONG number = 0;
            ComPtr<IAttach> attach;
            ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Put()), S_OK);
            Binary data = contentOf(i, files[i].second);
            SPropValue props[3] = {};
            props[0].ulPropTag = PR_ATTACH_METHOD;
            props[0].Value.l = ATTACH_BY_VALUE;
            props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
            props[1].Value.lpszW = const_cast<char16_t*>(files[i].first);
            props[2].ulPropTag = PR_ATTACH_DATA_BIN;
            props[2].Value.bin = {static_cast<ULONG>(data.size()), data.data()};
            ASSERT_EQ(attach->SetProps(3, props, nullptr), S_OK);
            ASSERT_EQ(attach->SaveChanges(0), S_OK);
        }
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    const std::uint64_t before = bytes->read();
    auto message = OpenOn(storage.Get());
    ASSERT_TRUE(message);
    EXPECT_LT(bytes->read() - before, 20'000u);  // not the 180 KB of the scan
    EXPECT_EQ(AttachmentCount(message.Get()), files.size());
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(AttachmentData(message.Get(), static_cast<ULONG>(i)),
                      contentOf(i, files[i].second))
                << Utf16ToUtf8(files[i].first) << " round " << round;
    }
    EXPECT_GT(bytes->read() - before, 180'000u);
    message.Reset();

    // Saved with nothing opened: the data is read before the storage is written over.
    message = OpenOn(storage.Get());
    SetText(message.Get(), PR_SUBJECT_W, u"Quarterly figures, second draft");
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    message.Reset();
    message = OpenOn(storage.Get());
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(AttachmentData(message.Get(), files[i].first), contentOf(i, files[i].second))
            << Utf16ToUtf8(files[i].first) << " after a save";
    message.Reset();

    // The spreadsheet deleted unopened and its number (the last) given to a new attachment
    // without data; the scan's row replaced by one without data. Neither gets old data.
    message = OpenOn(storage.Get());
    ASSERT_EQ(message->DeleteAttach(2, 0, nullptr, 0), S_OK);
    ULONG number = 9;
    ComPtr<IAttach> added;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, added.Put()), S_OK);
    EXPECT_EQ(number, 2u);
    SetText(added.Get(), PR_ATTACH_LONG_FILENAME_W, u"link.url");
    ASSERT_EQ(added->SaveChanges(0), S_OK);
    ComPtr<IAttach> scan;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, scan.Put()), S_OK);
    SizedSPropTagArray<1> data{1, {PR_ATTACH_DATA_BIN}};
    ASSERT_EQ(scan->DeleteProps(data.get(), nullptr), S_OK);
    ASSERT_EQ(scan->SaveChanges(0), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    message.Reset();
    message = OpenOn(storage.Get());
    ASSERT_EQ(AttachmentCount(message.Get()), 3u);
    EXPECT_EQ(AttachmentData(message.Get(), u"link.url"), std::nullopt);
    EXPECT_EQ(AttachmentData(message.Get(), u"notes.txt"), contentOf(1, files[1].second));
    EXPECT_EQ(AttachmentData(message.Get(), u"scan.pdf"), std::nullopt);
}

// The layout, byte for byte where it matters: header sizes and counts, string streams
// without terminator and their sizes, numbered recipient and attachment storages, the
// embedded message's storage and the named-property map.
TEST_F(MsgFileTest, TheLayoutIsTheOutlookItemFileLayout) {
    ComPtr<IStorage> storage = NewStorage();
    auto message = OpenOn(storage.Get());
    Fill(message.Get());
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    message.Reset();

    Binary top = StreamOf(storage.Get(), u"__properties_version1.0");
    ASSERT_GE(top.size(), 32u);
    EXPECT_EQ((top.size() - 32) % 16, 0u);
    EXPECT_EQ(top[16], 2);  // recipients
    EXPECT_EQ(top[20], 2);  // attachments
    Binary subject = StreamOf(storage.Get(), u"__substg1.0_0037001F");
    EXPECT_EQ(subject.size(), 2 * std::u16string(u"Quarterly review \u00e9\u4e2d").size());
    bool sized = false;
    for (size_t at = 32; at < top.size(); at += 16) {
        if (Le32(&top[at]) == PR_SUBJECT_W) sized = Le32(&top[at + 8]) == subject.size() + 2;
    }
    EXPECT_TRUE(sized);
    EXPECT_EQ(StreamOf(storage.Get(), u"__substg1.0_6803101F").size(), 8u);  // two lengths
    EXPECT_EQ(StreamOf(storage.Get(), u"__substg1.0_6803101F-00000001"),
              (Binary{'B', 0, 'l', 0, 'u', 0, 'e', 0, 0, 0}));

    ComPtr<IStorage> recipient, attachment, embedded, nameId;
    ASSERT_EQ(storage->OpenStorage(u"__recip_version1.0_#00000001", nullptr, STGM_SHARE_EXCLUSIVE,
                                   nullptr, 0, recipient.Put()),
              S_OK);
    EXPECT_EQ((StreamOf(recipient.Get(), u"__properties_version1.0").size() - 8) % 16, 0u);
    ASSERT_EQ(storage->OpenStorage(u"__attach_version1.0_#00000001", nullptr, STGM_SHARE_EXCLUSIVE,
                                   nullptr, 0, attachment.Put()),
              S_OK);
    ASSERT_EQ(attachment->OpenStorage(u"__substg1.0_3701000D", nullptr, STGM_SHARE_EXCLUSIVE,
                                      nullptr, 0, embedded.Put()),
              S_OK);
    Binary inner = StreamOf(embedded.Get(), u"__properties_version1.0");
    EXPECT_EQ((inner.size() - 24) % 16, 0u);
    EXPECT_EQ(inner[16], 1);  // its recipient
    ASSERT_EQ(storage->OpenStorage(u"__nameid_version1.0", nullptr, STGM_SHARE_EXCLUSIVE, nullptr,
                                   0, nameId.Put()),
              S_OK);
    Binary guids = StreamOf(nameId.Get(), u"__substg1.0_00020102");
    Binary entries = StreamOf(nameId.Get(), u"__substg1.0_00030102");
    ASSERT_EQ(guids.size(), 16u);
    EXPECT_EQ(std::memcmp(guids.data(), &PSETID_Appointment, 16), 0);
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(Le32(&entries[0]), 0x8208u);
    EXPECT_EQ(Le32(&entries[4]), 3u << 1);  // index 0, the first GUID of the stream, a number
}

// Store message -> message on a storage -> another store message: everything arrives, and
// named properties keep their names (each side has its own ids).
TEST_F(MsgFileTest, CopiesToAndFromStoreMessagesKeepEverything) {
    auto calendar = OpenCalendar();
    ComPtr<IMessage> source;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, source.Put()), S_OK);
    NamedTag(source.Get(), 0x8215, PT_LONG);  // the store numbers another name first
    Fill(source.Get());
    ASSERT_EQ(source->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    ComPtr<IStorage> storage = NewStorage();
    auto packed = OpenOn(storage.Get());
    ULONG excluded[] = {1, PROP_TAG(PT_LONG, 0x6701)};
    ASSERT_EQ(source->CopyTo(0, nullptr, reinterpret_cast<SPropTagArray*>(excluded), 0, nullptr,
                             &IidOf<IMessage>(), packed.Get(), MAPI_DIALOG, nullptr),
              S_OK);
    ASSERT_EQ(packed->SetReadFlag(CLEAR_READ_FLAG), S_OK);
    ASSERT_EQ(packed->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    packed.Reset();

    auto unpacked = OpenOn(storage.Get());
    LONG flags = LongOf(PropsOf(unpacked.Get()), PR_MESSAGE_FLAGS);
    EXPECT_EQ(flags & MSGFLAG_READ, 0);       // cleared after the copy
    EXPECT_NE(flags & MSGFLAG_UNSENT, 0);     // carried by it
    EXPECT_NE(flags & MSGFLAG_HASATTACH, 0);  // follows the attachments
    ComPtr<IMessage> target;
    ASSERT_EQ(calendar->CreateMessage(nullptr, 0, target.Put()), S_OK);
    ASSERT_EQ(unpacked->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), target.Get(),
                               MAPI_DIALOG, nullptr),
              S_OK);
    ASSERT_EQ(target->SaveChanges(0), S_OK);
    auto stored = Open<IMessage>(BinaryProp(target.Get(), PR_ENTRYID), MAPI_MESSAGE);
    EXPECT_EQ(LongOf(PropsOf(stored.Get()), PROP_TAG(PT_LONG, 0x6701)), -1);  // excluded
    EXPECT_EQ(TextOf(stored.Get(), NamedTag(stored.Get(), 0x8208, PT_UNICODE)), u"Room 4");
    EXPECT_EQ(Recipients(stored.Get()).size(), 2u);
    EXPECT_EQ(AttachmentCount(stored.Get()), 2u);
}

// A copy into a message that holds its properties takes them without their MAPI form, and
// keeps what SetProps of them would: strings another writer's file holds with a NUL inside
// end at the NUL, single and multi-valued alike.
TEST_F(MsgFileTest, ACopyKeepsStringsAsSetPropsWouldKeepThem) {
    ComPtr<IStorage> file = NewStorage();
    {
        auto written = OpenOn(file.Get());
        SetText(written.Get(), PR_SUBJECT_W, u"Budget review Monday");
        const char16_t* keywords[] = {u"Finance", u"Quarterly plan"};
        SPropValue values[1] = {};
        values[0].ulPropTag = PR_KEYWORDS_TAG;
        values[0].Value.MVszW.cValues = 2;
        values[0].Value.MVszW.lppszW = const_cast<char16_t**>(keywords);
        ASSERT_EQ(written->SetProps(1, values, nullptr), S_OK);
        ASSERT_EQ(written->SaveChanges(0), S_OK);
    }
    // Each string's stream, the same length, with a NUL where a space was.
    const std::u16string subject = u"__substg1.0_0037001F";
    Binary bytes = StreamOf(file.Get(), subject);
    ASSERT_EQ(bytes.size(), 40u);
    bytes[12] = bytes[13] = 0;  // "Budget\0review Monday"
    PutStream(file.Get(), subject, bytes);
    const std::u16string keyword = u"__substg1.0_6803101F-00000001";
    bytes = StreamOf(file.Get(), keyword);
    ASSERT_EQ(bytes.size(), 30u);  // "Quarterly plan" and its terminator
    bytes[18] = bytes[19] = 0;
    PutStream(file.Get(), keyword, bytes);

    auto source = OpenOn(file.Get());
    ComPtr<IStorage> copyFile = NewStorage();
    auto copy = OpenOn(copyFile.Get());
    ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), copy.Get(), 0,
                             nullptr),
              S_OK);
    ASSERT_EQ(copy->SaveChanges(0), S_OK);
    // Without their terminators: "Budget", and "Quarterly" with one.
    EXPECT_EQ(StreamOf(copyFile.Get(), subject).size(), 12u);
    EXPECT_EQ(StreamOf(copyFile.Get(), keyword).size(), 20u);
    EXPECT_EQ(Utf16ToUtf8(TextOf(OpenOn(copyFile.Get()).Get(), PR_SUBJECT_W)), "Budget");
}

// 8-bit strings are read with the message's code page (Windows-1252 without one); a message
// whose embedded message keeps 8-bit strings reads right too.
TEST_F(MsgFileTest, EightBitStringsAreReadWithTheMessagesCodePage) {
    struct Case {
        std::string bytes;
        LONG codePage;  // 0: none
        std::u16string expected;
    };
    const Case cases[] = {
        {"\xcf\xf0\xe8\xe2\xe5\xf2", 1251, u"\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"caf\xe9", 0, u"caf\u00e9"},
        {"\x93\xfa\x96\x7b", 932, u"\u65e5\u672c"},
        // One-byte code pages go through a table per byte: a byte the code page lacks still
        // becomes U+FFFD, and ISO-8859-2 differs from Windows-1250 at A1 and B1.
        {"A\xaa"
         "B\xe1",
         1253, u"A\ufffdB\u03b1"},
        {"\xa1\xb1", 28592, u"\u0104\u0105"},
        // Double-byte text with ASCII around it; a first byte without its second is U+FFFD.
        {"ab\x93\xfa\x96\x7b(\x93 x\x93", 932, u"ab\u65e5\u672c(\ufffd x\ufffd"},
    };
    for (const Case& c : cases) {
        ComPtr<IStorage> storage = NewStorage();
        auto message = OpenOn(storage.Get());
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        message.Reset();
        // The property stream gains an 8-bit subject (and the code page) as an ANSI writer
        // would put them.
        Binary top = StreamOf(storage.Get(), u"__properties_version1.0");
        auto entry = [&top](ULONG tag, std::uint32_t value) {
            for (int i = 0; i < 4; ++i)
                top.push_back(static_cast<BYTE>(tag >> (8 * i)));
            top.insert(top.end(), {6, 0, 0, 0});
            for (int i = 0; i < 4; ++i)
                top.push_back(static_cast<BYTE>(value >> (8 * i)));
            top.insert(top.end(), {0, 0, 0, 0});
        };
        entry(PROP_TAG(PT_STRING8, 0x0037), static_cast<std::uint32_t>(c.bytes.size() + 1));
        if (c.codePage) entry(PR_MESSAGE_CODEPAGE, static_cast<std::uint32_t>(c.codePage));
        PutStream(storage.Get(), u"__properties_version1.0", top);
        PutStream(storage.Get(), u"__substg1.0_0037001E", Binary(c.bytes.begin(), c.bytes.end()));
        auto reread = OpenOn(storage.Get());
        ASSERT_TRUE(reread);
        SPropValue* subject = nullptr;  // asked for as Unicode
        ASSERT_EQ(HrGetOneProp(reread.Get(), PR_SUBJECT_W, &subject), S_OK);
        EXPECT_EQ(std::u16string(subject->Value.lpszW), c.expected) << c.codePage;
        MAPIFreeBuffer(subject);
    }
}

// Storages whose layout does not hold together give MAPI_E_CORRUPT_DATA, never a crash.
TEST_F(MsgFileTest, StoragesThatDoNotHoldTogetherAreRefused) {
    using Damage = std::function<void(IStorage*)>;
    auto truncate = [](const char16_t* name, size_t keep) {
        return [name, keep](IStorage* storage) {
            Binary bytes = StreamOf(storage, name);
            bytes.resize(std::min(keep, bytes.size()));
            PutStream(storage, name, bytes);
        };
    };
    const std::pair<const char*, Damage> cases[] = {
        {"property stream cut mid-entry", truncate(u"__properties_version1.0", 40)},
        {"property stream shorter than its header", truncate(u"__properties_version1.0", 20)},
        {"a listed value without its stream",
         [](IStorage* s) { ASSERT_EQ(s->DestroyElement(u"__substg1.0_0037001F"), S_OK); }},
        {"recipient count above the storages",
         [](IStorage* s) { ASSERT_EQ(s->DestroyElement(u"__recip_version1.0_#00000001"), S_OK); }},
        {"a length past its value stream",
         [](IStorage* s) {
             PutStream(s, u"__substg1.0_6803101F", Binary{0xFF, 0, 0, 0, 8, 0, 0, 0});
         }},
        {"a Unicode string of odd length",
         [](IStorage* s) {
             PutStream(s, u"__substg1.0_0037001F", Binary{'a', 0, 'b'});
         }},
        {"a GUID index past the GUID stream",
         [](IStorage* s) {
             ComPtr<IStorage> nameId;
             ASSERT_EQ(
                 s->OpenStorage(u"__nameid_version1.0", nullptr,
                                STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, nameId.Put()),
                 S_OK);
             PutStream(nameId.Get(), u"__substg1.0_00030102", Binary{8, 0x82, 0, 0, 18, 0, 0, 0});
         }},
    };
    for (const auto& [what, damage] : cases) {
        ComPtr<IStorage> storage = NewStorage();
        auto message = OpenOn(storage.Get());
        Fill(message.Get());
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        message.Reset();
        damage(storage.Get());
        EXPECT_FALSE(OpenOn(storage.Get(), MAPI_E_CORRUPT_DATA)) << what;
    }
}

// Messages nested deeper than the reader follows are refused rather than followed.
TEST_F(MsgFileTest, NestingBeyondTheLimitIsRefused) {
    auto nested = [](int depth) {
        ComPtr<IStorage> storage = NewStorage();
        auto message = OpenOn(storage.Get());
        NestMessages(message.Get(), depth);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return storage;
    };
    EXPECT_TRUE(OpenOn(nested(16).Get()));
    EXPECT_FALSE(OpenOn(nested(17).Get(), MAPI_E_CORRUPT_DATA));
}

// Files written by other software (../shared/corpus): 8-bit text in several code pages, the
// ANSI and Unicode saves of one message alike, damaged files refused.
TEST_F(MsgFileTest, FilesOfOtherWritersReadRight) {
    const std::filesystem::path corpus = std::filesystem::path(CORPUS_DIR) / "msg";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    auto open = [&corpus](const char* name, HRESULT* hr) {
        ComPtr<IStorage> storage;
        ComPtr<IMessage> message;
        *hr = storage::StgOpenStorage((corpus / name).c_str(), nullptr,
                                      com::STGM_READ | com::STGM_SHARE_DENY_WRITE, nullptr, 0,
                                      storage.Put());
        if (SUCCEEDED(*hr))
            *hr = OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 storage.Get(), nullptr, 0, 0, message.Put());
        return message;
    };
    auto subjectOf = [](IMessage* message) {
        SPropValue* value = nullptr;  // asked for as Unicode, whatever the file keeps
        if (FAILED(HrGetOneProp(message, PR_SUBJECT_W, &value))) return std::u16string(u"(none)");
        std::u16string text = value->Value.lpszW;
        MAPIFreeBuffer(value);
        return text;
    };
    const std::pair<const char*, std::u16string> subjects[] = {
        {"ansi_cp932_japanese.msg", u"\u65e5\u672c\u8a9e Non Unicode \u30bf\u30a4\u30c8\u30eb"},
        {"tiny_poi_written_cp1251.msg",
         u"Subject \u0430\u0432\u0442\u043e\u043c\u0430\u0442\u0438\u0447\u0435\u0441\u043a\u0438 "
         u"Subject"},
        {"trailing_byte_big5.msg", u"Alfresco MSG format testing ( MSG \u683c\u5f0f\u6e2c\u8a66 )"},
        {"example_sent_ansi.msg", u"This is a test message please ignore"},
        {"example_sent_unicode.msg", u"This is a test message please ignore"},
    };
    for (const auto& [name, subject] : subjects) {
        HRESULT hr = S_OK;
        auto message = open(name, &hr);
        ASSERT_EQ(hr, S_OK) << name;
        EXPECT_EQ(subjectOf(message.Get()), subject) << name;
    }
    HRESULT hr = S_OK;
    auto ansi = open("example_sent_ansi.msg", &hr);
    auto unicode = open("example_sent_unicode.msg", &hr);
    EXPECT_EQ(
        TextOf(unicode.Get(), PR_BODY_W).substr(0, 200),
        Utf8ToUtf16(std::get<std::string>(
                        FindProperty(PropsOf(ansi.Get()), PROP_TAG(PT_STRING8, 0x1000))->value))
            .substr(0, 200));
    EXPECT_EQ(Recipients(ansi.Get()).size(), Recipients(unicode.Get()).size());
    for (const char* damaged : {"fuzz_4848576776503296.msg", "fuzz_5336473854148608.msg",
                                "fuzz_truncated_4735011465854976.msg"}) {
        EXPECT_FALSE(open(damaged, &hr)) << damaged;
        EXPECT_TRUE(FAILED(hr)) << damaged;
    }
}

// Series saved by other software: the recurrence value reads, writes back byte for byte,
// and expands to the occurrences the writer's calendar shows (local times of the writer's
// zone, as the value keeps them).
TEST_F(MsgFileTest, RecurrenceOfOtherWritersReadsWritesBackAndExpands) {
    const std::filesystem::path corpus = std::filesystem::path(CORPUS_DIR) / "msg";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    namespace recur = mapi::recur;
    struct Case {
        const char* file;
        recur::CivilDate from, to;
        std::vector<std::string> expected;  // "2023-01-06 12:00+60", "*" for a changed one
    };
    const Case cases[] = {
        // Mondays 16:00, ending after one occurrence.
        {"appointment_recurring_weekly.msg", {2022, 12, 1}, {2023, 1, 1}, {"2022-12-12 16:00+30"}},
        // Fridays 12:00 until the end of 2023: the first deleted, the second moved to the
        // Monday before it ("Monday Lunch"), the third shown as another busy state.
        {"appointment_recurring_2_exceptions.msg",
         {2023, 1, 1},
         {2023, 2, 1},
         {"2023-01-09 12:00+60*", "2023-01-20 12:00+60*", "2023-01-27 12:00+60"}},
        // Mondays and Thursdays 22:30 without end.
        {"meeting_request_recurring.msg",
         {2017, 1, 1},
         {2017, 2, 1},
         {"2017-01-19 22:30+30", "2017-01-23 22:30+30", "2017-01-26 22:30+30",
          "2017-01-30 22:30+30"}},
    };
    for (const Case& c : cases) {
        ComPtr<IStorage> storage;
        ComPtr<IMessage> message;
        ASSERT_EQ(storage::StgOpenStorage((corpus / c.file).c_str(), nullptr,
                                          com::STGM_READ | com::STGM_SHARE_DENY_WRITE, nullptr, 0,
                                          storage.Put()),
                  S_OK);
        ASSERT_EQ(OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 storage.Get(), nullptr, 0, 0, message.Put()),
                  S_OK);
        SPropValue* value = nullptr;
        ASSERT_EQ(HrGetOneProp(message.Get(), NamedTag(message.Get(), 0x8216, PT_BINARY), &value),
                  S_OK)
            << c.file;
        const recur::Bytes blob(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        MAPIFreeBuffer(value);
        recur::AppointmentRecurrence r;
        ASSERT_TRUE(recur::Parse(blob, &r)) << c.file;
        EXPECT_EQ(recur::Write(r), blob) << c.file;
        std::vector<recur::Occurrence> occurrences;
        ASSERT_TRUE(
            recur::Expand(r, recur::MinutesOf(c.from), recur::MinutesOf(c.to), &occurrences))
            << c.file;
        std::vector<std::string> shown;
        for (const auto& o : occurrences) {
            const recur::CivilDate d = recur::DateOf(o.start);
            const std::int64_t time = o.start - recur::MinutesOf(d);
            char text[40];
            std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d+%d%s", d.year, d.month,
                          d.day, static_cast<int>(time / 60), static_cast<int>(time % 60),
                          static_cast<int>(o.end - o.start), o.exception >= 0 ? "*" : "");
            shown.push_back(text);
        }
        EXPECT_EQ(shown, c.expected) << c.file;
    }
}

// Our compound files are read without an object per element; any other storage through the
// interface. Both ways read every file alike, and refuse the same damaged ones.
// Another implementation's storage may read the message it is being written from (as a
// client's storage that shows progress might): the message is whole all the while.
TEST_F(MsgFileTest, AStorageThatReadsTheMessageDuringItsSaveSeesItWhole) {
    auto storage = com::MakeObject<ForwardingStorage>(NewStorage());
    auto message = OpenOn(storage.Get());
    SetText(message.Get(), PR_SUBJECT_W, u"Budget review Monday");
    SetText(message.Get(), PR_BODY_W, u"Agenda: figures for the third quarter");
    std::u16string seen;
    storage->onSetClass = [&] { seen = TextOf(message.Get(), PR_SUBJECT_W); };
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    storage->onSetClass = nullptr;
    EXPECT_EQ(Utf16ToUtf8(seen), "Budget review Monday");
    EXPECT_EQ(Utf16ToUtf8(TextOf(message.Get(), PR_BODY_W)), "Agenda: figures for the third quarter");
}

TEST_F(MsgFileTest, OtherStorageImplementationsReadTheSame) {
    const std::filesystem::path corpus = std::filesystem::path(CORPUS_DIR) / "msg";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        ComPtr<IStorage> ours;
        if (FAILED(storage::StgOpenStorage(entry.path().c_str(), nullptr,
                                           com::STGM_READ | com::STGM_SHARE_DENY_WRITE, nullptr, 0,
                                           ours.Put())))
            continue;  // a damaged file the compound-file reader refuses
        ComPtr<IStorage> other = com::MakeObject<ForwardingStorage>(ours);
        ComPtr<IMessage> direct, forwarded;
        HRESULT directHr = OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          ours.Get(), nullptr, 0, 0, direct.Put());
        HRESULT forwardedHr = OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             other.Get(), nullptr, 0, 0, forwarded.Put());
        ASSERT_EQ(directHr, forwardedHr) << name;
        if (FAILED(directHr)) continue;
        EXPECT_EQ(PropsOf(direct.Get()), PropsOf(forwarded.Get())) << name;
        EXPECT_EQ(Recipients(direct.Get()).size(), Recipients(forwarded.Get()).size()) << name;
        EXPECT_EQ(AttachmentCount(direct.Get()), AttachmentCount(forwarded.Get())) << name;
    }
}

}  // namespace
