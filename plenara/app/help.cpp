/*
 * Takes a form out of its top-most state, then asks the helper library, when there is one, to show
 * a help topic.
 */
#include "app/help.h"

#include "app/host.h"
#include "app/window.h"

namespace plenara {

void ShowHelpTopic(Host& host, QWidget* form, const std::string& topic) {
    NotOnTop(host, form);
    if (host.lib) host.lib->ShowContextHelp(topic);
}

}  // namespace plenara
