// The calendar of an explorer: day, work week and week views (a time grid with the all-day
// band on top) and the month view, drawn from an AppointmentList. It reports what the user
// asks for (open, new, delete, another date) and leaves the store to its owner.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QWidget>
#include <vector>

#include "core/calendar_layout.h"
#include "core/calendar_options.h"

class QScrollBar;

namespace desk {

class CalendarPane : public QWidget {
    Q_OBJECT
  public:
    explicit CalendarPane(QWidget* parent = nullptr);

    // The list stays owned by the caller; call Refresh() after it changed.
    void setAppointments(const AppointmentList* appointments);
    // Whose calendar this is, for the appointments' tooltips.
    void setOwner(const QString& owner) { owner_ = owner; }
    void Refresh();

    CalendarView view() const { return view_; }
    void setView(CalendarView view);
    QDate date() const { return date_; }
    void setDate(QDate date);
    DayRange range() const { return VisibleRange(view_, date_, options_.firstDayOfWeek); }
    // The working day and the first day of the week, applied at once.
    void setOptions(const CalendarOptions& options);
    const CalendarOptions& options() const { return options_; }
    // The selected appointment's entry identifier; empty when a time slot is selected.
    const QByteArray& selection() const { return selected_; }
    // Where the pattern puts the selected occurrence of a series (UTC); invalid otherwise.
    const QDateTime& selectedOccurrence() const { return selectedOccurrence_; }
    void select(const QByteArray& entryId);
    // Selects the occurrence of series `entryId` that the pattern puts at `originalStart`.
    void selectOccurrence(const QByteArray& entryId, const QDateTime& originalStart);
    // The selected slot (start of a half hour, local), or the selected day at 08:00 in month view.
    QDateTime selectedSlot() const;
    // Scrolls the time grid so that `hour` is at the top.
    void scrollToHour(int hour);
    // To the working day's start, or to the hour of an earlier appointment of the days shown.
    void ScrollToDayStart();
    // The tooltip at a point as the last paint left it: an appointment's time, subject,
    // location and owner, what "+N more" hides, or where a hidden appointment is.
    QString toolTipAt(const QPoint& point) const;

  signals:
    void openRequested(const QByteArray& entryId);
    // A new appointment at a free place: its start and end (local), all day or not.
    void newRequested(const QDateTime& start, const QDateTime& end, bool allDay);
    void deleteRequested(const QByteArray& entryId);
    void dateChanged(QDate date);
    // The pane changed its view itself ("+N more" opens the day).
    void viewChanged(CalendarView view);
    // A right click; `entryId` is the appointment under it (now selected), or empty.
    void contextMenuRequested(const QPoint& globalPosition, const QByteArray& entryId);
    void painted();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    // A place that answers a click and has a tooltip: an appointment, the "+N more" of a
    // month day, or a mark of appointments above or below the scrolled part of a day.
    enum class HitKind { kAppointment, kMore, kAbove, kBelow };
    struct Hit {
        QRect rect;
        size_t appointment = 0;
        HitKind kind = HitKind::kAppointment;
        QDate date;  // of kMore, kAbove and kBelow
    };
    // How a block is cut: a bar that goes on from an earlier day (no start time, an arrow
    // at the left) or to a later one (an arrow at the right).
    struct BlockEnds {
        bool showTime = false;
        bool fromEarlier = false;
        bool toLater = false;
    };
    struct Geometry;  // where the parts of the day views are, for the current size
    Geometry DayGeometry() const;
    void PaintDays(QPainter& painter);
    void PaintMonth(QPainter& painter);
    void PaintBlock(QPainter& painter, const QRect& rect, const Appointment& a, bool selected,
                    BlockEnds ends) const;
    void PaintOutsideMarks(QPainter& painter, const Geometry& g);
    QString Describe(const Appointment& a) const;
    // Follows a click on a mark or on "+N more"; false for any other place.
    bool FollowHit(const Hit& hit);
    void UpdateScrollBar();
    // What lies under a point: an appointment (index), else the slot or day (local start).
    const Hit* HitAt(const QPoint& point) const;
    QDateTime SlotAt(const QPoint& point, bool* allDay) const;
    void MoveSlot(int days, int halfHours);

    const AppointmentList* appointments_ = nullptr;
    CalendarView view_ = CalendarView::kWeek;
    QDate date_ = QDate::currentDate();
    int slotMinute_ = 8 * 60;  // the selected half hour of date_
    int scrollHour_ = -1;      // an hour to scroll to once the grid has a height
    QByteArray selected_;
    QString owner_;
    CalendarOptions options_;
    QDateTime selectedOccurrence_;
    void SelectHit(const Hit& hit);
    QScrollBar* scroll_ = nullptr;
    DayLayout layout_;       // of the day views, made by Refresh()
    int bandRows_ = 0;
    std::vector<Hit> hits_;  // rebuilt by every paint
};

}  // namespace desk
