/*
 * Appends timestamped step entries to the debug log in the host's data folder, and only while
 * host.debugLog is set; GeneralDateNow stamps each line with the local short date and long time.
 */
#include "app/debug_log.h"

#include <fstream>

#include "app/host.h"
#include "win/time.h"

namespace plenara {
namespace {

// The local time in the general date format: short date, a blank, long time.
std::string GeneralDateNow() {
    win::SYSTEMTIME now{};
    win::GetLocalTime(&now);
    return win::FormatDate(win::DATE_SHORTDATE, now) + " " + win::FormatTime(0, now);
}

}  // namespace

void DebugLog(const Host& host, long step, const std::string& heading, const std::string& note) {
    if (!host.debugLog) return;
    // Any failure is swallowed, so logging never raises into the procedure being traced.
    try {
        // Opening in binary mode keeps the explicit CR LF endings unchanged; a file that will not
        // open drops the entry.
        std::ofstream file(host.myDir + kDebugLogName, std::ios::binary | std::ios::app);
        if (!file) return;
        std::string entry;
        if (!heading.empty())
            entry += GeneralDateNow() + "=========== Sub/Func " + heading + ":\r\n";
        entry += GeneralDateNow() + "  Step=" + std::to_string(step);
        if (!note.empty()) entry += "     Note=" + note;
        entry += "\r\n";
        file << entry;
    } catch (...) {
    }
}

}  // namespace plenara
