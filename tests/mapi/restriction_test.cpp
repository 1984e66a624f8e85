/*
 * Checks that Matches evaluates MAPI restriction trees against one in-memory row, and that
 * CompareValues orders values of one type. Small helpers build SPropValue and SRestriction
 * structures on the stack. The restrictions keep raw pointers to those values, so each value must
 * stay alive while its restriction is used. One table-driven test runs each restriction kind
 * against the row and compares the match result, then checks that an unsupported kind is refused.
 */
#include "mapi/restriction.h"

#include <gtest/gtest.h>

namespace {

using namespace mapi;

// A row of an appointment table.
const std::vector<Property> kRow = {
    {PR_SUBJECT_W, std::u16string(u"Weekly Team Meeting")},
    {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ | MSGFLAG_HASATTACH}},
    {PR_MESSAGE_SIZE, std::int32_t{2048}},
    {PR_IMPORTANCE, std::int32_t{2}},
    {PROP_TAG(PT_MV_UNICODE, 0x8001), std::vector<std::u16string>{u"Business", u"Holiday"}},
};

// Only the tag and the long member are set; value-initialisation zeroes the rest of the struct.
SPropValue Long(ULONG tag, LONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = value;
    return v;
}

// The const_cast only fits the non-const lpszW field; the shown code only reads through it, so
// string literals can be passed.
SPropValue Text(ULONG tag, const char16_t* value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<char16_t*>(value);
    return v;
}

// The restriction takes its property tag from the value and points at it rather than holding its
// own, so value must outlive the returned restriction.
SRestriction Property(ULONG relop, SPropValue* value) {
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {relop, value->ulPropTag, value};
    return r;
}

// As with Property, the tag comes from the value and the pointer is kept; fuzzy carries FL_ flags,
// such as FL_SUBSTRING combined with FL_IGNORECASE.
SRestriction Content(ULONG fuzzy, SPropValue* value) {
    SRestriction r{};
    r.rt = RES_CONTENT;
    r.res.resContent = {fuzzy, value->ulPropTag, value};
    return r;
}

TEST(RestrictionTest, TableOfCases) {
    SPropValue size2048 = Long(PR_MESSAGE_SIZE, 2048), size100 = Long(PR_MESSAGE_SIZE, 100);
    SPropValue team = Text(PR_SUBJECT_W, u"team"), weekly = Text(PR_SUBJECT_W, u"Weekly");
    SPropValue exact = Text(PR_SUBJECT_W, u"Weekly Team Meeting"),
               holiday = Text(PROP_TAG(PT_UNICODE, 0x8001), u"Holiday");
    SPropValue missing = Long(PR_ATTACH_NUM, 1);
    // Against the row's size of 2048, equal to 2048 matches, greater than 100 matches and less
    // than 100 does not; the RELOP_NE restriction names a property the row lacks.
    SRestriction sizeEq = Property(RELOP_EQ, &size2048), sizeGt = Property(RELOP_GT, &size100);
    SRestriction sizeLt = Property(RELOP_LT, &size100), absent = Property(RELOP_NE, &missing);
    SRestriction both[] = {sizeEq, sizeGt};
    SRestriction either[] = {sizeLt, sizeEq};
    SRestriction andR{}, orR{}, notR{}, exist{}, bitSet{}, bitClear{}, compare{}, sizeR{};
    andR.rt = RES_AND;
    andR.res.resAnd = {2, both};
    orR.rt = RES_OR;
    orR.res.resOr = {2, either};
    // notR wraps sizeLt, which is false, so notR is true; orR is true because its second member
    // sizeEq matches even though sizeLt does not.
    notR.rt = RES_NOT;
    notR.res.resNot = {0, &sizeLt};
    exist.rt = RES_EXIST;
    exist.res.resExist = {0, PR_IMPORTANCE, 0};
    bitSet.rt = RES_BITMASK;
    // The row's flags hold READ and HASATTACH, so testing HASATTACH with BMR_NEZ matches, and
    // testing UNSENT with BMR_EQZ matches because that bit is clear.
    bitSet.res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_HASATTACH};
    bitClear.rt = RES_BITMASK;
    bitClear.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_UNSENT};
    compare.rt = RES_COMPAREPROPS;
    // Compares the row's size 2048 with its importance 2, so RELOP_GT holds.
    compare.res.resCompareProps = {RELOP_GT, PR_MESSAGE_SIZE, PR_IMPORTANCE};
    sizeR.rt = RES_SIZE;
    // The subject has 19 characters, so its size exceeds 10 in either characters or bytes.
    sizeR.res.resSize = {RELOP_GT, PR_SUBJECT_W, 10};

    struct Case {
        const char* label;
        SRestriction restriction;
        bool expected;
    };
    // u"team" matches u"Team" only with FL_IGNORECASE. The last case uses the single-valued form
    // of the row's multi-valued tag and matches because one element equals "Holiday".
    const Case cases[] = {
        {"property equal", sizeEq, true},
        {"property greater", sizeGt, true},
        {"property less", sizeLt, false},
        {"missing property is not unequal", absent, false},
        {"and", andR, true},
        {"or", orR, true},
        {"not", notR, true},
        {"exist", exist, true},
        {"bit set", bitSet, true},
        {"bit clear", bitClear, true},
        {"compare two properties", compare, true},
        {"size", sizeR, true},
        {"substring, case ignored", Content(FL_SUBSTRING | FL_IGNORECASE, &team), true},
        {"substring, case kept", Content(FL_SUBSTRING, &team), false},
        {"prefix", Content(FL_PREFIX, &weekly), true},
        {"full string", Content(FL_FULLSTRING, &exact), true},
        {"full string of a part", Content(FL_FULLSTRING, &weekly), false},
        {"content of a multi-valued string", Content(FL_FULLSTRING, &holiday), true},
    };
    for (const Case& c : cases) {
        // Starting from the opposite of the expected value means a case passes only if Matches
        // really writes its result.
        bool matched = !c.expected;
        ASSERT_EQ(Matches(c.restriction, kRow, &matched), S_OK) << c.label;
        EXPECT_EQ(matched, c.expected) << c.label;
    }
    // RES_SUBRESTRICTION is answered with MAPI_E_TOO_COMPLEX instead of a match result.
    SRestriction unknown{};
    unknown.rt = RES_SUBRESTRICTION;
    bool matched = false;
    EXPECT_EQ(Matches(unknown, kRow, &matched), MAPI_E_TOO_COMPLEX);
}

TEST(RestrictionTest, ValuesOrderWithinTheirType) {
    EXPECT_EQ(
        CompareValues({PR_SUBJECT_W, std::u16string(u"a")}, {PR_SUBJECT_W, std::u16string(u"b")}),
        -1);
    EXPECT_EQ(CompareValues({PR_ENTRYID, Binary{1, 2}}, {PR_ENTRYID, Binary{1, 2}}), 0);
    // Comparing a long with a string yields a result that converts to false.
    EXPECT_FALSE(
        CompareValues({PR_MESSAGE_SIZE, std::int32_t{1}}, {PR_SUBJECT_W, std::u16string(u"1")}));
}

}  // namespace
