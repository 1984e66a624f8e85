#include <gtest/gtest.h>

#include "calculator.h"
#include "com/connection.h"

namespace {

using namespace com;
using comtest::Calculator;
using comtest::ICalculator;

class DispatchTest : public ::testing::Test {
protected:
    ServerModule module_;
    ComPtr<Calculator> object_ = MakeObject<Calculator>(module_);
    IDispatch* dispatch() { return static_cast<ICalculator*>(object_.Get()); }
};

TEST_F(DispatchTest, CallsMembersByNameWithoutRegardToCase) {
    std::vector<Variant> args{Variant(LONG{2}), Variant("40")};
    Variant result;
    ASSERT_EQ(InvokeByName(dispatch(), u"aDD", DISPATCH_METHOD, args, result.Put()), S_OK);
    EXPECT_EQ(result.type(), VT_I4);
    EXPECT_EQ(result.get().lVal, 42);

    std::vector<Variant> value{Variant("renamed")};
    ASSERT_EQ(InvokeByName(dispatch(), u"Name", DISPATCH_PROPERTYPUT, value, nullptr), S_OK);
    std::vector<Variant> none;
    ASSERT_EQ(InvokeByName(dispatch(), u"name", DISPATCH_PROPERTYGET, none, result.Put()), S_OK);
    EXPECT_EQ(std::u16string_view(result.get().bstrVal), u"renamed");

    EXPECT_EQ(InvokeByName(dispatch(), u"Subtract", DISPATCH_METHOD, none, result.Put()), DISP_E_MEMBERNOTFOUND);
    std::vector<Variant> one{Variant(LONG{1})};
    EXPECT_EQ(InvokeByName(dispatch(), u"Add", DISPATCH_METHOD, one, result.Put()), DISP_E_PARAMNOTFOUND);
    std::vector<Variant> wrong{Variant("x"), Variant(LONG{1})};
    EXPECT_EQ(InvokeByName(dispatch(), u"Add", DISPATCH_METHOD, wrong, result.Put()), DISP_E_TYPEMISMATCH);
}

TEST_F(DispatchTest, InOutArgumentsWriteBackAndOptionalsMayBeLeftOut) {
    VARIANT_BOOL flag = VARIANT_FALSE;
    Variant byRef;
    byRef.ptr()->vt = VT_BOOL | VT_BYREF;
    byRef.ptr()->pboolVal = &flag;
    std::vector<Variant> args{byRef};
    ASSERT_EQ(InvokeByName(dispatch(), u"Flip", DISPATCH_METHOD, args, nullptr), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);

    Variant result;
    std::vector<Variant> justValue{Variant(LONG{5})};
    ASSERT_EQ(InvokeByName(dispatch(), u"Describe", DISPATCH_METHOD, justValue, result.Put()), S_OK);
    EXPECT_EQ(std::u16string_view(result.get().bstrVal), u"5 (no option)");
    std::vector<Variant> both{Variant(LONG{5}), Variant(true)};
    ASSERT_EQ(InvokeByName(dispatch(), u"Describe", DISPATCH_METHOD, both, result.Put()), S_OK);
    EXPECT_EQ(std::u16string_view(result.get().bstrVal), u"5");

    LPCOLESTR names[] = {u"describe", u"OPTIONAL"};
    DISPID ids[2];
    ASSERT_EQ(dispatch()->GetIDsOfNames(GUID_NULL, names, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 1);
}

TEST_F(DispatchTest, QueryInterfaceAnswersTheDualInterfaceAndItsBases) {
    auto unknown = QueryTo<IUnknown>(dispatch());
    auto asDispatch = QueryTo<IDispatch>(unknown.Get());
    auto asCalculator = QueryTo<ICalculator>(asDispatch.Get());
    EXPECT_TRUE(unknown && asDispatch && asCalculator);
    EXPECT_FALSE(QueryTo<IConnectionPointContainer>(unknown.Get()));
    EXPECT_EQ(module_.objects(), 1);
    object_.Reset();
    unknown.Reset();
    asDispatch.Reset();
    asCalculator.Reset();
    EXPECT_EQ(module_.objects(), 0);
}

}  // namespace
