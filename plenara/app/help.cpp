#include "app/help.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/host.h"

namespace plenara {

bool OpenHelpTopic(Host& host, const std::string& topic) {
    std::string path = host.instDir + "help/" + topic;
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)))) return true;
    host.Log(ErrorInfo{53, "File not found: " + path, "Plenara", 10}, "mSystem_OpenHelpTopic()", 10,
             LineComment(10));
    return false;
}

}  // namespace plenara
