// frmMain.Icons: the folder icons, drawn on a 16-pixel grid as SVG in the host's resource file
// and rendered into pixmaps at the sizes list views ask for at normal and high DPI.
#include <QPainter>
#include <QSvgRenderer>
#include <array>

#include "ui/image_lists.h"

namespace plenara::images {
namespace {

struct IconFile {
    const char* key;
    const char* file;
};

// In the order of the image list: index 1 is the first.
constexpr std::array<IconFile, 15> kIcons{{
    {"olMail", "mail"},
    {"olAppointment", "appointment"},
    {"olContacts", "contacts"},
    {"olTasks", "tasks"},
    {"olJournal", "journal"},
    {"olNote", "note"},
    {"olPost", "post"},
    {"olDistribution", "distribution"},
    {"plain", "plain"},
    {"deleted", "deleted"},
    {"drafts", "drafts"},
    {"outbox", "outbox"},
    {"sent", "sent"},
    {"personal", "personal"},
    {"tmp", "plenara"},
}};

// 16 px and its multiples for 125 % to 400 % scaling; Qt picks the nearest and scales down.
constexpr int kSizes[] = {16, 20, 24, 32, 40, 48, 64};

QIcon Render(const char* file) {
    QSvgRenderer renderer(QStringLiteral(":/plenara/icons/%1.svg").arg(QLatin1String(file)));
    QIcon icon;
    if (!renderer.isValid()) return icon;
    for (int size : kSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon Icon(int index) {
    if (index < 1 || index > static_cast<int>(kIcons.size())) return QIcon();
    EnsureRegistered();
    return Render(kIcons[static_cast<size_t>(index - 1)].file);
}

QIcon Icon(const QString& key) {
    for (size_t i = 0; i < kIcons.size(); ++i)
        if (key == QLatin1String(kIcons[i].key)) return Icon(static_cast<int>(i) + 1);
    return QIcon();
}

}  // namespace plenara::images
