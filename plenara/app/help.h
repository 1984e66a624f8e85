// The help topics: one HTML page per topic in the installation's "help" folder.
#pragma once

#include <string>

namespace plenara {

struct Host;

// Opens InstDir/help/<topic> in the desktop's viewer. False when it could not be opened
// (logged as "mSystem_OpenHelpTopic()").
bool OpenHelpTopic(Host& host, const std::string& topic);

}  // namespace plenara
