// The help buttons: a form drops its top-most state (so the help viewer can come in front)
// and the helper library opens the topic, a page in its help folder. Errors are ignored.
#pragma once

#include <string>

class QWidget;

namespace plenara {

struct Host;

void ShowHelpTopic(Host& host, QWidget* form, const std::string& topic);

}  // namespace plenara
