// An in-process server for the tests: one class, Calculator, with the four exports.
#include "calculator.h"
#include "com/activation.h"
#include "com/registrar.h"
#include "com/server_exports.h"

namespace {

using namespace com;
using comtest::Calculator;
using comtest::CLSID_Calculator;
using comtest::ICalculator;

ServerModule g_module;  // this library's object and lock counts

// The registration script. Each %NAME% placeholder is filled from ScriptReplacements, and Register
// runs this one text both to add and to remove the keys, with its flag choosing which.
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
    // ModulePath is given the address of this very function, which lies inside this library, to
    // get the module path that the script writes as InprocServer32.
    return {{"MODULE", ModulePath(reinterpret_cast<const void*>(&ScriptReplacements))},
            {"APPID", ""},
            {"CLSID", win::GuidToString(CLSID_Calculator)},
            {"LIBID", win::GuidToString(comtest::LIBID_ComTest)}};
}

// Built afresh on each call. Register passes it both when adding and when removing the type
// library keys, and ICalculator is the one interface it lists.
TypeLibDescription TypeLibrary() {
    return {comtest::LIBID_ComTest,
            1,
            0,
            "ComTest 1.0 Type Library",
            ModulePath(reinterpret_cast<const void*>(&TypeLibrary)),
            {{ICalculator::kIid, "ICalculator"}}};
}

struct ClassEntry {
    // A reference, so the table keeps no copy of the CLSID it names.
    const CLSID& clsid;
    MakeFactoryFn make;
};

constexpr ClassEntry kClasses[] = {{CLSID_Calculator, &MakeFactory<Calculator>}};

// Only a failed registration stops at the script. Unregistering goes on to remove the type library
// keys, then reports the script's failure ahead of the type library's result. For example, a
// failed script with a successful type library step still returns the script's HRESULT.
HRESULT Register(bool registering) {
    HRESULT hr = RunRegistrationScript(kScript, ScriptReplacements(), registering);
    if (FAILED(hr) && registering) return hr;
    HRESULT typeLib = registering ? RegisterTypeLibKeys(TypeLibrary())
                                  : UnregisterTypeLibKeys(TypeLibrary());
    return FAILED(hr) ? hr : typeLib;
}

}  // namespace

COM_INPROC_SERVER_EXPORTS(g_module, kClasses, Register)
