// Where appointments go in the calendar's views, without any widget: the days a view shows,
// the blocks of timed appointments (overlapping ones side by side), the all-day band on top,
// and the cells of the month view.
#pragma once

#include <QDate>
#include <vector>

#include "appointment.h"

namespace desk {

enum class CalendarView { kDay, kWorkWeek, kWeek, kMonth };

// The days a view shows around `current`: one day, Monday to Friday, the week from
// `firstDay`, or the whole weeks (from `firstDay`) that hold `current`'s month.
struct DayRange {
    QDate first;
    int days = 1;
    QDate last() const { return first.addDays(days - 1); }
    bool contains(QDate date) const { return date >= first && date <= last(); }
};
DayRange VisibleRange(CalendarView view, QDate current, Qt::DayOfWeek firstDay = Qt::Monday);
// The date one step (a day, a week or a month) before or after `current` in `view`.
QDate StepDate(CalendarView view, QDate current, int steps);

// Whether an appointment belongs in the all-day band: flagged all-day, or lasting 24 hours
// or more.
bool InAllDayBand(const Appointment& appointment);

// A timed appointment's block in one day column, in minutes after midnight (an appointment
// over midnight has one block per day). Blocks that overlap share the day's width: `column`
// of `columns`, where `columns` is the width of the group of overlapping blocks it is in.
struct TimedBlock {
    size_t appointment = 0;  // index into the laid-out list
    int day = 0;             // 0-based column of the range
    int startMinute = 0;
    int endMinute = 0;       // exclusive, at least startMinute + 1
    int column = 0;
    int columns = 1;
};

// An all-day appointment's bar across the days it covers in the range, in band row `row`.
struct AllDayBar {
    size_t appointment = 0;
    int firstDay = 0;
    int lastDay = 0;
    int row = 0;
};

struct DayLayout {
    std::vector<TimedBlock> timed;
    std::vector<AllDayBar> allDay;
    int allDayRows = 0;
};

// A folder's appointments sorted by start (then end, then subject), with the longest
// duration among them, so that a view finds the ones touching its days by binary search.
class AppointmentList {
  public:
    void Assign(std::vector<Appointment> appointments);
    // Replaces the appointment with the same instance key, or adds it.
    void Upsert(Appointment appointment);
    void RemoveByInstanceKey(const QByteArray& key);
    const std::vector<Appointment>& items() const { return items_; }
    const Appointment* FindByEntryId(const QByteArray& entryId) const;
    // Indices of the appointments that overlap [from, to) (UTC times), in list order.
    std::vector<size_t> Overlapping(const QDateTime& from, const QDateTime& to) const;

  private:
    void Sort();
    std::vector<Appointment> items_;
    qint64 longestMs_ = 0;
};

// Lays out the appointments that fall in `range` (days in local time).
DayLayout LayoutDays(const AppointmentList& appointments, DayRange range);

// The month view: for every day of the range, the appointments on it (all-day ones first,
// then by start time).
std::vector<std::vector<size_t>> LayoutMonth(const AppointmentList& appointments,
                                             DayRange range);

// Where timed blocks lie against the part of the day grid that is scrolled into view
// ([fromMinute, toMinute)): per day of the range, whether a block lies wholly above it or
// wholly below it (counted at its drawn height), so that the view marks the hidden ones.
struct OutsideMarks {
    std::vector<bool> above;
    std::vector<bool> below;
};
OutsideMarks BlocksOutside(const DayLayout& layout, int days, int fromMinute, int toMinute);

// The month view draws each week as a row of lanes. An appointment is one bar in one lane
// across the days it covers in that week, and continues on the next week's row.
struct MonthBar {
    size_t appointment = 0;
    int week = 0;      // row of the month view
    int firstDay = 0;  // 0..6 within the week
    int lastDay = 0;
    int lane = 0;
    bool startsEarlier = false;  // began before firstDay: its start time is not on this bar
    bool endsLater = false;      // goes on after lastDay
};

struct MonthLayout {
    // By week, then by lane: bars of several days before single days, all-day ones before
    // timed ones, earlier before later.
    std::vector<MonthBar> bars;
    std::vector<int> lanesUsed;  // per day of the range: its highest lane + 1
    std::vector<int> count;      // per day of the range: the appointments on it

    // With room for `lines` lines in a day's cell: the lanes shown on `day` (all it uses when
    // they fit, else one less than the room, as the last line tells what is left out).
    int ShownLanes(int day, int lines) const;
    // The appointments on `day` that do not fit in `lines` lines ("+N more").
    int Hidden(int day, int lines) const;
};

MonthLayout LayoutMonthBars(const AppointmentList& appointments, DayRange range);

}  // namespace desk
