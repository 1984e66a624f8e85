/*
 * Draws the calendar widget and turns mouse, wheel and key input into selection changes and
 * request signals. Refresh rebuilds the day views' layout from the appointment list and the
 * visible range, then UpdateScrollBar fits the scroll bar to the widget. Each paint clears hits_
 * and refills it from PaintDays or PaintMonth; the tooltip, click and context-menu handlers then
 * look points up in that list, so they always act on what was last drawn. Selection state is
 * either an appointment (selected_) or, when that is empty, a slot given by date_ and slotMinute_.
 * Geometry is worked out from the widget size on every use and never stored.
 */
#include "calendar_pane.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>

#include "block_text.h"
#include "core/labels.h"
#include "core/locale_text.h"
#include "palette.h"

namespace desk {

namespace {

// Pixel sizes of the views. The whole day grid is kSlots * kSlotHeight = 48 * 22 = 1056 pixels
// tall; only the part below the all-day band shows, and the scroll bar moves over the rest.
constexpr int kHeaderHeight = 30;
constexpr int kRulerWidth = 56;
constexpr int kSlotHeight = 22;  // one half hour
constexpr int kSlots = 48;
constexpr int kBandRowHeight = 21;
// In the month view, kMonthLine is the height of a cell's day-number line and of each bar lane
// beneath it.
constexpr int kMonthHeader = 24;
constexpr int kMonthLine = 18;

// A local date and time from a minute of the day, e.g. minute 510 gives 08:30. The minute has to
// stay below 1440, because QTime(24, 0) is invalid.
QDateTime LocalAt(QDate date, int minute) {
    return QDateTime(date, QTime(minute / 60, minute % 60));
}

}  // namespace

// Column edges are rounded from a fractional column width, so neighbouring columns share an edge
// and widths differ by at most a pixel. For example, 3 days over 700 pixels give a column of
// 233.33, edges at 56, 289, 522 and 756, and widths of 233, 233 and 234.
struct CalendarPane::Geometry {
    int days = 1;
    int bandTop = kHeaderHeight;
    int bandHeight = kBandRowHeight + 6;
    int gridTop = 0;
    int gridHeight = 0;  // visible part
    int left = kRulerWidth;
    int right = 0;  // exclusive, before the scroll bar
    double column = 0;
    int x(int day) const { return left + static_cast<int>(day * column); }
    int width(int day) const { return x(day + 1) - x(day); }
};

// Keyboard focus lets keyPressEvent see the keys. The opaque-paint flag is possible because
// paintEvent fills the whole rectangle. scrollToHour(8) mostly records the hour here, since the
// grid has no height until UpdateScrollBar runs after a resize.
CalendarPane::CalendarPane(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(420, 300);
    scroll_ = new QScrollBar(Qt::Vertical, this);
    scroll_->setSingleStep(kSlotHeight);
    connect(scroll_, &QScrollBar::valueChanged, this, [this] { update(); });
    scrollToHour(8);
}

// Only the pointer is kept, so the list must outlive this pane or be replaced before it goes away.
void CalendarPane::setAppointments(const AppointmentList* appointments) {
    appointments_ = appointments;
    Refresh();
}

// A selected entry that is no longer in the list is dropped. With no list, the selection is left
// as it is. Only the day views keep a layout; the month view lays its bars out again on each
// paint. bandRows_ must be set before UpdateScrollBar, because the band's height decides where the
// grid starts.
void CalendarPane::Refresh() {
    if (!selected_.isEmpty() && appointments_ && !appointments_->FindByEntryId(selected_))
        selected_.clear();
    layout_ = appointments_ && view_ != CalendarView::kMonth ? LayoutDays(*appointments_, range())
                                                            : DayLayout{};
    bandRows_ = layout_.allDayRows;
    UpdateScrollBar();
    update();
}

void CalendarPane::setOptions(const CalendarOptions& options) {
    options_ = options;
    Refresh();
}

void CalendarPane::setView(CalendarView view) {
    view_ = view;
    Refresh();
}

// An invalid date, or the date already shown, does nothing and emits nothing. Listeners are told
// only after Refresh, so they see the new layout.
void CalendarPane::setDate(QDate date) {
    if (!date.isValid() || date == date_) return;
    date_ = date;
    Refresh();
    emit dateChanged(date_);
}

void CalendarPane::select(const QByteArray& entryId) {
    selected_ = entryId;
    selectedOccurrence_ = QDateTime();
    update();
}

// select() clears selectedOccurrence_, so the occurrence has to be set after calling it.
void CalendarPane::selectOccurrence(const QByteArray& entryId, const QDateTime& originalStart) {
    select(entryId);
    selectedOccurrence_ = originalStart;
}

// hit.appointment is an index into the list as it was at the last paint. It is only meaningful for
// kAppointment hits.
void CalendarPane::SelectHit(const Hit& hit) {
    const Appointment& a = appointments_->items()[hit.appointment];
    selectOccurrence(a.entryId, a.originalStart);
}

// The month view has no selected half hour, so the working day's start stands in for it.
QDateTime CalendarPane::selectedSlot() const {
    return LocalAt(date_, view_ == CalendarView::kMonth ? options_.workStart : slotMinute_);
}

// Hour 8 gives 8 * 2 * 22 = 352 pixels. The scroll bar clamps this to its current range, which may
// still be empty, so the hour is remembered for UpdateScrollBar to apply again.
void CalendarPane::scrollToHour(int hour) {
    scrollHour_ = hour;  // applied again once the grid has its height
    scroll_->setValue(hour * 2 * kSlotHeight);
}

// The earliest start among the timed blocks, but never later than workStart. A block at 07:15
// (minute 435) scrolls to hour 7.
void CalendarPane::ScrollToDayStart() {
    int first = options_.workStart;
    for (const TimedBlock& block : layout_.timed)
        first = std::min(first, block.startMinute);
    scrollToHour(first / 60);
}

// The band is at least one row tall even with no all-day bars: 0 or 1 rows give 27 pixels, 2 rows
// give 48. The grid starts one pixel below the band, after its dividing line. The scroll bar's
// width is always kept free on the right.
CalendarPane::Geometry CalendarPane::DayGeometry() const {
    Geometry g;
    DayRange r = range();
    g.days = r.days;
    g.bandHeight = std::max(1, bandRows_) * kBandRowHeight + 6;
    g.gridTop = g.bandTop + g.bandHeight + 1;
    g.gridHeight = std::max(0, height() - g.gridTop);
    g.right = width() - scroll_->sizeHint().width();
    g.column = static_cast<double>(g.right - g.left) / g.days;
    return g;
}

// The month view hides the scroll bar and needs no range. Example: the range is 1056 minus the
// visible grid height, never below 0, so a 1200-pixel grid does not scroll at all. A pending
// scrollHour_ is applied only once the grid has a height and the widget is shown, and is then
// reset to -1 so later resizes keep the user's position.
void CalendarPane::UpdateScrollBar() {
    bool days = view_ != CalendarView::kMonth;
    scroll_->setVisible(days);
    if (!days) return;
    Geometry g = DayGeometry();
    int w = scroll_->sizeHint().width();
    scroll_->setGeometry(width() - w, g.gridTop, w, g.gridHeight);
    scroll_->setRange(0, std::max(0, kSlots * kSlotHeight - g.gridHeight));
    scroll_->setPageStep(std::max(kSlotHeight, g.gridHeight));
    if (scrollHour_ >= 0 && g.gridHeight > 0 && isVisible()) {
        scroll_->setValue(scrollHour_ * 2 * kSlotHeight);
        scrollHour_ = -1;
    }
}

void CalendarPane::resizeEvent(QResizeEvent*) { UpdateScrollBar(); }

// hits_ is cleared before painting so that it matches exactly what this paint draws. painted is
// emitted after end(), once drawing has finished.
void CalendarPane::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(rect(), Qt::white);
    hits_.clear();
    if (view_ == CalendarView::kMonth)
        PaintMonth(painter);
    else
        PaintDays(painter);
    painter.end();
    emit painted();
}

