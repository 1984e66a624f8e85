// The safe appointment copy between stores: every property, named ones under the target
// store's ids, recipients and attachments.
#include "mapi/memory.h"
#include "mapi/named_props.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "rdo_fixture.h"

namespace rdo_test {
namespace {

using com::Bstr;
using com::Variant;

class SafeCopyTest : public RdoFixture {
  protected:
    // Finds the store named "Archive" in the session's store collection and returns that store's
    // default calendar. A failed step is only recorded by EXPECT_EQ, so the helper still returns
    // whatever folder pointer it holds, which may be empty.
    ComPtr<IRDOFolder> ArchiveCalendar() {
        ComPtr<IRDOStores> stores;
        ComPtr<IRDOStore> archive;
        ComPtr<IRDOFolder> folder;
        EXPECT_EQ(session_->get_Stores(stores.Put()), S_OK);
        EXPECT_EQ(stores->Item(Variant("Archive").get(), archive.Put()), S_OK);
        EXPECT_EQ(archive->GetDefaultFolder(olFolderCalendar, folder.Put()), S_OK);
        return folder;
    }
    // Gets the item's underlying MAPI message through MAPIOBJECT, so the test can create and open
    // attachments with plain MAPI calls.
    static ComPtr<mapi::IMessage> MessageOf(IRDOMail* item) {
        ComPtr<IUnknown> object;
        EXPECT_EQ(item->get_MAPIOBJECT(object.Put()), S_OK);
        return com::QueryTo<mapi::IMessage>(object.Get());
    }
    // Resolves a named property, given as a property-set GUID string and a numeric or string id,
    // to a tag in the item's own store. The same name can map to different tags in different
    // stores, and the first test depends on that. The result stays 0 if the call fails.
    static LONG Tag(IRDOMail* item, const char* set, Variant id) {
        LONG tag = 0;
        Bstr text(set);
        EXPECT_EQ(item->GetIDsFromNames(text.get(), id.get(), &tag), S_OK);
        return tag;
    }
    static Variant Field(IRDOMail* item, LONG tag) {
        Variant value;
        EXPECT_EQ(item->get_Fields(tag, value.Put()), S_OK);
        return value;
    }
    // Adds a by-value attachment with a file name and content, then saves only the attachment, so
    // the caller still has to save the message. The binary value points into `data`, which stays
    // alive until SetProps has returned. An ASSERT failure here returns only from this helper, not
    // from the calling test.
    static void AddAttachment(mapi::IMessage* message, const char16_t* name,
                              std::vector<mapi::BYTE> data) {
        ComPtr<mapi::IAttach> attach;
        mapi::ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Put()), S_OK);
        mapi::SPropValue values[3] = {};
        values[0].ulPropTag = mapi::PR_ATTACH_METHOD;
        values[0].Value.l = mapi::ATTACH_BY_VALUE;
        values[1].ulPropTag = mapi::PR_ATTACH_FILENAME_W;
        values[1].Value.lpszW = const_cast<char16_t*>(name);
        values[2].ulPropTag = mapi::PR_ATTACH_DATA_BIN;
        values[2].Value.bin = {static_cast<mapi::ULONG>(data.size()), data.data()};
        ASSERT_EQ(attach->SetProps(3, values, nullptr), S_OK);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
    }
};

constexpr const char* kAppointmentSet = "{00062002-0000-0000-C000-000000000046}";
constexpr const char* kPublicStrings = "{00020329-0000-0000-C000-000000000046}";

