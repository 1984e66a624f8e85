// Names people know properties by: the canonical names of well-known tags and of the named
// properties of the common property sets, for listings.
#pragma once

#include <string>

#include "mapi/name_map.h"

namespace storetool {

using namespace mapi;

// "0x0037001F PidTagSubject"; for a named property "0x8003001F PSETID_Appointment/0x8208
// PidLidLocation" (set and id or name, as `names` gives them).
std::string TagName(NameMap& names, ULONG tag);

}  // namespace storetool