// Draws one appointment as a rounded block. The fill comes from the label, and the border is the
// same colour made darker. The text area is inset 9 pixels on the left to clear the 5-pixel status
// strip. Each cut end gets an arrow and takes 8 pixels from the text. save() and restore() hand
// the caller back its painter state, including its clip.
void CalendarPane::PaintBlock(QPainter& p, const QRect& r, const Appointment& a, bool selected,
                              BlockEnds ends) const {
    QColor fill = LabelColor(a.label);
    QColor border = fill.darker(150);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath shape;
    // Moving the edges half a pixel inwards puts the 1-pixel antialiased outline on pixel centres,
    // inside r.
    shape.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    p.fillPath(shape, fill);
    // The busy-status strip on the left, in Outlook's free/busy colours.
    QRectF strip(r.left() + 1, r.top() + 1, 5, r.height() - 2);
    // A status not listed here leaves the strip in the block's own fill.
    switch (a.busyStatus) {
        case BusyStatus::kFree:
            p.fillRect(strip, Qt::white);
            break;
        case BusyStatus::kTentative:
            p.fillRect(strip, QBrush(palette::kBusy, Qt::BDiagPattern));
            break;
        case BusyStatus::kBusy:
            p.fillRect(strip, palette::kBusy);
            break;
        case BusyStatus::kOutOfOffice:
            p.fillRect(strip, palette::kOutOfOffice);
            break;
    }
    // A selected block gets a 2-pixel border in the selection colour instead of its darker fill.
    p.setPen(QPen(selected ? palette::kSelectionBorder : border, selected ? 2 : 1));
    p.drawPath(shape);
    QRect text = r.adjusted(9, 2, -4, -2);
    // Arrows where a bar goes on beyond its row: it began earlier or ends later.
    auto arrow = [&](int tipX, int baseX) {
        int mid = r.center().y();
        QPolygon triangle({QPoint(tipX, mid), QPoint(baseX, mid - 4), QPoint(baseX, mid + 4)});
        p.setPen(Qt::NoPen);
        p.setBrush(border);
        p.drawPolygon(triangle);
    };
    // The tip is at the text's left edge and the base 5 pixels to its right, so the arrow points
    // left. The text then starts 8 pixels further in.
    if (ends.fromEarlier) {
        arrow(text.left(), text.left() + 5);
        text.setLeft(text.left() + 8);
    }
    if (ends.toLater) {
        arrow(text.right(), text.right() - 5);
        text.setRight(text.right() - 8);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    // The clip is intersected, not replaced, so inside the scrolled grid the block's text also
    // stays within the grid's clip.
    p.setClipRect(r.adjusted(1, 1, -1, -1), Qt::IntersectClip);
    p.setPen(palette::kText);
    QFont bold = font();
    bold.setBold(true);
    QString subject = a.subject.isEmpty() ? tr("(No subject)") : a.subject;
    QTime start = a.start.toLocalTime().time();
    // The start time goes in front of the subject only when the caller asks for it, the
    // appointment is not all day, and it does not start at midnight.
    if (ends.showTime && !a.allDay && start != QTime(0, 0))
        subject = TimeText(start) + u' ' + subject;
    DrawBlockText(p, text, FitBlockText(subject, a.location, text.size(), bold, font()), bold,
                  font());
    p.restore();
}

// Draws the day, work-week and week views: headers, the all-day band (unscrolled), then the ruler,
// grid, blocks and now-line (scrolled). The marks for hidden blocks are drawn last.
void CalendarPane::PaintDays(QPainter& p) {
    Geometry g = DayGeometry();
    DayRange r = range();
    QDate today = QDate::currentDate();
    QLocale locale;
    // Day headers.
    for (int d = 0; d < g.days; ++d) {
        QDate date = r.first.addDays(d);
        QRect header(g.x(d), 0, g.width(d), kHeaderHeight);
        QLinearGradient gradient(header.topLeft(), header.bottomLeft());
        bool isToday = date == today;
        gradient.setColorAt(0, isToday ? palette::kTodayHeaderTop : palette::kHeaderTop);
        gradient.setColorAt(1, isToday ? palette::kTodayHeaderBottom : palette::kHeaderBottom);
        p.fillRect(header, gradient);
        p.setPen(palette::kGridHour);
        p.drawLine(header.topRight(), header.bottomRight());
        QFont f = font();
        f.setBold(isToday);
        p.setFont(f);
        p.setPen(palette::kText);
        // One day shows the long date. Several days show weekday and day number, falling back to
        // the short weekday when the text is wider than the column minus 8 pixels.
        QString text = g.days == 1 ? locale.toString(date, QStringLiteral("dddd d MMMM"))
                                   : locale.toString(date, QStringLiteral("dddd d"));
        if (QFontMetrics(f).horizontalAdvance(text) > header.width() - 8)
            text = locale.toString(date, QStringLiteral("ddd d"));
        p.drawText(header, Qt::AlignCenter, text);
    }
    p.setFont(font());
    // The corner above the ruler, which no day header covers.
    p.fillRect(QRect(0, 0, g.left, kHeaderHeight), palette::kHeaderBottom);
    p.setPen(palette::kGridHour);
    p.drawLine(0, kHeaderHeight - 1, width(), kHeaderHeight - 1);

    // All-day band.
    QRect band(0, g.bandTop, width(), g.bandHeight);
    p.fillRect(band, palette::kBand);
    p.setPen(palette::kGridHour);
    p.drawLine(0, g.gridTop - 1, width(), g.gridTop - 1);
    const DayLayout& layout = layout_;
    // A bar spans from the left edge of its first column to the left edge of the column after its
    // last day, inset by 2 pixels. It gets a left arrow when it is in the first column and starts
    // before the range. It gets a right arrow when it is in the last column and its last moment
    // falls after the range. Subtracting 1 ms makes an end at midnight count as the day before.
    for (const AllDayBar& bar : layout.allDay) {
        const Appointment& a = appointments_->items()[bar.appointment];
        QRect rect(g.x(bar.firstDay) + 2, g.bandTop + 3 + bar.row * kBandRowHeight,
                   g.x(bar.lastDay + 1) - g.x(bar.firstDay) - 4, kBandRowHeight - 2);
        PaintBlock(p, rect, a, a.entryId == selected_,
                   {false, bar.firstDay == 0 && a.start.toLocalTime().date() < r.first,
                    bar.lastDay == g.days - 1 && InAllDayBand(a) &&
                        a.end.addMSecs(-1).toLocalTime().date() > r.last()});
        // The band does not scroll, so this hit is already in widget coordinates.
        hits_.push_back({rect, bar.appointment, HitKind::kAppointment, {}});
    }

    // Time ruler and grid, scrolled.
    p.save();
    // From here on, y = 0 is midnight, moved up by the scroll value. The clip keeps the grid from
    // painting over the band or the scroll bar.
    p.setClipRect(QRect(0, g.gridTop, g.right, g.gridHeight));
    p.translate(0, g.gridTop - scroll_->value());
    p.fillRect(QRect(0, 0, g.left, kSlots * kSlotHeight), palette::kRuler);
    for (int d = 0; d < g.days; ++d) {
        QDate date = r.first.addDays(d);
        // Qt numbers Monday to Sunday as 1 to 7, so only Monday to Friday get work-hour shading,
        // from workStart up to but not including workEnd.
        bool workday = date.dayOfWeek() <= 5;
        for (int s = 0; s < kSlots; ++s) {
            int minute = s * 30;
            bool work = workday && minute >= options_.workStart && minute < options_.workEnd;
            QRect slot(g.x(d), s * kSlotHeight, g.width(d), kSlotHeight);
            p.fillRect(slot, work ? palette::kWorkHours : palette::kOffHours);
        }
        // The selected half hour is shown only while no appointment is selected.
        if (selected_.isEmpty() && date == date_)
            p.fillRect(QRect(g.x(d), slotMinute_ / 30 * kSlotHeight, g.width(d), kSlotHeight),
                       palette::kSelectedSlot);
    }
    QFont hourFont = font();
    hourFont.setPointSizeF(font().pointSizeF() * 1.35);
    QFont minuteFont = font();
    minuteFont.setPointSizeF(font().pointSizeF() * 0.8);
    bool twelveHours = TwelveHourClock(locale);
    // Hour lines start at x = 4 so that they cross the ruler; half-hour lines cover only the grid.
    // On a twelve-hour clock, (h + 11) % 12 + 1 turns 0 into 12, 13 into 1, and 12 into 12, with
    // the lower-case am or pm text next to it.
    for (int s = 0; s < kSlots; ++s) {
        int y = s * kSlotHeight;
        bool hour = s % 2 == 0;
        p.setPen(hour ? palette::kGridHour : palette::kGridHalf);
        p.drawLine(hour ? 4 : g.left, y, g.right, y);
        if (hour) {
            p.setPen(palette::kRulerText);
            p.setFont(hourFont);
            QRect hourRect(0, y + 1, g.left - 22, kSlotHeight * 2 - 2);
            // The hour as the user's clock has it: "14 00", or "2 pm".
            int hourOfDay = s / 2;
            QString small = QStringLiteral("00");
            if (twelveHours) {
                small = hourOfDay < 12 ? locale.amText().toLower() : locale.pmText().toLower();
                hourOfDay = (hourOfDay + 11) % 12 + 1;
            }
            p.drawText(hourRect, Qt::AlignRight | Qt::AlignTop, QString::number(hourOfDay));
            p.setFont(minuteFont);
            p.drawText(QRect(g.left - 21, y + 3, 20, kSlotHeight), Qt::AlignLeft | Qt::AlignTop,
                       small);
        }
    }
    p.setFont(font());
    // The bound includes g.days so that the last column's right edge is drawn too.
    for (int d = 0; d <= g.days; ++d) {
        p.setPen(palette::kGridHour);
        p.drawLine(g.x(d), 0, g.x(d), kSlots * kSlotHeight);
    }
    // Overlapping blocks share the column minus 8 pixels in equal parts, with edges computed as
    // whole pixels. For inner = 200 and 3 parts, part 1 starts at 66 and is 133 - 66 = 67 wide.
    // The top is start minute * 22 / 30, so 09:00 is at 396. Every block is at least one slot
    // tall.
    for (const TimedBlock& block : layout.timed) {
        const Appointment& a = appointments_->items()[block.appointment];
        int inner = g.width(block.day) - 8;
        int x = g.x(block.day) + 2 + inner * block.column / block.columns;
        int w = inner * (block.column + 1) / block.columns - inner * block.column / block.columns;
        int top = block.startMinute * kSlotHeight / 30;
        int bottom = std::max(top + kSlotHeight, block.endMinute * kSlotHeight / 30);
        QRect rect(x, top + 1, w - 1, bottom - top - 1);
        PaintBlock(p, rect, a, a.entryId == selected_, {});
        // The hit is moved back out of grid coordinates to where the block appears on the widget.
        hits_.push_back({rect.translated(0, g.gridTop - scroll_->value()),
                         block.appointment,
                         HitKind::kAppointment,
                         {}});
    }
    // The current time, as a line across today's column.
    if (r.contains(today)) {
        int d = static_cast<int>(r.first.daysTo(today));
        QTime now = QTime::currentTime();
        // The current minute on the same scale as the blocks: 14:30 (minute 870) is at y = 638.
        int y = (now.hour() * 60 + now.minute()) * kSlotHeight / 30;
        p.setPen(QPen(palette::kNowLine, 2));
        p.drawLine(g.x(d), y, g.x(d + 1), y);
    }
    p.restore();
    // Drawn after restore(), in widget coordinates, so the marks stay at the grid's edges whatever
    // the scroll position.
    PaintOutsideMarks(p, g);
}

// The visible pixels are turned into minutes: the top is rounded down and the bottom rounded up.
// With a scroll value of 352 and a 300-pixel grid, that gives 480 and 890, the ceiling of 19560 /
// 22.
void CalendarPane::PaintOutsideMarks(QPainter& p, const Geometry& g) {
    int top = scroll_->value(), bottom = top + g.gridHeight;
    OutsideMarks marks = BlocksOutside(layout_, g.days, top * 30 / kSlotHeight,
                                       (bottom * 30 + kSlotHeight - 1) / kSlotHeight);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(palette::kSelectionBorder);
    for (int d = 0; d < g.days; ++d) {
        int right = g.x(d + 1) - 6;
        QDate date = range().first.addDays(d);
        // Each mark is a small triangle near the column's right edge: pointing up at the grid's
        // top, or down at its bottom. Its hit area is a little larger than the triangle and
        // carries the day for FollowHit. The appointment index is not used for these marks.
        if (marks.above[static_cast<size_t>(d)]) {
            int y = g.gridTop + 3;
            p.drawPolygon(
                QPolygon({QPoint(right - 6, y), QPoint(right - 12, y + 7), QPoint(right, y + 7)}));
            hits_.push_back({QRect(right - 14, y - 2, 16, 12), 0, HitKind::kAbove, date});
        }
        if (marks.below[static_cast<size_t>(d)]) {
            int y = g.gridTop + g.gridHeight - 4;
            p.drawPolygon(
                QPolygon({QPoint(right - 6, y), QPoint(right - 12, y - 7), QPoint(right, y - 7)}));
            hits_.push_back({QRect(right - 14, y - 10, 16, 12), 0, HitKind::kBelow, date});
        }
    }
    p.restore();
}

// Draws the month grid: weekday header, day cells, appointment bars in lanes, then "+N more" where
// lanes do not fit. The range is treated as whole weeks, with r.days / 7 rows.
void CalendarPane::PaintMonth(QPainter& p) {
    DayRange r = range();
    int rows = r.days / 7;
    double cw = static_cast<double>(width()) / 7;
    double ch = static_cast<double>(height() - kMonthHeader) / rows;
    QLocale locale;
    QLinearGradient gradient(0, 0, 0, kMonthHeader);
    gradient.setColorAt(0, palette::kHeaderTop);
    gradient.setColorAt(1, palette::kHeaderBottom);
    p.fillRect(QRect(0, 0, width(), kMonthHeader), gradient);
    p.setPen(palette::kText);
    for (int c = 0; c < 7; ++c) {
        QRect header(static_cast<int>(c * cw), 0, static_cast<int>(cw), kMonthHeader);
        // Rotates Qt's day numbers (1 = Monday) to start at firstDayOfWeek. For Sunday (7), column
        // 1 gives (6 + 1) % 7 + 1 = 1, Monday.
        int weekday = (options_.firstDayOfWeek - 1 + c) % 7 + 1;
        p.drawText(header, Qt::AlignCenter, locale.dayName(weekday, QLocale::LongFormat));
    }
    // Cell edges are rounded from fractional sizes in the same way as the day columns, so
    // neighbouring cells share their edges.
    auto cellAt = [&](int i) {
        int col = i % 7, row = i / 7;
        return QRect(static_cast<int>(col * cw), kMonthHeader + static_cast<int>(row * ch),
                     static_cast<int>((col + 1) * cw) - static_cast<int>(col * cw),
                     static_cast<int>((row + 1) * ch) - static_cast<int>(row * ch));
    };
    QDate today = QDate::currentDate();
    QFont bold = font();
    bold.setBold(true);
    for (int i = 0; i < r.days; ++i) {
        QDate date = r.first.addDays(i);
        QRect cell = cellAt(i);
        bool inMonth = date.month() == date_.month();
        p.fillRect(cell, inMonth ? palette::kWorkHours : palette::kOffHours);
        QRect dayLine(cell.left() + 1, cell.top() + 1, cell.width() - 2, kMonthLine);
        if (date == today) p.fillRect(dayLine, palette::kTodayHeaderBottom);
        // Shades the selected day below its number line, only while no appointment is selected.
        if (selected_.isEmpty() && date == date_)
            p.fillRect(cell.adjusted(1, kMonthLine + 1, -1, -1), palette::kSelectedSlot);
        p.setPen(palette::kGridHour);
        p.drawRect(cell.adjusted(0, 0, 0, 0));
        p.setFont(date == today ? bold : font());
        p.setPen(inMonth ? palette::kText : palette::kRulerText);
        // The first of each month, and the first cell, carry the month's name as well as the day
        // number.
        QString number = date.day() == 1 || i == 0 ? locale.toString(date, QStringLiteral("d MMM"))
                                                   : QString::number(date.day());
        p.drawText(dayLine.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, number);
        p.setFont(font());
    }
    // The month layout is built on each paint and not kept. Both per-day vectors are sized to one
    // entry per day of the range.
    MonthLayout layout = appointments_ ? LayoutMonthBars(*appointments_, r) : MonthLayout{};
    layout.lanesUsed.resize(static_cast<size_t>(r.days));
    layout.count.resize(static_cast<size_t>(r.days));
    // The bar lines that fit below the number line: a 100-pixel cell gives (100 - 18 - 4) / 18 =
    // 4.
    auto lines = [&](int day) { return (cellAt(day).height() - kMonthLine - 4) / kMonthLine; };
    auto shows = [&](const MonthBar& bar, int d) {
        int day = bar.week * 7 + d;
        return bar.lane < layout.ShownLanes(day, lines(day));
    };
    // A bar is drawn as one piece for each run of days on which its lane shows; d = end moves on
    // to the next run. Only a piece that is not a continuation shows the start time. A piece gets
    // a left arrow when it continues from before, and a right arrow when the appointment or the
    // run goes on.
    for (const MonthBar& bar : layout.bars) {
        const Appointment& a = appointments_->items()[bar.appointment];
        // One bar for each run of days on which the bar's lane shows (a crowded day in
        // between gives its lanes to "+N more").
        for (int d = bar.firstDay; d <= bar.lastDay; ++d) {
            if (!shows(bar, d)) continue;
            int end = d;
            while (end < bar.lastDay && shows(bar, end + 1))
                ++end;
            QRect from = cellAt(bar.week * 7 + d), to = cellAt(bar.week * 7 + end);
            QRect rect(from.left() + 3, from.top() + kMonthLine + 2 + bar.lane * kMonthLine,
                       to.right() - from.left() - 5, kMonthLine - 2);
            bool fromEarlier = bar.startsEarlier || d > bar.firstDay;
            PaintBlock(p, rect, a, a.entryId == selected_,
                       {!fromEarlier, fromEarlier, bar.endsLater || end < bar.lastDay});
            hits_.push_back({rect, bar.appointment, HitKind::kAppointment, {}});
            d = end;
        }
    }
    // The "+N more" text takes the cell's last bar line. When no line fits, it takes the number
    // line instead. Its hit covers only the text plus 3 pixels on each side, so the rest of the
    // line still reaches the day. It is added after the bars, so HitAt prefers it where the two
    // overlap.
    for (int i = 0; i < r.days; ++i) {
        int hidden = layout.Hidden(i, lines(i));
        if (hidden == 0) continue;
        QRect cell = cellAt(i);
        int line = std::max(0, lines(i) - 1);
        QRect more(cell.left() + 3, cell.top() + kMonthLine + 2 + line * kMonthLine,
                   cell.width() - 6, kMonthLine - 2);
        if (lines(i) <= 0)
            more = QRect(cell.left() + 3, cell.top() + 1, cell.width() - 6, kMonthLine);
        QString text = tr("+%1 more").arg(hidden);
        QRect used = fontMetrics().boundingRect(more, Qt::AlignRight | Qt::AlignVCenter, text);
        p.setPen(palette::kSelectionBorder);
        p.drawText(more, Qt::AlignRight | Qt::AlignVCenter, text);
        hits_.push_back({used.adjusted(-3, 0, 3, 0), 0, HitKind::kMore, r.first.addDays(i)});
    }
    p.setPen(palette::kGridHour);  // the outer edges, which the cells' rectangles leave out
    p.drawLine(width() - 1, kMonthHeader, width() - 1, height() - 1);
    p.drawLine(0, height() - 1, width() - 1, height() - 1);
}

// Searches from the last hit added, so whatever was painted on top, like a mark over a block,
// wins.
const CalendarPane::Hit* CalendarPane::HitAt(const QPoint& point) const {
    for (auto it = hits_.rbegin(); it != hits_.rend(); ++it)
        if (it->rect.contains(point)) return &*it;
    return nullptr;
}

// Month view: the cell under the point, at midnight, flagged as all day. Day views: nothing left
// of the ruler's edge, right of the grid, or above the band. The band gives the day at midnight,
// all day. The grid adds the scroll value before dividing into slots: a scroll of 352 and a point
// 100 pixels into the grid give slot 20, 10:00.
QDateTime CalendarPane::SlotAt(const QPoint& point, bool* allDay) const {
    DayRange r = range();
    *allDay = false;
    if (view_ == CalendarView::kMonth) {
        int rows = r.days / 7;
        int col = std::clamp(point.x() * 7 / std::max(1, width()), 0, 6);
        int row = std::clamp((point.y() - kMonthHeader) * rows / std::max(1, height() - kMonthHeader),
                             0, rows - 1);
        *allDay = true;
        return LocalAt(r.first.addDays(row * 7 + col), 0);
    }
    Geometry g = DayGeometry();
    if (point.x() < g.left || point.x() >= g.right || point.y() < g.bandTop) return {};
    int day = std::clamp(static_cast<int>((point.x() - g.left) / g.column), 0, g.days - 1);
    if (point.y() < g.gridTop) {
        *allDay = true;
        return LocalAt(r.first.addDays(day), 0);
    }
    int slot = std::clamp((point.y() - g.gridTop + scroll_->value()) / kSlotHeight, 0, kSlots - 1);
    return LocalAt(r.first.addDays(day), slot * 30);
}

// "+N more" sets the members directly rather than going through setView and setDate, so there is
// one Refresh. The slot is rounded down to a half hour (workStart 500 gives 480). The signals are
// emitted only once the new state is fully in place.
bool CalendarPane::FollowHit(const Hit& hit) {
    switch (hit.kind) {
        case HitKind::kAppointment:
            return false;
        case HitKind::kMore:
            // The day's whole list: the day view of that date.
            view_ = CalendarView::kDay;
            date_ = hit.date;
            slotMinute_ = options_.workStart / 30 * 30;
            Refresh();
            ScrollToDayStart();
            emit viewChanged(view_);
            emit dateChanged(date_);
            return true;
        case HitKind::kAbove:
        case HitKind::kBelow: {
            // To the nearest hidden block of that day: the last one above or the first below.
            Geometry g = DayGeometry();
            int day = static_cast<int>(range().first.daysTo(hit.date));
            // top is the first visible minute. The mark above scrolls to the latest start before
            // it, placed at the grid's top. The mark below scrolls to the earliest start after it,
            // placed half the grid's height lower; the scroll bar clamps the value to its range.
            // For example, 18:00 is at y = 792, and a 300-pixel grid scrolls to 642.
            int top = scroll_->value() * 30 / kSlotHeight;
            int target = hit.kind == HitKind::kAbove ? 0 : 24 * 60;
            for (const TimedBlock& b : layout_.timed) {
                if (b.day != day) continue;
                if (hit.kind == HitKind::kAbove && b.startMinute < top)
                    target = std::max(target, b.startMinute);
                if (hit.kind == HitKind::kBelow && b.startMinute > top)
                    target = std::min(target, b.startMinute);
            }
            int y = target * kSlotHeight / 30;
            scroll_->setValue(hit.kind == HitKind::kAbove ? y : y - g.gridHeight / 2);
            return true;
        }
    }
    return false;
}

// Rich-text tooltip for one appointment, with every piece HTML-escaped. An all-day end is
// exclusive, so its last day is one millisecond before the end. If the end is not after the start,
// the start's date is used.
QString CalendarPane::Describe(const Appointment& a) const {
    QLocale locale;
    QDateTime start = a.start.toLocalTime(), end = a.end.toLocalTime();
    QString when;
    if (a.allDay) {
        QDate last = a.end > a.start ? end.addMSecs(-1).date() : start.date();
        when = last == start.date()
                   ? tr("%1, all day").arg(locale.toString(start.date(), QLocale::LongFormat))
                   : tr("%1 – %2, all day")
                         .arg(locale.toString(start.date(), QLocale::LongFormat),
                              locale.toString(last, QLocale::LongFormat));
    } else if (start.date() == end.date()) {
        when = QStringLiteral("%1, %2 – %3")
                   .arg(locale.toString(start.date(), QLocale::LongFormat), TimeText(start.time()),
                        TimeText(end.time()));
    } else {
        when = QStringLiteral("%1 %2 – %3 %4")
                   .arg(locale.toString(start.date(), QLocale::LongFormat), TimeText(start.time()),
                        locale.toString(end.date(), QLocale::LongFormat), TimeText(end.time()));
    }
    QStringList lines{
        when.toHtmlEscaped(),
        QStringLiteral("<b>%1</b>")
            .arg((a.subject.isEmpty() ? tr("(No subject)") : a.subject).toHtmlEscaped())};
    if (!a.location.isEmpty()) lines << tr("Location: %1").arg(a.location).toHtmlEscaped();
    if (!owner_.isEmpty()) lines << tr("Calendar of %1").arg(owner_).toHtmlEscaped();
    return lines.join(QStringLiteral("<br>"));
}

QString CalendarPane::toolTipAt(const QPoint& point) const {
    const Hit* hit = HitAt(point);
    if (!hit) return {};
    QLocale locale;
    switch (hit->kind) {
        case HitKind::kAppointment:
            return Describe(appointments_->items()[hit->appointment]);
        case HitKind::kMore:
            return tr("All appointments of %1")
                .arg(locale.toString(hit->date, QLocale::LongFormat));
        case HitKind::kAbove:
            return tr("Earlier appointments on %1")
                .arg(locale.toString(hit->date, QLocale::LongFormat));
        case HitKind::kBelow:
            return tr("Later appointments on %1")
                .arg(locale.toString(hit->date, QLocale::LongFormat));
    }
    return {};
}

// Only tooltip events are handled here. With no text the tooltip is hidden and the event ignored.
// Otherwise the tip is tied to the hit's rectangle, so it goes away when the pointer leaves it.
// Text is only non-empty when HitAt found a hit, so hit is not null.
bool CalendarPane::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    QString text = toolTipAt(help->pos());
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
    } else {
        const Hit* hit = HitAt(help->pos());
        QToolTip::showText(help->globalPos(), text, this, hit->rect);
    }
    return true;
}

