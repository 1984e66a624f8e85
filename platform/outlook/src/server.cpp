// The four exports of the RDO server library, and its registration: one script, run for
// each creatable class with that class's identities.
#include "com/activation.h"
#include "com/registrar.h"
#include "com/server_exports.h"
#include "safe_appointment.h"
#include "session.h"
#include "win/guid.h"

namespace {

using namespace rdo;

// Registrar script with %NAME% placeholders that Register fills for each class; MODULE becomes
// this library's path and LIBID the type library. NoRemove keeps the shared CLSID key when
// unregistering, while ForceRemove deletes the class's key with everything under it.
constexpr const char* kClassScript = R"(
HKCR
{
    %PROGID%.1 = s '%DESCRIPTION%'
    {
        CLSID = s '%CLSID%'
    }
    %PROGID% = s '%DESCRIPTION%'
    {
        CLSID = s '%CLSID%'
        CurVer = s '%PROGID%.1'
    }
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s '%DESCRIPTION%'
        {
            ProgID = s '%PROGID%.1'
            VersionIndependentProgID = s '%PROGID%'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '%LIBID%'
        }
    }
}
)";

// One creatable class; the script appends ".1" to progId, so "Redemption.RDOSession" also
// registers "Redemption.RDOSession.1" and names it as its CurVer.
struct ClassEntry {
    const com::CLSID& clsid;
    const char* progId;  // version independent
    const char* description;
    com::MakeFactoryFn make;
};

constexpr ClassEntry kClasses[] = {
    {CLSID_RDOSession, "Redemption.RDOSession", "RDOSession Class", &com::MakeFactory<RDOSession>},
    {CLSID_SafeAppointmentItem, "Redemption.SafeAppointmentItem", "SafeAppointmentItem Class",
     &com::MakeFactory<SafeAppointmentItem>},
};

// The address of this function lies inside this library, so ModulePath yields the library's file
// rather than the host process's.
std::string ThisModule() {
    return com::ModulePath(reinterpret_cast<const void*>(&ThisModule));
}

// Built the same way for registering and unregistering, so removal targets the keys that
// registration wrote.
com::TypeLibDescription TypeLibrary() {
    return {LIBID_Redemption,
            1,
            0,
            "Redemption-style objects 1.0 Type Library",
            ThisModule(),
            {{IRDOSession::kIid, "IRDOSession"},
             {IRDOStores::kIid, "IRDOStores"},
             {IRDOStore::kIid, "IRDOStore"},
             {IRDOStoreEvents::kIid, "IRDOStoreEvents"},
             {IRDOFolders::kIid, "IRDOFolders"},
             {IRDOFolder::kIid, "IRDOFolder"},
             {IRDOItems::kIid, "IRDOItems"},
             {IRDOMail::kIid, "IRDOMail"},
             {IRDORecipients::kIid, "IRDORecipients"},
             {IRDORecipient::kIid, "IRDORecipient"},
             {ISafeAppointmentItem::kIid, "ISafeAppointmentItem"}}};
}

// When registering, the first failing class stops everything and no type library keys are written.
// When unregistering, every class and the type library are still attempted, and a class failure is
// reported in preference to the type library's result.
HRESULT Register(bool registering) {
    HRESULT result = com::S_OK;
    for (const ClassEntry& entry : kClasses) {
        const com::Replacements replacements{{"MODULE", ThisModule()},
                                             {"CLSID", win::GuidToString(entry.clsid)},
                                             {"PROGID", entry.progId},
                                             {"DESCRIPTION", entry.description},
                                             {"LIBID", win::GuidToString(LIBID_Redemption)}};
        HRESULT hr = com::RunRegistrationScript(kClassScript, replacements, registering);
        if (com::FAILED(hr) && registering) return hr;
        if (com::FAILED(hr)) result = hr;  // unregistering removes as much as it can
    }
    HRESULT hr = registering ? com::RegisterTypeLibKeys(TypeLibrary())
                             : com::UnregisterTypeLibKeys(TypeLibrary());
    return com::FAILED(result) ? result : hr;
}

}  // namespace

// kClasses supplies the class factories, and Register serves both registration directions.
COM_INPROC_SERVER_EXPORTS(Module(), kClasses, Register)
