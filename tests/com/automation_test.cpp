/*
 * Tests the automation value types: Bstr length and UTF-8/UTF-16 round trips, VariantChangeType
 * across a table of source and target types including rounding, overflow, dates and the empty,
 * null and missing markers, conversion of by-reference sources, and SafeArray bounds, deep
 * copying, locking and ownership by a Variant.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "com/bstr.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "temp_root.h"

namespace {

using namespace com;

// A null Bstr and an empty one both report length 0, but only the null one reports is_null.
TEST(BstrTest, NullAndEmptyDifferAndLengthsArePrefixed) {
    Bstr null;
    Bstr empty(u"");
    EXPECT_TRUE(null.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(null.length(), 0u);
    EXPECT_EQ(empty.length(), 0u);
    // The length prefix counts all three units even with a zero inside, giving 3 characters and 6
    // bytes, and a terminator still follows at index 3.
    const char16_t withZero[] = {u'a', 0, u'b'};
    Bstr embedded(std::u16string_view(withZero, 3));
    EXPECT_EQ(SysStringLen(embedded.get()), 3u);
    EXPECT_EQ(SysStringByteLen(embedded.get()), 6u);
    EXPECT_EQ(embedded.get()[3], 0);  // terminated after the length
    Bstr text("Grüße, 日本 \xF0\x9F\x98\x80");
    EXPECT_EQ(text.utf8(), "Grüße, 日本 \xF0\x9F\x98\x80");
    // G, r, ü, ß, e, comma, space, two kanji and a space make 10 UTF-16 units, and the emoji adds
    // 2, giving 12.
    EXPECT_EQ(text.length(), 12u);  // the emoji is a surrogate pair
    // The invalid byte 0xFF becomes U+FFFD; the literal is split because a hex escape would
    // otherwise swallow the hex digit b.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    // Copying allocates a new buffer: the pointers differ while the text matches.
    Bstr copy = text;
    EXPECT_NE(copy.get(), text.get());
    EXPECT_EQ(copy.view(), text.view());
}

TEST(VariantTest, ChangeTypeFollowsAutomationRules) {
    testing_support::TempRoot root;  // date texts read the (empty) user locale
    struct Case {
        const char* label;
        Variant source;
        VARTYPE target;
        HRESULT expected;
        Variant result;
    };
    // Rounding goes to even, so 2.5 gives 2 and 3.5 gives 4; true converts to -1; 39743.5 is noon
    // of that day, and 0.25 with no date part prints only 6:00:00 AM.
    const Case cases[] = {
        {"text to I4", Variant("  1,234 "), VT_I4, S_OK, Variant(LONG{1234})},
        {"hex text to I4", Variant("&H1F"), VT_I4, S_OK, Variant(LONG{31})},
        {"text 2.5 to I4 rounds to even", Variant("2.5"), VT_I4, S_OK, Variant(LONG{2})},
        {"3.5 to I2 rounds to even", Variant(3.5), VT_I2, S_OK, Variant(SHORT{4})},
        {"bad text to I4", Variant("12abc"), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        {"I4 overflow to I2", Variant(LONG{40000}), VT_I2, DISP_E_OVERFLOW, Variant()},
        {"true to I4", Variant(true), VT_I4, S_OK, Variant(LONG{-1})},
        {"I4 to bool", Variant(LONG{7}), VT_BOOL, S_OK, Variant(true)},
        {"text True to bool", Variant("true"), VT_BOOL, S_OK, Variant(true)},
        {"text 0 to bool", Variant("0"), VT_BOOL, S_OK, Variant(false)},
        {"bool to text", Variant(true), VT_BSTR, S_OK, Variant("-1")},
        {"R8 to text", Variant(0.1), VT_BSTR, S_OK, Variant("0.1")},
        {"I4 to R8", Variant(LONG{-3}), VT_R8, S_OK, Variant(-3.0)},
        {"text to date", Variant("10/22/2008 2:05:00 PM"), VT_DATE, S_OK,
         Variant::Date(39743.0 + 14 * 3600.0 / 86400 + 300.0 / 86400)},
        {"date to text", Variant::Date(39743.5), VT_BSTR, S_OK, Variant("10/22/2008 12:00:00 PM")},
        {"date zero to text", Variant::Date(0.25), VT_BSTR, S_OK, Variant("6:00:00 AM")},
        {"empty to I4", Variant(), VT_I4, S_OK, Variant(LONG{0})},
        {"empty to text", Variant(), VT_BSTR, S_OK, Variant("")},
        {"null to I4", Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        {"null to text", Variant::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, Variant()},
        {"omitted to I4", Variant::Missing(), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        {"omitted to text", Variant::Missing(), VT_BSTR, DISP_E_TYPEMISMATCH, Variant()},
        {"text to dispatch", Variant("x"), VT_DISPATCH, DISP_E_TYPEMISMATCH, Variant()},
    };
    for (const Case& c : cases) {
        Variant converted;
        HRESULT hr = VariantChangeType(converted.ptr(), &c.source.get(), 0, c.target);
        EXPECT_EQ(hr, c.expected) << c.label;
        // Values are compared only when both the call and the expectation succeeded.
        if (FAILED(hr) || FAILED(c.expected)) continue;
        ASSERT_EQ(converted.type(), c.result.type()) << c.label;
        switch (c.target) {
            case VT_BSTR:
                EXPECT_EQ(Bstr(std::u16string_view(converted.get().bstrVal)).utf8(),
                          Bstr(std::u16string_view(c.result.get().bstrVal)).utf8())
                    << c.label;
                break;
            case VT_R8:
            case VT_DATE:
                EXPECT_NEAR(converted.get().dblVal, c.result.get().dblVal, 1e-9) << c.label;
                break;
            case VT_I2:
            case VT_BOOL:
                // VT_BOOL is read through iVal because boolVal and iVal are both 16-bit members of
                // the same union.
                EXPECT_EQ(converted.get().iVal, c.result.get().iVal) << c.label;
                break;
            default:
                EXPECT_EQ(converted.get().lVal, c.result.get().lVal) << c.label;
        }
    }
    // Without VARIANT_ALPHABOOL a bool converts to "-1", as the table shows; with it, false
    // becomes the word False.
    Variant alpha(false);
    ASSERT_EQ(alpha.ChangeType(VT_BSTR, VARIANT_ALPHABOOL), S_OK);
    EXPECT_EQ(std::u16string_view(alpha.get().bstrVal), u"False");
}

// The conversion reads the value through plVal, so 42 by reference becomes the text 42.
TEST(VariantTest, ByReferenceSourcesConvertAsTheirValues) {
    LONG number = 42;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_I4 | VT_BYREF;
    byRef.plVal = &number;
    Variant text;
    ASSERT_EQ(VariantChangeType(text.ptr(), &byRef, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string_view(text.get().bstrVal), u"42");
}

TEST(SafeArrayTest, VectorWithLowerBoundCopiesDeeply) {
    // Lower bound 1 and three elements give indices 1 to 3, so index 4 below fails with
    // DISP_E_BADINDEX.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 1, 3);
    ASSERT_NE(array, nullptr);
    LONG index = 1;
    Variant text("first");
    ASSERT_EQ(SafeArrayPutElement(array, &index, text.ptr()), S_OK);
    index = 3;
    Variant number(LONG{7});
    ASSERT_EQ(SafeArrayPutElement(array, &index, number.ptr()), S_OK);
    index = 4;
    EXPECT_EQ(SafeArrayPutElement(array, &index, number.ptr()), DISP_E_BADINDEX);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 3);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
    // Destroying the original first shows the copy holds its own strings.
    ASSERT_EQ(SafeArrayDestroy(array), S_OK);  // the copy owns its own strings
    Variant read;
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(copy, &index, read.Put()), S_OK);
    EXPECT_EQ(std::u16string_view(read.get().bstrVal), u"first");
    index = 3;
    ASSERT_EQ(SafeArrayGetElement(copy, &index, read.Put()), S_OK);
    EXPECT_EQ(read.get().lVal, 7);
    void* data = nullptr;
    // Accessing the data locks the array, and destroying it while locked fails with
    // DISP_E_ARRAYISLOCKED until SafeArrayUnaccessData.
    ASSERT_EQ(SafeArrayAccessData(copy, &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), DISP_E_ARRAYISLOCKED);
    SafeArrayUnaccessData(copy);

    Variant holder;
    // Setting vt and parray directly hands the copy to the Variant, which frees it when the
    // Variant is destroyed.
    holder.ptr()->vt = VT_ARRAY | VT_VARIANT;
    holder.ptr()->parray = copy;  // freed with the variant

    // With lower bound 0, index 2 is also offset 2 in the raw data.
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 4);
    BYTE value = 0xAB;
    index = 2;
    SafeArrayPutElement(bytes, &index, &value);
    ASSERT_EQ(SafeArrayAccessData(bytes, &data), S_OK);
    EXPECT_EQ(static_cast<BYTE*>(data)[2], 0xAB);
    SafeArrayUnaccessData(bytes);
    SafeArrayDestroy(bytes);
}

}  // namespace