// Takes focus so that keys follow the click. Marks and "+N more" are followed, and appointments
// are selected. A free place clears the selection and sets the slot; a click in the all-day band
// or a month cell keeps the previous half hour. Here dateChanged is emitted before Refresh.
void CalendarPane::mousePressEvent(QMouseEvent* event) {
    setFocus();
    if (const Hit* hit = HitAt(event->position().toPoint())) {
        if (!FollowHit(*hit)) SelectHit(*hit);
        return;
    }
    bool allDay = false;
    QDateTime slot = SlotAt(event->position().toPoint(), &allDay);
    if (!slot.isValid()) return;
    selected_.clear();
    if (!allDay) slotMinute_ = slot.time().hour() * 60 + slot.time().minute();
    if (slot.date() != date_) {
        date_ = slot.date();
        emit dateChanged(date_);
    }
    Refresh();
}

// An appointment under the pointer is selected first. Anywhere else, the current selection is
// reported unchanged.
void CalendarPane::contextMenuEvent(QContextMenuEvent* event) {
    if (const Hit* hit = HitAt(event->pos()); hit && hit->kind == HitKind::kAppointment)
        SelectHit(*hit);
    emit contextMenuRequested(event->globalPos(), selected_);
}

// A double click on a mark or on "+N more" does nothing more. A free place asks for a new
// appointment: one day when all day, otherwise one half hour from the slot.
void CalendarPane::mouseDoubleClickEvent(QMouseEvent* event) {
    if (const Hit* hit = HitAt(event->position().toPoint())) {
        if (hit->kind == HitKind::kAppointment) {
            SelectHit(*hit);
            emit openRequested(appointments_->items()[hit->appointment].entryId);
        }
        return;
    }
    bool allDay = false;
    QDateTime slot = SlotAt(event->position().toPoint(), &allDay);
    if (!slot.isValid()) return;
    emit newRequested(slot, allDay ? slot.addDays(1) : slot.addSecs(30 * 60), allDay);
}

