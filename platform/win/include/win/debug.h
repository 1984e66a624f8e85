// The debugger output (OutputDebugString). Nobody attaches a debugger here: the text goes to
// standard error when the environment variable STANDIN_DEBUG_OUTPUT is "1", else nowhere.
#pragma once

#include <string_view>

namespace win {

void OutputDebugString(std::string_view text);

}  // namespace win
