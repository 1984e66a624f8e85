// An in-process server for the tests: one class, Calculator, with the four exports.
#include "calculator.h"
#include "com/activation.h"
#include "com/registrar.h"

namespace {

using namespace com;
using comtest::Calculator;
using comtest::CLSID_Calculator;
using comtest::ICalculator;

ServerModule g_module;  // this library's object and lock counts

constexpr const char* kScript = R"(
HKCR
{
    NoRemove AppID
    {
        'ComTestServer.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
    ComTest.Calculator.1 = s 'Calculator Class'
    {
        CLSID = s '%CLSID%'
    }
    ComTest.Calculator = s 'Calculator Class'
    {
        CLSID = s '%CLSID%'
        CurVer = s 'ComTest.Calculator.1'
    }
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'Calculator Class'
        {
            ProgID = s 'ComTest.Calculator.1'
            VersionIndependentProgID = s 'ComTest.Calculator'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            val AppID = s '%APPID%'
            'TypeLib' = s '%LIBID%'
        }
    }
}
)";

Replacements ScriptReplacements() {
    return {{"MODULE", ModulePath(reinterpret_cast<const void*>(&ScriptReplacements))},
            {"APPID", ""},
            {"CLSID", win::GuidToString(CLSID_Calculator)},
            {"LIBID", win::GuidToString(comtest::LIBID_ComTest)}};
}

TypeLibDescription TypeLibrary() {
    return {comtest::LIBID_ComTest,
            1,
            0,
            "ComTest 1.0 Type Library",
            ModulePath(reinterpret_cast<const void*>(&TypeLibrary)),
            {{ICalculator::kIid, "ICalculator"}}};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** object) {
    if (clsid == nullptr || iid == nullptr || object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (*clsid != CLSID_Calculator) return CLASS_E_CLASSNOTAVAILABLE;
    return MakeObject<ClassFactory<Calculator>>(g_module)->QueryInterface(*iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return g_module.CanUnload() ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    HRESULT hr = RunRegistrationScript(kScript, ScriptReplacements(), true);
    return FAILED(hr) ? hr : RegisterTypeLibKeys(TypeLibrary());
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    HRESULT hr = RunRegistrationScript(kScript, ScriptReplacements(), false);
    HRESULT typeLib = UnregisterTypeLibKeys(TypeLibrary());
    return FAILED(hr) ? hr : typeLib;
}

}  // extern "C"