void CalendarPane::wheelEvent(QWheelEvent* event) {
    // Whole notches of 120 units only, so smaller deltas give 0 steps. Wheeling up moves back a
    // month period, or scrolls the grid up by 3 slots (66 pixels) per notch.
    int steps = event->angleDelta().y() / 120;
    if (view_ == CalendarView::kMonth)
        setDate(StepDate(view_, date_, -steps));
    else
        scroll_->setValue(scroll_->value() - steps * 3 * kSlotHeight);
}

// Clears the appointment selection and keeps the slot between 00:00 and 23:30. It then scrolls
// only as far as needed to bring the slot into view, and moves the date if asked. In the month
// view the callers pass only whole days.
void CalendarPane::MoveSlot(int days, int halfHours) {
    selected_.clear();
    slotMinute_ = std::clamp(slotMinute_ + halfHours * 30, 0, 23 * 60 + 30);
    Geometry g = DayGeometry();
    int y = slotMinute_ / 30 * kSlotHeight;
    if (y < scroll_->value()) scroll_->setValue(y);
    if (y + kSlotHeight > scroll_->value() + g.gridHeight)
        scroll_->setValue(y + kSlotHeight - g.gridHeight);
    if (days != 0) {
        date_ = date_.addDays(days);
        emit dateChanged(date_);
    }
    Refresh();
}

