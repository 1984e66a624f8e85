/*
 * Checks the property layer. Each property type is converted to an SPropValue in MAPI memory and
 * back, and to its storage encoding and back. Damaged encodings must be refused, strings given to
 * SetProps are cut at their first NUL, and entry IDs name one object in both their long-term and
 * short-term forms. Hex text conversion is checked, and so is the rule that blocks from
 * MAPIAllocateMore go with their root buffer. EveryType supplies the sample values that the
 * round-trip test walks.
 */
#include "mapi/property.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "prop_object.h"

namespace {

using namespace mapi;

// A fixed GUID, used both as a CLSID value and as the entry ID's provider.
constexpr GUID kSet = MakeGuid("00062002-0000-0000-C000-000000000046");

// One Property per supported type, chosen with edge values: negative and shifted integers, a
// non-ASCII 8-bit string, wide text outside ASCII, empty strings and binaries, and multi-valued
// lists holding empty elements or an all-zero GUID.
std::vector<Property> EveryType() {
    return {
        {PROP_TAG(PT_NULL, 0x6000), std::monostate{}},
        {PROP_TAG(PT_I2, 0x6001), std::int16_t{-7}},
        {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ | MSGFLAG_HASATTACH}},
        {PROP_TAG(PT_ERROR, 0x6002), std::int32_t{MAPI_E_NOT_FOUND}},
        {PROP_TAG(PT_R4, 0x6003), 1.5f},
        {PROP_TAG(PT_DOUBLE, 0x6004), 2.25},
        {PROP_TAG(PT_BOOLEAN, 0x6005), true},
        {PROP_TAG(PT_I8, 0x6006), std::int64_t{-1} << 40},
        {PR_LAST_MODIFICATION_TIME, std::int64_t{128000000000000000}},
        {PROP_TAG(PT_STRING8, 0x6007), std::string("Grüße")},
        {PR_SUBJECT_W, std::u16string(u"Team meeting \u65E5\u672C")},
        {PROP_TAG(PT_UNICODE, 0x6008), std::u16string()},
        {PROP_TAG(PT_CLSID, 0x6009), kSet},
        {PR_ENTRYID, Binary{0, 1, 2, 255}},
        {PROP_TAG(PT_BINARY, 0x600A), Binary{}},
        {PROP_TAG(PT_MV_I2, 0x600B), std::vector<std::int16_t>{1, -2}},
        {PROP_TAG(PT_MV_LONG, 0x600C), std::vector<std::int32_t>{3, 4, 5}},
        {PROP_TAG(PT_MV_DOUBLE, 0x600D), std::vector<double>{0.5}},
        {PROP_TAG(PT_MV_SYSTIME, 0x600E), std::vector<std::int64_t>{1, 2}},
        {PROP_TAG(PT_MV_STRING8, 0x600F), std::vector<std::string>{"a", "", "bc"}},
        {PROP_TAG(PT_MV_UNICODE, 0x6010), std::vector<std::u16string>{u"Business", u"Holiday"}},
        {PROP_TAG(PT_MV_CLSID, 0x6011), std::vector<GUID>{kSet, GUID{}}},
        {PROP_TAG(PT_MV_BINARY, 0x6012), std::vector<Binary>{{1}, {}, {2, 3}}},
    };
}

