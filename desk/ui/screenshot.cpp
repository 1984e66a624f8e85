#include "screenshot.h"

#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace desk {

QImage WindowPicture(QWidget* window) {
    if (QScreen* screen = window->screen()) {
        QPixmap pixels = screen->grabWindow(window->winId());
        if (!pixels.isNull() && pixels.size() == window->size() * pixels.devicePixelRatio())
            return pixels.toImage();
    }
    return window->grab().toImage();
}

}  // namespace desk
