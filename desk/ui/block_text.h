// The text inside an appointment's block: the subject first, then the location, in whole
// lines only. A line that does not fit the height is left out and the last line shown ends
// in an ellipsis; a block much taller than wide carries its text turned on its side.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <vector>

class QPainter;

namespace desk {

struct BlockText {
    struct Line {
        QString text;
        bool bold = false;
    };
    std::vector<Line> lines;
    bool rotated = false;  // read from bottom to top
};

// What fits in `area` (the block's inside), with the subject in `bold` and the location in
// `plain`.
BlockText FitBlockText(const QString& subject, const QString& location, QSize area,
                       const QFont& bold, const QFont& plain);
// Draws what FitBlockText chose, from the top of `area` (or from its bottom-left, turned).
void DrawBlockText(QPainter& painter, const QRect& area, const BlockText& text, const QFont& bold,
                   const QFont& plain);

}  // namespace desk
