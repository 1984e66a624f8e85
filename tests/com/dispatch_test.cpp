/*
 * Tests the IDispatch side of Calculator: lookup by name without regard to case, argument
 * conversion and errors, in/out and optional parameters with declared defaults, GetIDsOfNames for
 * a method and its parameter, QueryInterface and object counting, and connection points on a small
 * Source and Sink pair. The fixture builds one Calculator per test.
 */
#include <gtest/gtest.h>

#include "calculator.h"
#include "com/connection.h"

namespace {

using namespace com;
using comtest::Calculator;
using comtest::ICalculator;

class DispatchTest : public ::testing::Test {
  protected:
    // Declared before object_, so the object is counted in it and destroyed before it.
    ServerModule module_;
    ComPtr<Calculator> object_ = MakeObject<Calculator>(module_);
    // The cast through ICalculator picks the IDispatch base that the dispatch table serves.
    IDispatch* dispatch() { return static_cast<ICalculator*>(object_.Get()); }
};

TEST_F(DispatchTest, CallsMembersByNameWithoutRegardToCase) {
    // The text "40" is converted to LONG, so 2 plus 40 gives 42.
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

    EXPECT_EQ(InvokeByName(dispatch(), u"Subtract", DISPATCH_METHOD, none, result.Put()),
              DISP_E_MEMBERNOTFOUND);
    std::vector<Variant> one{Variant(LONG{1})};
    // Only one of the two required arguments is given, which yields DISP_E_PARAMNOTFOUND.
    EXPECT_EQ(InvokeByName(dispatch(), u"Add", DISPATCH_METHOD, one, result.Put()),
              DISP_E_PARAMNOTFOUND);
    std::vector<Variant> wrong{Variant("x"), Variant(LONG{1})};
    // The text "x" cannot become a LONG, which yields DISP_E_TYPEMISMATCH.
    EXPECT_EQ(InvokeByName(dispatch(), u"Add", DISPATCH_METHOD, wrong, result.Put()),
              DISP_E_TYPEMISMATCH);
}

TEST_F(DispatchTest, InOutArgumentsWriteBackAndOptionalsMayBeLeftOut) {
    VARIANT_BOOL flag = VARIANT_FALSE;
    Variant byRef;
    // A by-reference bool, so Flip's write reaches the local flag.
    byRef.ptr()->vt = VT_BOOL | VT_BYREF;
    byRef.ptr()->pboolVal = &flag;
    std::vector<Variant> args{byRef};
    ASSERT_EQ(InvokeByName(dispatch(), u"Flip", DISPATCH_METHOD, args, nullptr), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);

    Variant result;
    std::vector<Variant> justValue{Variant(LONG{5})};
    ASSERT_EQ(InvokeByName(dispatch(), u"Describe", DISPATCH_METHOD, justValue, result.Put()),
              S_OK);
    EXPECT_EQ(std::u16string_view(result.get().bstrVal), u"5 (no option)");
    std::vector<Variant> both{Variant(LONG{5}), Variant(true)};
    ASSERT_EQ(InvokeByName(dispatch(), u"Describe", DISPATCH_METHOD, both, result.Put()), S_OK);
    EXPECT_EQ(std::u16string_view(result.get().bstrVal), u"5");

    std::vector<Variant> noFactor{Variant(LONG{4})};
    ASSERT_EQ(InvokeByName(dispatch(), u"Scale", DISPATCH_METHOD, noFactor, result.Put()), S_OK);
    // Only the value is passed, so factor takes its declared default of 10, and 4 times 10 gives
    // 40.
    EXPECT_EQ(result.get().lVal, 40);  // the declared default
    std::vector<Variant> withFactor{Variant(LONG{4}), Variant(LONG{3})};
    ASSERT_EQ(InvokeByName(dispatch(), u"Scale", DISPATCH_METHOD, withFactor, result.Put()), S_OK);
    EXPECT_EQ(result.get().lVal, 12);

    // The first name maps to a member id and each further name to that member's parameter
    // position, so "OPTIONAL" maps to Describe's second parameter, 1, regardless of case.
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
    // Four references to the same object still count as one object.
    EXPECT_EQ(module_.objects(), 1);
    object_.Reset();
    unknown.Reset();
    asDispatch.Reset();
    asCalculator.Reset();
    EXPECT_EQ(module_.objects(), 0);
}

}  // namespace

namespace {

using namespace com;

struct ISourceEvents : IDispatch {
    static constexpr IID kIid = MakeGuid("1992FBD9-AC6A-426C-AC58-93A7A7FE2B2F");
    using Base = IDispatch;

  protected:
    ~ISourceEvents() = default;
};

// An object that offers ISourceEvents, and a sink for it.
class Source final : public ComObject<Source, IConnectionPointContainer> {
  public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return points_.EnumConnectionPoints(points);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        return points_.FindConnectionPoint(iid, point);
    }
    // Takes this as the container and offers one interface, ISourceEvents.
    ConnectionPoints points_{this, {ISourceEvents::kIid}};
};

class Sink final : public ComObject<Sink, ISourceEvents> {
  public:
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Accepts every event and ignores its arguments.
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return S_OK;
    }
};

TEST(ConnectionPointTest, SinksAdviseAndUnadvise) {
    auto source = MakeObject<Source>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(source->FindConnectionPoint(ISourceEvents::kIid, point.Put()), S_OK);
    // An interface the source does not offer fails with CONNECT_E_NOCONNECTION, so the connection
    // point is looked up again afterwards.
    EXPECT_EQ(source->FindConnectionPoint(IDispatch::kIid, point.Put()), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(source->FindConnectionPoint(ISourceEvents::kIid, point.Put()), S_OK);
    auto sink = MakeObject<Sink>();
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<ISourceEvents*>(sink.Get()), &cookie), S_OK);
    EXPECT_EQ(source->points_.Sinks(ISourceEvents::kIid).size(), 1u);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(point->GetConnectionPointContainer(container.Put()), S_OK);
    EXPECT_EQ(container.Get(), static_cast<IConnectionPointContainer*>(source.Get()));
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // The cookie is removed on the first Unadvise, so a repeat fails and the sink list is left
    // empty.
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_TRUE(source->points_.Sinks(ISourceEvents::kIid).empty());
}

}  // namespace
