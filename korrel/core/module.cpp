/*
 * Builds the registry scripts that register the library as an in-process server and runs them.
 * There is one script for the module's AppID, one for each class of the type library keyed by its
 * resource number, and then the type library's own keys. RegisterServer fills in %MODULE% and
 * %APPID% and stops at the first failing script when registering, but goes through every script
 * when unregistering.
 */
#include "module.h"

#include "com/registrar.h"

namespace korrel {

namespace {

constexpr const char* kModuleScript = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'korrel3'
        'korrel3.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

// Writes the ProgID and the version-independent ProgID, both naming the CLSID, with CurVer leading
// from the independent name to the versioned one. The CLSID key names both ProgIDs, the server
// path as %MODULE%, the class's threading model, the type library and the AppID.
std::string ClassScript(const korrel3::typelib::CoClass& c, const std::string& libid) {
    const std::string clsid = win::GuidToString(c.clsid);
    const std::string progId = c.progId();
    const std::string independent = c.versionIndependentProgId();
    const std::string description = c.description();
    return "HKCR\n{\n"
           "    " +
           progId + " = s '" + description +
           "'\n    {\n"
           "        CLSID = s '" +
           clsid +
           "'\n    }\n"
           "    " +
           independent + " = s '" + description +
           "'\n    {\n"
           "        CLSID = s '" +
           clsid +
           "'\n"
           "        CurVer = s '" +
           progId +
           "'\n    }\n"
           "    NoRemove CLSID\n    {\n"
           "        ForceRemove " +
           clsid + " = s '" + description +
           "'\n        {\n"
           "            ProgID = s '" +
           progId +
           "'\n"
           "            VersionIndependentProgID = s '" +
           independent +
           "'\n"
           "            ForceRemove 'Programmable'\n"
           "            InprocServer32 = s '%MODULE%'\n            {\n"
           "                val ThreadingModel = s '" +
           c.threadingModel +
           "'\n            }\n"
           "            'TypeLib' = s '" +
           libid +
           "'\n"
           "            val AppID = s '%APPID%'\n        }\n    }\n}\n";
}

// The same description serves registering and unregistering: the library's identifier, version and
// help, the module path as its file, and each interface's IID and name.
com::TypeLibDescription TypeLibKeys(const std::string& modulePath) {
    const auto& library = korrel3::typelib::TypeLibrary();
    com::TypeLibDescription keys{library.libid, library.major, library.minor,
                                 library.help,  modulePath,    {}};
    for (const auto& i : library.interfaces)
        keys.interfaces.emplace_back(i.iid, i.name);
    return keys;
}

}  // namespace

com::ServerModule& Module() {
    // A function-local static, built on the first call; the language makes its initialisation safe
    // when the first calls race.
    static com::ServerModule module;
    return module;
}

std::map<int, std::string> RegistrationScripts() {
    const auto& library = korrel3::typelib::TypeLibrary();
    // Being a std::map, the scripts run in ascending resource order, so the module's script (101)
    // runs before the classes' scripts.
    std::map<int, std::string> scripts{{101, kModuleScript}};
    for (const auto& c : library.classes)
        scripts[c.scriptResource] = ClassScript(c, win::GuidToString(library.libid));
    return scripts;
}

HRESULT RegisterServer(const std::string& modulePath, bool registering) {
    const com::Replacements replacements{{"MODULE", modulePath}, {"APPID", kModuleAppId}};
    HRESULT result = com::S_OK;
    for (const auto& [resource, script] : RegistrationScripts()) {
        HRESULT hr = com::RunRegistrationScript(script, replacements, registering);
        if (com::FAILED(hr)) {
            if (registering) return hr;
            result = hr;  // unregistering goes on, so that as much as possible goes
        }
    }
    // The type library is handled after the scripts, even when some unregistration script failed;
    // a script failure is returned ahead of the type library's result.
    HRESULT hr = registering ? com::RegisterTypeLibKeys(TypeLibKeys(modulePath))
                             : com::UnregisterTypeLibKeys(TypeLibKeys(modulePath));
    return com::FAILED(result) ? result : hr;
}

}  // namespace korrel