TEST_F(SafeCopyTest, CopiesEveryPropertyRecipientsAndAttachmentsUnderTheTargetsTags) {
    // The archive store hands out its named ids in another order, so that a copy that kept
    // the source's ids would land on the wrong names.
    ComPtr<IRDOFolder> archive = ArchiveCalendar();
    ComPtr<IRDOMail> other = SaveAppointment(archive.Get(), u"Earlier");
    // The results of these writes go unchecked. Their only job is to make the archive allocate ids
    // for other names first.
    other->put_Fields(Tag(other.Get(), kPublicStrings, Variant("Unrelated")), Variant("x").get());
    other->put_Fields(Tag(other.Get(), kPublicStrings, Variant("Another")), Variant("y").get());

    ComPtr<IRDOMail> source = SaveAppointment(Calendar().Get(), u"Board meeting");
    Bstr place("Hall"), categories("Blue, Work");
    ASSERT_EQ(source->put_Location(place.get()), S_OK);
    ASSERT_EQ(source->put_Categories(categories.get()), S_OK);
    ASSERT_EQ(source->put_Start(46370.375), S_OK);
    // The value is written as a 16-bit integer. The check on the target converts it to VT_I4, so
    // the test passes whichever integer width the copy keeps.
    ASSERT_EQ(source->put_Fields(Tag(source.Get(), kAppointmentSet, Variant(LONG{0x8214})),
                                 Variant(com::SHORT{7}).get()),
              S_OK);
    ASSERT_EQ(source->put_Fields(Tag(source.Get(), kPublicStrings, Variant("Plenara ID")),
                                 Variant("{ABC}").get()),
              S_OK);
    ComPtr<IRDORecipients> recipients;
    ComPtr<IRDORecipient> added;
    ASSERT_EQ(source->get_Recipients(recipients.Put()), S_OK);
    // One recipient has a display name with an address and one is a bare name. The target must
    // later report two recipients, with the first one's address stripped of its display part.
    for (const char* name : {"Ann <ann@example.org>", "Room 4"}) {
        Bstr text(name);
        ASSERT_EQ(recipients->Add(text.get(), added.Put()), S_OK);
    }
    // The attachment is created through MAPI before Save, so that one Save commits the properties,
    // recipients and attachment together.
    AddAttachment(MessageOf(source.Get()).Get(), u"agenda.txt", {'a', 'g', 'e', 'n', 'd', 'a'});
    ASSERT_EQ(source->Save(), S_OK);

    ComPtr<IRDOItems> items;
    ComPtr<IRDOMail> target;
    ASSERT_EQ(archive->get_Items(items.Put()), S_OK);
    ASSERT_EQ(items->Add(Variant(LONG{1}).get(), target.Put()), S_OK);
    auto copier = CreateByProgId<ISafeAppointmentItem>(u"Redemption.SafeAppointmentItem");
    ASSERT_TRUE(copier);
    // The source has to be set before CopyTo, because the second test shows that CopyTo fails
    // without one.
    ASSERT_EQ(copier->put_Item(source.Get()), S_OK);
    ASSERT_EQ(copier->CopyTo(target.Get()), S_OK);
    // The target is saved explicitly, so the test does not count on CopyTo persisting the item by
    // itself.
    ASSERT_EQ(target->Save(), S_OK);

    EXPECT_EQ(Text(target.Get(), &IRDOMail::get_Subject), u"Board meeting");
    EXPECT_EQ(Text(target.Get(), &IRDOMail::get_Location), u"Hall");
    EXPECT_EQ(Text(target.Get(), &IRDOMail::get_Categories), u"Blue, Work");
    com::DATE start = 0;
    ASSERT_EQ(target->get_Start(&start), S_OK);
    EXPECT_DOUBLE_EQ(start, 46370.375);
    LONG label = Tag(target.Get(), kAppointmentSet, Variant(LONG{0x8214}));
    Variant labelValue = Field(target.Get(), label);
    ASSERT_EQ(labelValue.ChangeType(com::VT_I4), S_OK);
    EXPECT_EQ(labelValue.get().lVal, 7);
    Variant id = Field(target.Get(), Tag(target.Get(), kPublicStrings, Variant("Plenara ID")));
    ASSERT_EQ(id.type(), com::VT_BSTR);
    EXPECT_EQ(com::BstrView(id.get().bstrVal), u"{ABC}");
    // This shows that the target's tag for the same name differs from the source's. The value
    // matched above could therefore only come from a copy that remapped names, not from one that
    // reused the source's tags.
    EXPECT_NE(mapi::PROP_ID(static_cast<mapi::ULONG>(label)),
              mapi::PROP_ID(static_cast<mapi::ULONG>(
                  Tag(source.Get(), kAppointmentSet, Variant(LONG{0x8214})))));

    ComPtr<IRDORecipients> copied;
    LONG count = 0;
    ASSERT_EQ(target->get_Recipients(copied.Put()), S_OK);
    ASSERT_EQ(copied->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2);
    ComPtr<IRDORecipient> first;
    ASSERT_EQ(copied->Item(1, first.Put()), S_OK);
    EXPECT_EQ(Text(first.Get(), &IRDORecipient::get_Address), u"ann@example.org");

    ComPtr<mapi::IMAPITable> attachments;
    ASSERT_EQ(MessageOf(target.Get())->GetAttachmentTable(0, attachments.Put()), S_OK);
    mapi::SRowSet* raw = nullptr;
    // Reads every row of the attachment table with no column restriction. RowsPtr then owns the
    // row set and frees it.
    ASSERT_EQ(mapi::HrQueryAllRows(attachments.Get(), nullptr, nullptr, nullptr, 0, &raw), S_OK);
    mapi::RowsPtr rows(raw);
    ASSERT_EQ(raw->cRows, 1u);
    // OpenAttach takes the attachment number, not the row position, so PR_ATTACH_NUM is read from
    // the single row.
    const mapi::SPropValue* number =
        mapi::PpropFindProp(raw->aRow[0].lpProps, raw->aRow[0].cValues, mapi::PR_ATTACH_NUM);
    ASSERT_NE(number, nullptr);
    ComPtr<mapi::IAttach> attach;
    ASSERT_EQ(MessageOf(target.Get())
                  ->OpenAttach(static_cast<mapi::ULONG>(number->Value.l), nullptr, 0, attach.Put()),
              S_OK);
    mapi::SPropValue* data = nullptr;
    ASSERT_EQ(mapi::HrGetOneProp(attach.Get(), mapi::PR_ATTACH_DATA_BIN, &data), S_OK);
    // Builds the string from exactly cb bytes, so the content must be the six bytes with no
    // terminator.
    EXPECT_EQ(std::string(data->Value.bin.lpb, data->Value.bin.lpb + data->Value.bin.cb), "agenda");
    mapi::MAPIFreeBuffer(data);
}

// The first CopyTo runs before any put_Item and must fail. After a source is set, copying onto the
// session object, which is not an item, must fail as well.
TEST_F(SafeCopyTest, CopyWithoutASourceOrOntoANonItemFails) {
    auto copier = CreateByProgId<ISafeAppointmentItem>(u"Redemption.SafeAppointmentItem");
    ASSERT_TRUE(copier);
    ComPtr<IRDOMail> item = SaveAppointment(Calendar().Get(), u"Alone");
    EXPECT_NE(copier->CopyTo(item.Get()), S_OK);
    ASSERT_EQ(copier->put_Item(item.Get()), S_OK);
    EXPECT_NE(copier->CopyTo(session_.Get()), S_OK);
}

}  // namespace
}  // namespace rdo_test
