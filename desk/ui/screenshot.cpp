#include "screenshot.h"

#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace desk {

QImage WindowPicture(QWidget* window) {
    if (QScreen* screen = window->screen()) {
        // The screen's pixels where the window is, so an open menu over it is in the picture
        // too; then the window's own pixels.
        QPoint at = window->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
        for (QPixmap pixels : {screen->grabWindow(0, at.x(), at.y(), window->width(), window->height()),
                               screen->grabWindow(window->winId())})
            if (!pixels.isNull() && pixels.size() == window->size() * pixels.devicePixelRatio())
                return pixels.toImage();
    }
    return window->grab().toImage();
}

}  // namespace desk
