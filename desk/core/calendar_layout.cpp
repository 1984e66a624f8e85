/*
 * Places a calendar's appointments for drawing: which dates a day, week or month view shows, and
 * where each appointment falls in them. AppointmentList keeps items sorted by start and tracks the
 * longest duration, so Overlapping can find those meeting a span with a binary search; each layout
 * function starts with that query over the range's local days. LayoutDays yields bars in the
 * all-day band and per-day timed blocks set side by side in columns, LayoutMonth lists items per
 * day cell, and LayoutMonthBars cuts items into per-week bars packed into lanes.
 */
#include "calendar_layout.h"

#include <algorithm>
#include <tuple>

namespace desk {

namespace {

constexpr int kMinutesPerDay = 24 * 60;
// Blocks shorter than this are drawn this tall, so they take part in overlaps as if they
// were this long.
constexpr int kMinimumVisibleMinutes = 30;

// The start of local `date` as a UTC instant, the form appointment times are compared in.
QDateTime LocalMidnight(QDate date) { return QDateTime(date, QTime(0, 0)).toUTC(); }

// The first and last local days an appointment touches (the end is exclusive).
std::pair<QDate, QDate> LocalDays(const Appointment& a) {
    QDateTime start = a.start.toLocalTime();
    // The last millisecond before the end decides the last day, so 09:00 to midnight covers only
    // the first day; an empty or reversed appointment covers its start day only.
    QDateTime lastMoment = a.end > a.start ? a.end.addMSecs(-1).toLocalTime() : start;
    return {start.date(), lastMoment.date()};
}

int MinuteOfDay(const QDateTime& local) { return local.time().hour() * 60 + local.time().minute(); }

// Gives the blocks of one day their columns: blocks that overlap (directly or through
// others) form a group, each block takes the first column free at its start, and every
// block of a group shares the group's column count.
void AssignColumns(std::vector<TimedBlock*>& day) {
    // Earlier start first and, at the same start, the later end first, so the longer block takes
    // the lower column.
    std::sort(day.begin(), day.end(), [](const TimedBlock* a, const TimedBlock* b) {
        return std::tie(a->startMinute, b->endMinute) < std::tie(b->startMinute, a->endMinute);
    });
    auto visibleEnd = [](const TimedBlock* b) {
        return std::max(b->endMinute, b->startMinute + kMinimumVisibleMinutes);
    };
    size_t groupStart = 0;
    int groupEnd = -1;
    std::vector<int> columnEnds;  // per column of the current group: where its last block ends
    auto closeGroup = [&](size_t groupStop) {
        for (size_t i = groupStart; i < groupStop; ++i)
            day[i]->columns = static_cast<int>(columnEnds.size());
    };
    for (size_t i = 0; i < day.size(); ++i) {
        TimedBlock* block = day[i];
        // A block starting at or after the group's furthest visible end begins a new group;
        // groupEnd starts at -1 so the first block always does, and closing the empty group before
        // it changes nothing.
        if (block->startMinute >= groupEnd) {
            closeGroup(i);
            groupStart = i;
            columnEnds.clear();
        }
        // The first column whose last block has ended by this start is reused, else one is added.
        // With 9:00–10:00, 9:30–10:30 and 10:00–11:00 the blocks take columns 0, 1 and 0 again;
        // all three form one group and get 2 columns.
        auto free = std::find_if(columnEnds.begin(), columnEnds.end(),
                                 [&](int end) { return end <= block->startMinute; });
        if (free == columnEnds.end()) free = columnEnds.insert(columnEnds.end(), 0);
        *free = visibleEnd(block);
        block->column = static_cast<int>(free - columnEnds.begin());
        groupEnd = std::max(groupEnd, visibleEnd(block));
    }
    closeGroup(day.size());
}

}  // namespace

// weekStart goes back to the last `firstDay` on or before a date: with Sunday (7) first, a
// Wednesday (3) goes back (3 - 7 + 7) % 7 = 3 days. The work week starts on Monday whatever
// `firstDay` is.
DayRange VisibleRange(CalendarView view, QDate current, Qt::DayOfWeek firstDay) {
    auto weekStart = [firstDay](QDate date) {
        return date.addDays(-((date.dayOfWeek() - firstDay + 7) % 7));
    };
    switch (view) {
        case CalendarView::kDay:
            return {current, 1};
        case CalendarView::kWorkWeek:
            return {current.addDays(1 - current.dayOfWeek()), 5};
        case CalendarView::kWeek:
            return {weekStart(current), 7};
        case CalendarView::kMonth: {
            QDate first(current.year(), current.month(), 1);
            QDate start = weekStart(first);
            // The month view runs from the week start of the 1st to the end of the week holding
            // the month's last day, so its day count is a multiple of 7.
            QDate end = weekStart(first.addMonths(1).addDays(-1)).addDays(6);
            return {start, static_cast<int>(start.daysTo(end)) + 1};
        }
    }
    return {current, 1};
}

QDate StepDate(CalendarView view, QDate current, int steps) {
    switch (view) {
        case CalendarView::kDay:
            return current.addDays(steps);
        case CalendarView::kWorkWeek:
        case CalendarView::kWeek:
            return current.addDays(7 * steps);
        case CalendarView::kMonth:
            // addMonths keeps the day where it can, else takes the month's last day: January 31
            // becomes February 28 or 29.
            return current.addMonths(steps);
    }
    return current;
}

bool InAllDayBand(const Appointment& a) {
    // Exactly 24 hours already counts, so a timed appointment of a full day is drawn as a bar.
    return a.allDay || a.start.msecsTo(a.end) >= qint64{24} * 3600 * 1000;
}

void AppointmentList::Assign(std::vector<Appointment> appointments) {
    items_ = std::move(appointments);
    Sort();
}

// Replaces the first item with the same instance key, else appends, then re-sorts, since a changed
// start moves the item.
void AppointmentList::Upsert(Appointment appointment) {
    auto same = std::find_if(items_.begin(), items_.end(), [&](const Appointment& a) {
        return a.instanceKey == appointment.instanceKey;
    });
    if (same != items_.end())
        *same = std::move(appointment);
    else
        items_.push_back(std::move(appointment));
    Sort();
}

void AppointmentList::RemoveByInstanceKey(const QByteArray& key) {
    // Removing keeps the order sorted; longestMs_ is not recomputed and may stay above the true
    // longest, which only widens the scan in Overlapping.
    std::erase_if(items_, [&](const Appointment& a) { return a.instanceKey == key; });
}

const Appointment* AppointmentList::FindByEntryId(const QByteArray& entryId) const {
    for (const Appointment& a : items_)
        if (a.entryId == entryId) return &a;
    return nullptr;
}

void AppointmentList::Sort() {
    // Start ascending, then the longer item first, then subject; stable, so full ties keep their
    // order.
    std::stable_sort(items_.begin(), items_.end(), [](const Appointment& a, const Appointment& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end > b.end;
        return a.subject < b.subject;
    });
    longestMs_ = 0;
    // A reversed item counts as 0 here, since longestMs_ starts at 0.
    for (const Appointment& a : items_) longestMs_ = std::max(longestMs_, a.start.msecsTo(a.end));
}

std::vector<size_t> AppointmentList::Overlapping(const QDateTime& from, const QDateTime& to) const {
    // Any item ending after `from` started no earlier than `from` minus the longest duration: with
    // a 3-hour longest item and `from` at midnight, the search starts at 21:00 the evening before.
    QDateTime earliest = from.addMSecs(-longestMs_);
    auto first = std::lower_bound(items_.begin(), items_.end(), earliest,
                                  [](const Appointment& a, const QDateTime& t) { return a.start < t; });
    std::vector<size_t> found;
    for (auto it = first; it != items_.end() && it->start < to; ++it) {
        // Items ending at or before `from` are skipped, but a zero-length item counts when it lies
        // at or after `from`; one exactly at `to` is outside, since the loop needs start < to.
        bool touches = it->end > from || (it->end == it->start && it->start >= from);
        if (touches) found.push_back(static_cast<size_t>(it - items_.begin()));
    }
    return found;
}

DayLayout LayoutDays(const AppointmentList& list, DayRange range) {
    DayLayout layout;
    std::vector<int> rowEnds;  // per band row: the last day taken
    for (size_t index :
         list.Overlapping(LocalMidnight(range.first), LocalMidnight(range.last().addDays(1)))) {
        const Appointment& a = list.items()[index];
        auto [firstDate, lastDate] = LocalDays(a);
        if (InAllDayBand(a)) {
            // Clipped to the range: an item from two days before the range up to its third day
            // gets days 0 to 2.
            AllDayBar bar{index, static_cast<int>(std::max<qint64>(0, range.first.daysTo(firstDate))),
                          static_cast<int>(std::min<qint64>(range.days - 1, range.first.daysTo(lastDate))),
                          0};
            // Bars come in start order and each takes the first row whose last taken day lies
            // before its first day, so allDayRows is the number of rows used.
            auto row = std::find_if(rowEnds.begin(), rowEnds.end(),
                                    [&](int end) { return end < bar.firstDay; });
            if (row == rowEnds.end()) row = rowEnds.insert(rowEnds.end(), -1);
            *row = bar.lastDay;
            bar.row = static_cast<int>(row - rowEnds.begin());
            layout.allDay.push_back(bar);
            continue;
        }
        QDateTime start = a.start.toLocalTime(), end = a.end.toLocalTime();
        for (QDate date = std::max(firstDate, range.first); date <= lastDate && range.contains(date);
             date = date.addDays(1)) {
            TimedBlock block;
            block.appointment = index;
            block.day = static_cast<int>(range.first.daysTo(date));
            // Each local day the item touches gets a block: from the start minute on the start
            // day, else 0, to the end minute on the end day, else 1440. 22:00 to 02:00 gives
            // 1320–1440 on the first day and 0–120 on the next.
            block.startMinute = date == start.date() ? MinuteOfDay(start) : 0;
            block.endMinute = date == end.date() ? MinuteOfDay(end) : kMinutesPerDay;
            // At least one minute long, so a zero-length appointment still gets a block.
            block.endMinute = std::max(block.endMinute, block.startMinute + 1);
            layout.timed.push_back(block);
        }
    }
    layout.allDayRows = static_cast<int>(rowEnds.size());
    // Pointers into layout.timed are taken only after it is complete, since a later push_back
    // could move its elements, and are used only before the layout is returned.
    std::vector<std::vector<TimedBlock*>> days(static_cast<size_t>(range.days));
    for (TimedBlock& block : layout.timed) days[static_cast<size_t>(block.day)].push_back(&block);
    for (auto& day : days) AssignColumns(day);
    return layout;
}

std::vector<std::vector<size_t>> LayoutMonth(const AppointmentList& list, DayRange range) {
    std::vector<std::vector<size_t>> cells(static_cast<size_t>(range.days));
    for (size_t index :
         list.Overlapping(LocalMidnight(range.first), LocalMidnight(range.last().addDays(1)))) {
        auto [firstDate, lastDate] = LocalDays(list.items()[index]);
        for (QDate date = std::max(firstDate, range.first); date <= lastDate && range.contains(date);
             date = date.addDays(1))
            cells[static_cast<size_t>(range.first.daysTo(date))].push_back(index);
    }
    // Band items go first in each cell, each part keeping the start order from Overlapping.
    for (auto& cell : cells)
        std::stable_partition(cell.begin(), cell.end(),
                              [&](size_t i) { return InAllDayBand(list.items()[i]); });
    return cells;
}

OutsideMarks BlocksOutside(const DayLayout& layout, int days, int fromMinute, int toMinute) {
    OutsideMarks marks{std::vector<bool>(static_cast<size_t>(days)),
                       std::vector<bool>(static_cast<size_t>(days))};
    for (const TimedBlock& b : layout.timed) {
        if (b.day < 0 || b.day >= days) continue;
        // A block counts with its drawn height of at least 30 minutes: it marks above when it ends
        // by fromMinute, below when it starts at toMinute or later.
        int drawnEnd = std::max(b.endMinute, b.startMinute + kMinimumVisibleMinutes);
        if (drawnEnd <= fromMinute) marks.above[static_cast<size_t>(b.day)] = true;
        if (b.startMinute >= toMinute) marks.below[static_cast<size_t>(b.day)] = true;
    }
    return marks;
}

int MonthLayout::ShownLanes(int day, int lines) const {
    int used = lanesUsed[static_cast<size_t>(day)];
    // When a day's lanes do not all fit, one line is kept free: 5 lanes in 3 lines show 2; with 0
    // or 1 line, none.
    return used <= lines ? used : std::max(0, lines - 1);
}

// The day's item count minus the bars in its shown lanes that cover its column in its week row.
int MonthLayout::Hidden(int day, int lines) const {
    int shown = ShownLanes(day, lines);
    int visible = 0;
    for (const MonthBar& bar : bars)
        if (bar.lane < shown && bar.week == day / 7 && bar.firstDay <= day % 7 &&
            bar.lastDay >= day % 7)
            ++visible;
    return count[static_cast<size_t>(day)] - visible;
}

MonthLayout LayoutMonthBars(const AppointmentList& list, DayRange range) {
    MonthLayout layout;
    layout.lanesUsed.assign(static_cast<size_t>(range.days), 0);
    layout.count.assign(static_cast<size_t>(range.days), 0);
    int weeks = (range.days + 6) / 7;
    std::vector<std::vector<MonthBar>> byWeek(static_cast<size_t>(weeks));
    for (size_t index :
         list.Overlapping(LocalMidnight(range.first), LocalMidnight(range.last().addDays(1)))) {
        auto [firstDate, lastDate] = LocalDays(list.items()[index]);
        int first = static_cast<int>(std::max<qint64>(0, range.first.daysTo(firstDate)));
        int last = static_cast<int>(std::min<qint64>(range.days - 1, range.first.daysTo(lastDate)));
        // count tallies every item touching a day, whether or not its bar is shown.
        for (int day = first; day <= last; ++day)
            ++layout.count[static_cast<size_t>(day)];
        // One bar per week row the item crosses, with columns 0..6. Days 5 to 9 of the range give
        // columns 5–6 of row 0 with endsLater and columns 0–2 of row 1 with startsEarlier; the
        // flags also hold for an item running past the range.
        for (int week = first / 7; week <= last / 7; ++week) {
            MonthBar bar{
                index, week, std::max(first, week * 7) % 7, std::min(last, week * 7 + 6) % 7, 0,
                false, false};
            bar.startsEarlier = range.first.addDays(week * 7 + bar.firstDay) > firstDate;
            bar.endsLater = range.first.addDays(week * 7 + bar.lastDay) < lastDate;
            byWeek[static_cast<size_t>(week)].push_back(bar);
        }
    }
    for (auto& week : byWeek) {
        // The list is sorted by start, so equal keys keep start-time order.
        std::stable_sort(week.begin(), week.end(), [&](const MonthBar& a, const MonthBar& b) {
            auto key = [&](const MonthBar& bar) {
                return std::make_tuple(bar.firstDay, bar.firstDay - bar.lastDay,
                                       !InAllDayBand(list.items()[bar.appointment]));
            };
            return key(a) < key(b);
        });
        std::vector<int> laneEnds;  // per lane: the last day taken
        for (MonthBar& bar : week) {
            // Lanes pack like the all-day rows; a day's lanesUsed becomes one more than the
            // highest lane covering it.
            auto lane = std::find_if(laneEnds.begin(), laneEnds.end(),
                                     [&](int end) { return end < bar.firstDay; });
            if (lane == laneEnds.end()) lane = laneEnds.insert(laneEnds.end(), -1);
            *lane = bar.lastDay;
            bar.lane = static_cast<int>(lane - laneEnds.begin());
            for (int d = bar.firstDay; d <= bar.lastDay; ++d) {
                int& used = layout.lanesUsed[static_cast<size_t>(bar.week * 7 + d)];
                used = std::max(used, bar.lane + 1);
            }
        }
        layout.bars.insert(layout.bars.end(), week.begin(), week.end());
    }
    return layout;
}

}  // namespace desk
