/*
 * Shows a prompt request as a modal QMessageBox with Qt's icon for the request's icon, and turns
 * the button pressed into a PromptAnswer.
 */
#include "app/prompt.h"

#include <QMessageBox>

namespace plenara {
namespace {

// kNone, and any value the switch does not name, shows no icon.
QMessageBox::Icon IconFor(PromptIcon icon) {
    switch (icon) {
        case PromptIcon::kInformation:
            return QMessageBox::Information;
        case PromptIcon::kExclamation:
            return QMessageBox::Warning;
        case PromptIcon::kQuestion:
            return QMessageBox::Question;
        case PromptIcon::kCritical:
            return QMessageBox::Critical;
        case PromptIcon::kNone:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

PromptAnswer MessageBoxPrompt::Ask(const PromptRequest& request) {
    bool yesNo = request.buttons == PromptButtons::kYesNo;
    QMessageBox box(IconFor(request.icon), QString::fromStdString(request.title),
                    QString::fromStdString(request.text),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    // The window flag must be set before exec shows the box.
    if (request.topMost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Blocks until the box is closed; any button or closing the window ends it.
    int answer = box.exec();
    // An OK box answers kOk however it was closed.
    if (!yesNo) return PromptAnswer::kOk;
    // Any result other than Yes counts as No, closing the window included.
    return answer == QMessageBox::Yes ? PromptAnswer::kYes : PromptAnswer::kNo;
}

}  // namespace plenara
