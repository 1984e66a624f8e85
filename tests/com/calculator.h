// The interface of the test server's class, shared by the server and the tests.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "com/automation.h"
#include "com/dispatch.h"

namespace comtest {

using namespace com;

// Identifiers passed to the platform calls that look up the class and its type library.
inline constexpr CLSID CLSID_Calculator = MakeGuid("6F1C2B8E-3D4A-4E5B-9C7D-8E9F0A1B2C3D");
inline constexpr GUID LIBID_ComTest = MakeGuid("6F1C2B8E-3D4A-4E5B-9C7D-8E9F0A1B2C40");

// The dual interface the tests call both directly and through IDispatch; kIid is what
// QueryInterface and the global table calls ask for, and Base names the parent interface.
struct ICalculator : IDispatch {
    static constexpr IID kIid = MakeGuid("6F1C2B8E-3D4A-4E5B-9C7D-8E9F0A1B2C3E");
    using Base = IDispatch;
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT Flip(VARIANT_BOOL* value) = 0;     // in/out
    virtual HRESULT CallerThread(LONG* threadId) = 0;  // the thread the call runs on
    virtual HRESULT Describe(VARIANT value, VARIANT optional, BSTR* text) = 0;
    virtual HRESULT Scale(LONG value, LONG factor, LONG* result) = 0;  // factor: default 10

  protected:
    // Protected so no one deletes the object through an interface pointer; its lifetime is managed
    // by reference counting.
    ~ICalculator() = default;
};

// The member table of ICalculator, for IDispatch.
inline const DispatchTable<ICalculator>& CalculatorTable() {
    // Built once on first use; lookups ignore case, and Name has both a get and a put entry under
    // the same id 2, while Scale's factor defaults to 10 when left out.
    static const auto table =
        DispatchTable<ICalculator>()
            .Add("Add", 1, MemberKind::kMethod, &ICalculator::Add, {{"a"}, {"b"}})
            .Add("Name", 2, MemberKind::kGet, &ICalculator::get_Name)
            .Add("Name", 2, MemberKind::kPut, &ICalculator::put_Name, {{"value"}})
            .Add("Flip", 3, MemberKind::kMethod, &ICalculator::Flip, {{"value", ParamDir::kInOut}})
            .Add("CallerThread", 4, MemberKind::kGet, &ICalculator::CallerThread)
            .Add("Describe", 5, MemberKind::kMethod, &ICalculator::Describe,
                 {{"value"}, {"optional", ParamDir::kIn, true}})
            .Add("Scale", 6, MemberKind::kMethod, &ICalculator::Scale,
                 {{"value"}, {"factor", ParamDir::kIn, true, VT_EMPTY, 10}});
    return table;
}

// The class behind ICalculator, counted in `module`.
class Calculator final
    : public ComObject<Calculator, DispatchImpl<ICalculator, &comtest::CalculatorTable>>,
      ModuleCounted {
  public:
    // ModuleCounted counts the object in `module`, so objects() goes up while it lives and back to
    // zero when it is released.
    explicit Calculator(ServerModule& module) : ModuleCounted(module) {}
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (sum == nullptr) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT get_Name(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = name_.Copy();
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override {
        name_ = Bstr(BstrView(name));
        return S_OK;
    }
    HRESULT Flip(VARIANT_BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = *value ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    // Uses the same hash and mask as the tests' ThisThread, so the values compare equal on the
    // same thread.
    HRESULT CallerThread(LONG* threadId) override {
        *threadId = static_cast<LONG>(std::hash<std::thread::id>{}(std::this_thread::get_id()) &
                                      0x7FFFFFFF);
        return S_OK;
    }
    HRESULT Describe(VARIANT value, VARIANT optional, BSTR* text) override {
        Variant copy(value);
        if (FAILED(copy.ChangeType(VT_BSTR))) return DISP_E_TYPEMISMATCH;
        // Attach takes ownership of the detached string, so it is freed once its text is copied
        // into result.
        std::u16string result(Bstr::Attach(copy.Detach().bstrVal).view());
        // An omitted optional arrives as VT_ERROR with DISP_E_PARAMNOTFOUND, so Describe(5) gives
        // "5 (no option)" and Describe(5, true) gives "5".
        if (optional.vt == VT_ERROR && optional.scode == DISP_E_PARAMNOTFOUND)
            result += u" (no option)";
        *text = Bstr(result).Detach();
        return S_OK;
    }

    HRESULT Scale(LONG value, LONG factor, LONG* result) override {
        *result = value * factor;
        return S_OK;
    }

  private:
    Bstr name_{u"calculator"};
};

}  // namespace comtest
