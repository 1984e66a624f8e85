// frmMain's Examples and Pictures: the colour-schema pictures and the label swatches, drawn
// as SVG in images.qrc.
#include <QGuiApplication>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>
#include <cmath>

#include "ui/image_lists.h"

// The resource file lives in a static library, where nothing would pull its registration in;
// Q_INIT_RESOURCE must be used outside any namespace.
static void InitImageResources() {
    Q_INIT_RESOURCE(images);
}

namespace plenara::images {

void EnsureRegistered() {
    static const bool registered = (InitImageResources(), true);
    (void)registered;
}

namespace {

const QStringList& ExampleKeys() {
    static const QStringList keys = {"colors", "nocolors", "usercolors", "wizard"};
    return keys;
}

// In the order of their numbers: 1 "none", then the labels 1..10.
const QStringList& PictureKeys() {
    static const QStringList keys = {"none",     "important",   "business", "personal",
                                     "vacation", "attend",      "travel",   "preparation",
                                     "birthday", "anniversary", "call"};
    return keys;
}

}  // namespace

QPixmap Example(const QString& key, int width) {
    if (!ExampleKeys().contains(key) || width <= 0) return {};
    EnsureRegistered();
    QSvgRenderer renderer(QStringLiteral(":/plenara/examples/%1.svg").arg(key));
    QSize natural = renderer.defaultSize();
    if (!renderer.isValid() || natural.isEmpty()) return {};
    int height = static_cast<int>(std::lround(1.0 * width * natural.height() / natural.width()));
    // Drawn at the screen's pixel density, so the picture stays sharp on high-DPI screens.
    qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(width, height) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, width, height));
    return pixmap;
}

QIcon Picture(int index) {
    if (index < 1 || index > PictureKeys().size()) return {};
    return Picture(PictureKeys()[index - 1]);
}

QIcon Picture(const QString& key) {
    if (!PictureKeys().contains(key)) return {};
    EnsureRegistered();
    return QIcon(QStringLiteral(":/plenara/pictures/%1.svg").arg(key));
}

}  // namespace plenara::images