TEST(PropertyTest, EveryTypeRoundTripsThroughMapiMemoryAndStorageForm) {
    std::vector<Property> properties = EveryType();
    void* buffer = nullptr;
    // One allocation holds every SPropValue. ToSPropValue is passed both the buffer's start and
    // the slot to fill, and MapiPtr releases the buffer when the test ends.
    ASSERT_EQ(
        MAPIAllocateBuffer(static_cast<ULONG>(properties.size() * sizeof(SPropValue)), &buffer),
        S_OK);
    MapiPtr<SPropValue> values(static_cast<SPropValue*>(buffer));
    for (size_t i = 0; i < properties.size(); ++i) {
        const Property& p = properties[i];
        ASSERT_TRUE(p.Valid()) << std::hex << p.tag;
        ASSERT_EQ(p.ToSPropValue(values.get(), &values.get()[i]), S_OK) << std::hex << p.tag;
        Property back;
        ASSERT_EQ(Property::FromSPropValue(values.get()[i], &back), S_OK) << std::hex << p.tag;
        EXPECT_EQ(back, p) << std::hex << p.tag;
        // Decode gets only the tag and the bytes, so the encoding must carry everything needed to
        // rebuild the value for the type the tag names.
        Binary stored = p.Encode();
        Property decoded;
        ASSERT_EQ(Property::Decode(p.tag, stored.data(), stored.size(), &decoded), S_OK)
            << std::hex << p.tag;
        EXPECT_EQ(decoded, p) << std::hex << p.tag;
    }
    // Searching with PT_UNSPECIFIED matches on the property ID alone: the PR_SUBJECT_W entry is
    // found and keeps its own type.
    const SPropValue* found = PpropFindProp(values.get(), static_cast<ULONG>(properties.size()),
                                            CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_UNSPECIFIED));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ulPropTag, PR_SUBJECT_W);
    // An ID that is absent from the array gives null.
    EXPECT_EQ(PpropFindProp(values.get(), static_cast<ULONG>(properties.size()), PR_DISPLAY_NAME_W),
              nullptr);
}

TEST(PropertyTest, DamagedStorageFormIsRefused) {
    struct Case {
        ULONG tag;
        Binary bytes;
    };
    // Each case is malformed for its type. A 4-byte long gets 3 or 5 bytes, a 16-byte CLSID gets
    // 15, and wide text gets a single byte. The multi-valued cases have leading fields that do not
    // fit the bytes after them, and a PT_NULL carries data.
    const Case cases[] = {
        {PR_MESSAGE_FLAGS, {1, 2, 3}},
        {PR_MESSAGE_FLAGS, {1, 2, 3, 4, 5}},
        {PROP_TAG(PT_CLSID, 0x6009), Binary(15)},
        {PR_SUBJECT_W, {0x41}},
        {PROP_TAG(PT_MV_UNICODE, 0x6010), {0xFF, 0xFF, 0xFF, 0x7F}},
        {PROP_TAG(PT_MV_BINARY, 0x6012), {1, 0, 0, 0, 9, 0, 0, 0, 1}},
        {PROP_TAG(PT_NULL, 0x6000), {0}},
    };
    for (const Case& c : cases) {
        Property p;
        EXPECT_EQ(Property::Decode(c.tag, c.bytes.data(), c.bytes.size(), &p), MAPI_E_CORRUPT_DATA)
            << std::hex << c.tag;
    }
    Property p;
    // PT_OBJECT has no storage form, and Decode reports the type as unsupported rather than as
    // corrupt data.
    EXPECT_EQ(Property::Decode(PROP_TAG(PT_OBJECT, 0x3701), nullptr, 0, &p),
              MAPI_E_TYPE_NO_SUPPORT);
}

// A string that SetProps keeps ends at its first NUL wherever that lies in a long body: in
// the first characters, across the blocks the search takes at once, in the last few that
// are looked at one by one, or nowhere (the body kept whole).
TEST(PropertyTest, StringsAreKeptUpToTheirFirstNulWhereverItLies) {
    // The body and the first keyword carry the same NUL, so single-valued and multi-valued strings
    // are both checked.
    constexpr ULONG kBody = PROP_TAG(PT_UNICODE, 0x1000);
    constexpr ULONG kKeywords = PROP_TAG(PT_MV_UNICODE, 0x6803);
    std::u16string body;
    const std::u16string line =
        u"Quarterly budget review with the finance team, room 4.12, bring the Q3 figures.\r\n";
    // Repeating the line and then truncating gives a body of exactly 1000 characters that holds no
    // NUL.
    while (body.size() < 1000)
        body += line;
    body.resize(1000);
    // Worked example: for nul = 500 the expected text is body.substr(0, 500), which is 500
    // characters. For nul = body.size() nothing is overwritten, so the expected text is all 1000
    // characters.
    for (size_t nul : {size_t{0}, size_t{3}, size_t{7}, size_t{8}, size_t{15}, size_t{16},
                       size_t{17}, size_t{31}, size_t{37}, size_t{500}, size_t{991}, size_t{992},
                       size_t{996}, size_t{999}, body.size()}) {
        std::u16string text = body;
        // Only positions inside the text are overwritten; the last case leaves the string without
        // a NUL.
        if (nul < text.size()) text[nul] = u'\0';
        std::vector<std::u16string> keywords = {text, u"Finance"};
        std::vector<Property> props = {{kBody, text}, {kKeywords, keywords}};
        ASSERT_EQ(AsSetPropsKeeps(&props), S_OK);
        EXPECT_EQ(std::get<std::u16string>(props[0].value), body.substr(0, nul)) << nul;
        const auto& kept = std::get<std::vector<std::u16string>>(props[1].value);
        EXPECT_EQ(kept[0], body.substr(0, nul)) << nul;
        // The second keyword has no NUL and comes through whole, so the cut applies to each string
        // separately.
        EXPECT_EQ(kept[1], u"Finance");
    }
}