void CalendarPane::keyPressEvent(QKeyEvent* event) {
    bool month = view_ == CalendarView::kMonth;
    switch (event->key()) {
        case Qt::Key_Left:
            MoveSlot(-1, 0);
            break;
        case Qt::Key_Right:
            MoveSlot(1, 0);
            break;
        case Qt::Key_Up:
            // In the month view, up and down move by a week instead of a half hour.
            month ? MoveSlot(-7, 0) : MoveSlot(0, -1);
            break;
        case Qt::Key_Down:
            month ? MoveSlot(7, 0) : MoveSlot(0, 1);
            break;
        case Qt::Key_PageUp:
            setDate(StepDate(view_, date_, -1));
            break;
        case Qt::Key_PageDown:
            setDate(StepDate(view_, date_, 1));
            break;
        case Qt::Key_Home:
            setDate(QDate::currentDate());
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter opens the selected appointment. With none selected, it asks for a new
            // appointment at the selected day (all day) or the selected half hour.
            if (!selected_.isEmpty())
                emit openRequested(selected_);
            else if (month)
                emit newRequested(LocalAt(date_, 0), LocalAt(date_.addDays(1), 0), true);
            else
                emit newRequested(selectedSlot(), selectedSlot().addSecs(30 * 60), false);
            break;
        case Qt::Key_Delete:
            if (!selected_.isEmpty()) emit deleteRequested(selected_);
            break;
        // Keys handled here are accepted below. Any other key goes to QWidget and leaves this
        // function before accept().
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

}  // namespace desk
