/*
 * Reads STANDIN_DEBUG_OUTPUT on every call, so setting it while running takes effect at once;
 * write errors and short writes are ignored.
 */
#include "win/debug.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace win {

void OutputDebugString(std::string_view text) {
    const char* wanted = std::getenv("STANDIN_DEBUG_OUTPUT");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0 || text.empty()) return;
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());  // one write a text
    (void)ignored;
}

}  // namespace win