// Both forms encode to EntryId::kSize bytes, and only the first byte tells them apart: zero for
// long-term, nonzero for short-term. SameObject treats the two decoded IDs as the same object
// while each keeps its own shortTerm flag.
TEST(EntryIdTest, LongAndShortTermFormsNameOneObject) {
    EntryId id;
    id.provider = kSet;
    id.kind = ObjectKind::kFolder;
    id.key = 0x1122334455667788ull;
    std::vector<BYTE> longTerm = id.Encode();
    ASSERT_EQ(longTerm.size(), EntryId::kSize);
    EXPECT_EQ(longTerm[0], 0);
    id.shortTerm = true;
    std::vector<BYTE> shortTerm = id.Encode();
    EXPECT_NE(shortTerm[0], 0);
    EntryId a, b;
    ASSERT_EQ(EntryId::Decode(longTerm.data(), static_cast<ULONG>(longTerm.size()), &a), S_OK);
    ASSERT_EQ(EntryId::Decode(shortTerm.data(), static_cast<ULONG>(shortTerm.size()), &b), S_OK);
    EXPECT_TRUE(a.SameObject(b));
    EXPECT_FALSE(a.shortTerm);
    EXPECT_TRUE(b.shortTerm);
    EXPECT_EQ(a.key, 0x1122334455667788ull);

    // Setting the byte at offset 20 to 99 makes decoding fail. So do a length of 31 and a null
    // pointer with zero length.
    std::vector<BYTE> badKind = longTerm;
    badKind[20] = 99;
    EXPECT_EQ(EntryId::Decode(badKind.data(), EntryId::kSize, &a), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(EntryId::Decode(longTerm.data(), 31, &a), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(EntryId::Decode(nullptr, 0, &a), MAPI_E_INVALID_ENTRYID);
}

// Output is upper case while input is accepted in either case. The char overload writes eight
// digits and a terminating NUL into text[9]. Odd-length or non-hex input returns false, and empty
// text gives an empty result.
TEST(EntryIdTest, HexTextIsUpperCaseTwoCharactersAByte) {
    const BYTE bytes[] = {0x00, 0xAB, 0x0F, 0xFF};
    EXPECT_EQ(HexFromBin(bytes, 4), "00AB0FFF");
    char text[9];
    HexFromBin(bytes, 4, text);
    EXPECT_STREQ(text, "00AB0FFF");
    BYTE back[4] = {};
    EXPECT_TRUE(FBinFromHex("00ab0fFF", back));
    EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
    EXPECT_FALSE(FBinFromHex("ABC", back));
    EXPECT_FALSE(FBinFromHex("GG", back));
    EXPECT_TRUE(BinFromHex("")->empty());
}

// A More block may hang off another More block; `evenMore` still belongs to `root` through `more`,
// so freeing the root releases all three blocks.
TEST(MemoryTest, MoreBlocksGoWithTheirBuffer) {
    void* root = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(16, &root), S_OK);
    void* more = nullptr;
    void* evenMore = nullptr;
    ASSERT_EQ(MAPIAllocateMore(1000, root, &more), S_OK);
    ASSERT_EQ(MAPIAllocateMore(10, more, &evenMore), S_OK);  // tied to the root through `more`
    std::memset(more, 1, 1000);
    std::memset(evenMore, 2, 10);
    EXPECT_EQ(MAPIFreeBuffer(more), 0u);  // not a root: nothing happens
    EXPECT_EQ(MAPIFreeBuffer(root), 0u);  // the leak checker sees every block go
    // A null parent is refused, so a More block cannot exist without a root.
    EXPECT_EQ(MAPIAllocateMore(1, nullptr, &more), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
