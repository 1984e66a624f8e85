// mSystem: the operating-system helpers the host calls everywhere. The window helpers
// (OnTop, NotOnTop, EnableCloseButton, CloseWindowsByTitle) are in app/window.h, the
// debug log in app/debug_log.h.
#pragma once

#include <string>
#include <string_view>

namespace plenara {

struct Host;

// True when desk (the calendar client) runs: its named mutex "_outlook_mutex_" can be
// opened. Pending events run before and after. Errors are logged and give false.
bool IsOutlook(Host& host);

// A new GUID in its 38-character registry form; "" when none can be made.
std::string NewGUID();

// The path of a special folder (26: application data), cut at the first NUL; "" on failure.
std::string GetSpecialFolder(int csidl);

// The user's login name; "" on failure.
std::string GetWindowsUserName();

// The name of the profile the host's session logs on to (the default profile); "" when
// there is none.
std::string GetProfileName();

// The text up to the first NUL.
std::string TrimNull(std::string_view text);

// Every apostrophe doubled, for use inside an SQL string literal.
std::string SqlQuote(std::string_view text);

// With a folder (a file given too ignores it): true for an existing folder. With a file:
// true when its folder holds an entry of that name, compared without regard to case,
// whatever the entry's kind or attributes. Both empty or errors: false.
bool FileExists(std::string_view file, std::string_view folder = {});

// The folder of the running program, ending in "/".
std::string ProgramFolder();

}  // namespace plenara
