#include "app/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QWidget>
#include <QWindow>

#include "app/host.h"

namespace plenara {
namespace {

constexpr char kCloseDisabled[] = "plenaraCloseDisabled";
constexpr char kCloseGuardName[] = "plenaraCloseGuard";

constexpr char kUnloading[] = "plenaraUnloading";

// Refuses to close a window whose Close button is disabled, unless the program unloads it
// (UnloadWindow): the window manager's close requests and stray close() calls are ignored.
class CloseGuard : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && watched->property(kCloseDisabled).toBool() &&
            !watched->property(kUnloading).toBool()) {
            event->ignore();
            return true;
        }
        return false;
    }
};

// Changes the window flags and shows the window again where it was when the change hid it.
// A shown window keeps its native window and is told the new flags: setWindowFlags would
// hide it, and hiding a dialog ends the modal loop it runs in.
void SetFlagsKeepingPlace(QWidget* form, Qt::WindowFlags flags) {
    if (flags == form->windowFlags()) return;
    if (form->isVisible() && form->windowHandle() != nullptr) {
        form->overrideWindowFlags(flags);
        form->windowHandle()->setFlags(flags);
        return;
    }
    bool visible = form->isVisible();
    QRect geometry = form->geometry();
    form->setWindowFlags(flags);
    if (visible) {
        form->setGeometry(geometry);
        form->show();
    }
}

void SetTopMost(Host& host, QWidget* form, bool on) {
    try {
        if (form == nullptr)
            throw HostError(ErrorInfo{91, "Object variable not set", "Plenara", 10});
        Qt::WindowFlags flags = form->windowFlags();
        flags.setFlag(Qt::WindowStaysOnTopHint, on);
        SetFlagsKeepingPlace(form, flags);
    } catch (const std::exception& error) {
        host.LogException(error, "mSystem_OnTop()", 10, LineComment(10));
    }
}

}  // namespace

void OnTop(Host& host, QWidget* form) {
    SetTopMost(host, form, true);
}
void NotOnTop(Host& host, QWidget* form) {
    SetTopMost(host, form, false);
}

int EnableCloseButton(Host& host, QWidget* window, bool enable) {
    if (window == nullptr) {
        host.Log(ErrorInfo{91, "Object variable not set", "Plenara", 10},
                 "mSystem_EnableCloseButton()", 10, LineComment(10));
        return -1;
    }
    if (window->findChild<QObject*>(kCloseGuardName, Qt::FindDirectChildrenOnly) == nullptr) {
        auto* guard = new CloseGuard(window);  // owned by the window
        guard->setObjectName(kCloseGuardName);
        window->installEventFilter(guard);
    }
    window->setProperty(kCloseDisabled, !enable);
    // Without CustomizeWindowHint the window manager decorates as it likes.
    Qt::WindowFlags flags = window->windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint;
    flags.setFlag(Qt::WindowCloseButtonHint, enable);
    SetFlagsKeepingPlace(window, flags);
    return 0;
}

bool UnloadWindow(QWidget* window) {
    if (window == nullptr) return false;
    window->setProperty(kUnloading, true);
    bool closed = window->close();
    if (!closed) window->setProperty(kUnloading, false);  // its own handler kept it open
    return closed;
}

void CloseWindowsByTitle(const std::string& text) {
    QString wanted = QString::fromStdString(text);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowTitle().contains(wanted, Qt::CaseSensitive)) UnloadWindow(widget);
}

}  // namespace plenara
