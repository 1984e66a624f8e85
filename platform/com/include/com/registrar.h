// Registration scripts, as in-process servers describe their registry keys, and the keys of
// a type library.
//
// Script syntax (one root per block; names and values may be 'quoted'):
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {B95EEE80-C751-4B04-9B50-D554C60F1372} = s 'Library Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Registering creates every key and sets the default value ("= type value") and named
// values ("val Name = type value"); a ForceRemove key is deleted with its tree first; a
// Delete key is deleted. Unregistering deletes ForceRemove keys with their tree, the named
// values listed, and every other key once it has no sub-keys left, except NoRemove keys.
// Types: s (string), d (32-bit number, decimal or 0x hex), b (hexadecimal bytes),
// m (strings separated by \0). "%NAME%" is replaced from the replacement map; "%%" is "%".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/unknown.h"

namespace com {

using Replacements = std::map<std::string, std::string>;

// Runs a script in register or unregister mode. E_INVALIDARG for a script that does not
// parse (nothing is changed then), HRESULT_FROM_WIN32 of a registry failure.
HRESULT RunRegistrationScript(std::string_view script, const Replacements& replacements,
                              bool registering);

// Registers (or removes) `program` as the local server of `clsid` under the ProgID `progId`
// (HKCR\<progId>\CLSID, HKCR\CLSID\{clsid} with ProgID and LocalServer32); COM starts it
// with "-Embedding". The names must not hold a quote.
HRESULT RegisterLocalServer(std::string_view progId, REFCLSID clsid, std::string_view description,
                            std::string_view program, bool registering);

struct TypeLibDescription {
    GUID libid;
    WORD major = 1;
    WORD minor = 0;
    std::string helpString;                               // "korrel 3.0 Type Library"
    std::string path;                                     // the file that holds the type library
    std::vector<std::pair<IID, std::string>> interfaces;  // dual and dispatch interfaces
};

// HKCR\TypeLib\{LIBID}\<major.minor> and HKCR\Interface\{IID} for each interface.
HRESULT RegisterTypeLibKeys(const TypeLibDescription& library);
HRESULT UnregisterTypeLibKeys(const TypeLibDescription& library);

}  // namespace com
