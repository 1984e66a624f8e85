// Value types and data as reg.exe writes and reads them on the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/registry.h"

namespace regtool {

// "REG_SZ" for 1 and so on; "REG_NONE" for types it does not know.
std::string TypeName(win::DWORD type);
std::optional<win::DWORD> TypeFromName(const std::string& name);

// The data as `reg query` shows it.
std::string DataText(win::DWORD type, const std::vector<win::BYTE>& data);

// The bytes to store for `/d text`; nothing when the text does not fit the type.
std::optional<std::vector<win::BYTE>> DataFromText(win::DWORD type, const std::string& text,
                                                   char separator);

}  // namespace regtool
