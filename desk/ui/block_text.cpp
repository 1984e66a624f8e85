#include "block_text.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStringList>

namespace desk {

namespace {

// Words wrapped into lines no wider than `width`; a word wider than the line is elided
// rather than broken between letters. At most `budget` lines: the last one shown takes the
// rest and ends in an ellipsis.
QStringList Wrap(const QString& text, const QFontMetrics& m, int width, int budget) {
    QStringList lines;
    if (budget <= 0) return lines;
    QString current;
    const QStringList words = text.split(u' ', Qt::SkipEmptyParts);
    int used = 0;  // words placed in `lines` and `current`
    for (const QString& word : words) {
        QString candidate = current.isEmpty() ? word : current + u' ' + word;
        if (current.isEmpty() || m.horizontalAdvance(candidate) <= width) {
            current = candidate;
        } else {
            if (static_cast<int>(lines.size()) + 1 == budget) break;
            lines << m.elidedText(current, Qt::ElideRight, width);
            current = word;
        }
        ++used;
    }
    if (used < static_cast<int>(words.size())) current += u' ' + words.mid(used).join(u' ');
    if (!current.isEmpty()) lines << m.elidedText(current, Qt::ElideRight, width);
    return lines;
}

}  // namespace

BlockText FitBlockText(const QString& subject, const QString& location, QSize area,
                       const QFont& bold, const QFont& plain) {
    BlockText fitted;
    QFontMetrics boldMetrics(bold), plainMetrics(plain);
    // Narrower than a few letters but tall: the subject reads better turned.
    fitted.rotated =
        area.width() < boldMetrics.averageCharWidth() * 5 && area.height() > area.width();
    int width = fitted.rotated ? area.height() : area.width();
    int height = fitted.rotated ? area.width() : area.height();
    if (width <= 0) return fitted;
    int lines = height / boldMetrics.height();
    if (lines <= 1) {
        // One line (also a block a little lower than a line: its letters still show whole
        // when centred): the subject, then the location in brackets, cut at the end. Where
        // not even a letter fits, nothing (the tooltip tells).
        QString one =
            location.isEmpty() ? subject : QStringLiteral("%1 (%2)").arg(subject, location);
        QString shown = boldMetrics.elidedText(one, Qt::ElideRight, width);
        if (shown.size() > 1 || shown == one) fitted.lines.push_back({shown, true});
        return fitted;
    }
    for (const QString& line : Wrap(subject, boldMetrics, width, lines))
        fitted.lines.push_back({line, true});
    int left = (height - static_cast<int>(fitted.lines.size()) * boldMetrics.height()) /
               plainMetrics.height();
    if (!location.isEmpty())
        for (const QString& line :
             Wrap(QStringLiteral("(%1)").arg(location), plainMetrics, width, left))
            fitted.lines.push_back({line, false});
    return fitted;
}

void DrawBlockText(QPainter& p, const QRect& area, const BlockText& text, const QFont& bold,
                   const QFont& plain) {
    p.save();
    QRect box = area;
    if (text.rotated) {
        p.translate(area.bottomLeft() + QPoint(0, 1));
        p.rotate(-90);
        box = QRect(0, 0, area.height(), area.width());
    }
    if (text.lines.size() == 1) {
        p.setFont(text.lines[0].bold ? bold : plain);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, text.lines[0].text);
    } else {
        int top = box.top();
        for (const BlockText::Line& line : text.lines) {
            const QFont& font = line.bold ? bold : plain;
            int height = QFontMetrics(font).height();
            p.setFont(font);
            p.drawText(QRect(box.left(), top, box.width(), height), Qt::AlignLeft | Qt::AlignTop,
                       line.text);
            top += height;
        }
    }
    p.restore();
}

}  // namespace desk
