/*
 * Draws the folder tree's icons in code instead of loading images. Each public function passes a
 * drawing lambda to Draw, which paints it on a transparent 32×32 pixmap at double scale, so every
 * shape is laid out in 16-unit coordinates. FolderIcon picks one drawing per FolderKind. Mail
 * folders and kOther share the tab-topped Folder outline and differ only in fill colour. Each call
 * paints a new pixmap, and nothing is cached between calls.
 */
#include "folder_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace desk {

namespace {

QIcon Draw(const std::function<void(QPainter&)>& draw) {
    QPixmap pixmap(32, 32);  // drawn at twice the size for sharp downscaling
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // With this scale, a coordinate of 14.5 lands at pixel 29, so every drawing below keeps within
    // 0..16 units.
    p.scale(2, 2);
    draw(p);
    // The painter is ended before QIcon takes the pixmap, so all strokes are in it.
    p.end();
    return QIcon(pixmap);
}

void Folder(QPainter& p, QColor color) {
    const QPolygonF outline({{1.5, 4}, {6, 4}, {7.5, 5.5}, {14.5, 5.5}, {14.5, 13.5}, {1.5, 13.5}});
    p.setPen(QPen(color.darker(160), 1));
    p.setBrush(color);
    p.drawPolygon(outline);
    p.setPen(QPen(color.lighter(125), 1));
    p.drawLine(QPointF(2.5, 7), QPointF(13.5, 7));
}

}  // namespace

// A rounded box whose two white strokes run from its upper corners to meet at (8, 9).
QIcon StoreIcon() {
    return Draw([](QPainter& p) {
        p.setPen(QPen(QColor(0x2F, 0x55, 0x8F), 1));
        p.setBrush(QColor(0x6C, 0x97, 0xD6));
        p.drawRoundedRect(QRectF(1.5, 3.5, 13, 10), 2, 2);
        p.setPen(QPen(Qt::white, 1.2));
        p.drawLine(QPointF(2.5, 4.5), QPointF(8, 9));
        p.drawLine(QPointF(13.5, 4.5), QPointF(8, 9));
    });
}

// kOther breaks out of the switch to the plain folder at the end, as any value the switch does not
// list would.
QIcon FolderIcon(FolderKind kind) {
    switch (kind) {
        case FolderKind::kCalendar:
            return Draw([](QPainter& p) {
                p.setPen(QPen(QColor(0x55, 0x6B, 0x8C), 1));
                p.setBrush(Qt::white);
                p.drawRect(QRectF(1.5, 2.5, 13, 12));
                p.fillRect(QRectF(2, 3, 12, 3), QColor(0xD9, 0x4B, 0x3F));
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(0x4A, 0x74, 0xB8));
                // A grid of 3 rows by 4 columns of small cells: x at 3, 6, 9 and 12, y at 7.5, 9.7
                // and 11.9.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c) p.drawRect(QRectF(3 + c * 3, 7.5 + r * 2.2, 1.6, 1.4));
            });
        case FolderKind::kContacts:
            return Draw([](QPainter& p) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(0x4F, 0x7C, 0xB5));
                p.drawEllipse(QRectF(5, 2, 6, 6));
                p.drawRoundedRect(QRectF(2.5, 9, 11, 6), 3, 3);
            });
        case FolderKind::kTasks:
            return Draw([](QPainter& p) {
                p.setPen(QPen(QColor(0x6B, 0x6B, 0x6B), 1));
                p.setBrush(Qt::white);
                p.drawRect(QRectF(2.5, 2.5, 11, 12));
                p.setPen(QPen(QColor(0x2E, 0x9D, 0x3A), 2));
                // Three points give a tick: down from (4.5, 8.5) to (7, 11), then up to (12, 5).
                p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(12, 5)}));
            });
        case FolderKind::kJournal:
            return Draw([](QPainter& p) {
                p.setPen(QPen(QColor(0x4B, 0x2A, 0x6E), 1));
                p.setBrush(QColor(0x8E, 0x5B, 0xC2));
                p.drawRect(QRectF(3.5, 1.5, 10, 13));
                p.fillRect(QRectF(4, 2, 2, 12), QColor(0x6A, 0x3D, 0x96));
            });
        case FolderKind::kNotes:
            return Draw([](QPainter& p) {
                // Five corners. The lower right corner is cut off diagonally from (13.5, 10.5) to
                // (9.5, 14.5).
                const QPolygonF note({{2.5, 2.5}, {13.5, 2.5}, {13.5, 10.5}, {9.5, 14.5}, {2.5, 14.5}});
                p.setPen(QPen(QColor(0xB8, 0x9A, 0x2A), 1));
                p.setBrush(QColor(0xFF, 0xE5, 0x6E));
                p.drawPolygon(note);
            });
        case FolderKind::kDeleted:
            return Draw([](QPainter& p) {
                p.setPen(QPen(QColor(0x5E, 0x66, 0x70), 1));
                p.setBrush(QColor(0xC9, 0xCF, 0xD6));
                p.drawRect(QRectF(4.5, 5.5, 7, 9));
                // A lid drawn over the body, then two vertical lines inside the body.
                p.drawRect(QRectF(3, 3.5, 10, 2));
                p.drawLine(QPointF(6.5, 7), QPointF(6.5, 13));
                p.drawLine(QPointF(9.5, 7), QPointF(9.5, 13));
            });
        case FolderKind::kMail:
            return Draw([](QPainter& p) { Folder(p, QColor(0xF2, 0xC7, 0x5C)); });
        case FolderKind::kOther:
            break;
    }
    // The neutral plain folder for kOther.
    return Draw([](QPainter& p) { Folder(p, QColor(0xD8, 0xD2, 0xC0)); });
}

}  // namespace desk
