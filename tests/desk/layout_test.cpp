/*
 * Tests desk's core logic with no windows or store: the calendar's visible ranges, timed and
 * all-day layout, month cells and bars, overflow counts and off-screen marks, then locale time
 * text, the appointment list, labels, and command bars with their save and restore. Each
 * appointment is built from a day offset after the fixed Monday and minutes after that day's
 * midnight. Layouts refer back to appointments by index into AppointmentList::items(), so tests
 * look subjects up through the list and never through the input vector. The list sorts its items
 * by start, so those indices follow the sorted order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/calendar_layout.h"
#include "core/command_bar_store.h"
#include "core/command_bars.h"
#include "core/labels.h"
#include "core/locale_text.h"

namespace {

using namespace desk;

// A Monday, so that the week view starts on it.
const QDate kMonday(2026, 12, 14);

// Builds an appointment on day `day` after kMonday (negative days go earlier), from fromMinute to
// toMinute after that day's midnight. Minutes past 1440 run into later days: 22*60 to 26*60 on day
// 1 ends at 02:00 on day 2.
Appointment At(const char* subject, int day, int fromMinute, int toMinute, bool allDay = false) {
    Appointment a;
    a.subject = QString::fromLatin1(subject);
    // The subject also serves as instance key and entry id, so Upsert, RemoveByInstanceKey and
    // FindByEntryId can address items by name. Equal subjects would therefore share keys, which is
    // why the crowded-month test renames its slots.
    a.instanceKey = a.subject.toLatin1();
    a.entryId = a.instanceKey;
    QDateTime midnight(kMonday.addDays(day), QTime(0, 0));
    // Both ends are offsets from the local midnight of that day, stored in UTC. The expected
    // minutes in the layout tests are local ones.
    a.start = midnight.addSecs(fromMinute * 60).toUTC();
    a.end = midnight.addSecs(toMinute * 60).toUTC();
    a.allDay = allDay;
    return a;
}

// Assign takes the items in any order. The upsert test shows the list comes back sorted by start:
// B is given first, yet A is at index 0.
AppointmentList ListOf(std::vector<Appointment> items) {
    AppointmentList list;
    list.Assign(std::move(items));
    return list;
}

// Scans the timed blocks for one whose appointment index names `subject` on visible day `day` (0
// is the range's first day). Returns null when there is none.
const TimedBlock* BlockOf(const DayLayout& layout, const AppointmentList& list, const char* subject,
                          int day) {
    for (const TimedBlock& b : layout.timed)
        if (list.items()[b.appointment].subject == QLatin1String(subject) && b.day == day) return &b;
    return nullptr;
}

// A day view is the date itself. The work week is the five days from the Monday, and the week
// defaults to starting on Monday, so Sunday at offset 6 still maps back to kMonday. A month is
// padded to whole weeks, from the Monday on or before its first day to the Sunday on or after its
// last. Stepping one month from the 31st clamps to the target month's last day, 28 in a non-leap
// February.
TEST(CalendarLayout, VisibleRangesOfTheViews) {
    QDate thursday = kMonday.addDays(3);
    EXPECT_EQ(VisibleRange(CalendarView::kDay, thursday).first, thursday);
    EXPECT_EQ(VisibleRange(CalendarView::kWorkWeek, thursday).first, kMonday);
    EXPECT_EQ(VisibleRange(CalendarView::kWorkWeek, thursday).days, 5);
    EXPECT_EQ(VisibleRange(CalendarView::kWeek, kMonday.addDays(6)).first, kMonday);  // Sunday
    DayRange month = VisibleRange(CalendarView::kMonth, thursday);
    EXPECT_EQ(month.first, QDate(2026, 11, 30));  // the Monday before 1 December
    EXPECT_EQ(month.last(), QDate(2027, 1, 3));   // the Sunday after 31 December
    EXPECT_EQ(StepDate(CalendarView::kMonth, QDate(2027, 1, 31), 1), QDate(2027, 2, 28));

    // Weeks from the first day of the week the user chose.
    struct Case {
        CalendarView view;
        QDate current;
        Qt::DayOfWeek firstDay;
        QDate first;
        int days;
    };
    // With Sunday first, the week holding Thursday starts the day before kMonday, and a Sunday
    // starts its own week. With Saturday first, it starts two days before kMonday. The work week
    // ignores the chosen day. Months take 35 days, five rows, unless the month fills exactly four
    // rows.
    const Case cases[] = {
        {CalendarView::kWeek, thursday, Qt::Sunday, QDate(2026, 12, 13), 7},
        {CalendarView::kWeek, kMonday.addDays(-1), Qt::Sunday, QDate(2026, 12, 13), 7},  // a Sunday
        {CalendarView::kWeek, kMonday, Qt::Saturday, QDate(2026, 12, 12), 7},
        {CalendarView::kWorkWeek, thursday, Qt::Sunday, kMonday, 5},  // still Monday to Friday
        // December 2026 from Sunday 29 November to Saturday 2 January.
        {CalendarView::kMonth, thursday, Qt::Sunday, QDate(2026, 11, 29), 35},
        // February 2026 starts on a Sunday and ends on a Saturday: exactly four weeks.
        {CalendarView::kMonth, QDate(2026, 2, 10), Qt::Sunday, QDate(2026, 2, 1), 28},
        {CalendarView::kMonth, QDate(2026, 2, 10), Qt::Monday, QDate(2026, 1, 26), 35},
    };
    // Date and week start are streamed with each failure so the failing case can be told apart.
    for (const Case& c : cases) {
        DayRange r = VisibleRange(c.view, c.current, c.firstDay);
        EXPECT_EQ(r.first, c.first) << c.current.toString().toStdString() << " " << c.firstDay;
        EXPECT_EQ(r.days, c.days) << c.current.toString().toStdString() << " " << c.firstDay;
    }
}

TEST(CalendarLayout, OverlappingAppointmentsShareTheDaySideBySide) {
    struct Case {
        const char* name;
        std::vector<Appointment> items;
        // per subject: column, columns
        std::vector<std::tuple<const char*, int, int>> expected;
    };
    // Intervals are half-open: 540–600 and 600–660 share no minute. In "a freed column is reused",
    // A (540–720) and B (540–600) take columns 0 and 1. C at 630 overlaps only A and takes column
    // 1, free since 600. The group stays two wide because no more than two run at once. A 540–545
    // block is drawn to 570, so it meets B at 550.
    const Case cases[] = {
        {"alone", {At("A", 0, 540, 600)}, {{"A", 0, 1}}},
        {"two overlapping", {At("A", 0, 540, 600), At("B", 0, 570, 630)}, {{"A", 0, 2}, {"B", 1, 2}}},
        {"back to back do not overlap", {At("A", 0, 540, 600), At("B", 0, 600, 660)},
         {{"A", 0, 1}, {"B", 0, 1}}},
        {"three at once", {At("A", 0, 540, 660), At("B", 0, 550, 600), At("C", 0, 560, 620)},
         {{"A", 0, 3}, {"B", 1, 3}, {"C", 2, 3}}},
        // C overlaps only A; it takes B's column, freed at 10:00, in a group of two columns.
        {"a freed column is reused", {At("A", 0, 540, 720), At("B", 0, 540, 600), At("C", 0, 630, 690)},
         {{"A", 0, 2}, {"B", 1, 2}, {"C", 1, 2}}},
        // Short appointments are drawn half an hour tall, so they overlap as such.
        {"short ones overlap as drawn", {At("A", 0, 540, 545), At("B", 0, 550, 560)},
         {{"A", 0, 2}, {"B", 1, 2}}},
        {"other days are apart", {At("A", 0, 540, 600), At("B", 1, 540, 600)}, {{"A", 0, 1}, {"B", 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppointmentList list = ListOf(c.items);
        // The Monday-first week from kMonday makes a case's day offsets 0 to 6 equal the block day
        // indices.
        DayLayout layout = LayoutDays(list, VisibleRange(CalendarView::kWeek, kMonday));
        // No case crosses midnight, so each appointment yields exactly one block.
        ASSERT_EQ(layout.timed.size(), c.expected.size());
        for (const auto& [subject, column, columns] : c.expected) {
            const TimedBlock* block = nullptr;
            // Cases record no day, so every visible day is searched until the subject turns up.
            for (int day = 0; day < 7 && !block; ++day) block = BlockOf(layout, list, subject, day);
            ASSERT_NE(block, nullptr) << subject;
            EXPECT_EQ(block->column, column) << subject;
            EXPECT_EQ(block->columns, columns) << subject;
        }
    }
}

// A four-hour appointment across midnight stays in the timed area, split at midnight into two
// blocks. Day 1 runs from 1320 to 1440, and day 2 from 0 to 120.
TEST(CalendarLayout, AnAppointmentOverMidnightHasABlockOnEachDay) {
    AppointmentList list = ListOf({At("Night", 1, 22 * 60, 26 * 60)});
    DayLayout layout = LayoutDays(list, VisibleRange(CalendarView::kWeek, kMonday));
    ASSERT_EQ(layout.timed.size(), 2u);
    EXPECT_EQ(BlockOf(layout, list, "Night", 1)->startMinute, 22 * 60);
    EXPECT_EQ(BlockOf(layout, list, "Night", 1)->endMinute, 24 * 60);
    EXPECT_EQ(BlockOf(layout, list, "Night", 2)->startMinute, 0);
    EXPECT_EQ(BlockOf(layout, list, "Night", 2)->endMinute, 2 * 60);
    // Ending at midnight: nothing on the next day.
    AppointmentList evening = ListOf({At("Evening", 1, 23 * 60, 24 * 60)});
    // An end exactly at midnight yields no zero-length block on the following day.
    EXPECT_EQ(LayoutDays(evening, VisibleRange(CalendarView::kWeek, kMonday)).timed.size(), 1u);
}

// All-day items and the 48-hour Trip go to the band, leaving Meeting as the only timed block. Ends
// are exclusive: Holiday ends at the start of day 3, so its last day is 2. "Started earlier" runs
// from day -3 for four days and is clipped to day 0. "Before" lies wholly outside and gets no bar.
TEST(CalendarLayout, AllDayAndLongAppointmentsGoToTheBandInRowsThatDoNotCollide) {
    AppointmentList list = ListOf({
        At("Holiday", 0, 0, 3 * 24 * 60, true),        // Monday to Wednesday
        At("Trip", 2, 12 * 60, 2 * 24 * 60 + 12 * 60),  // Wednesday noon to Friday noon
        At("Friday off", 4, 0, 24 * 60, true),         // Friday only
        At("Before", -10, 0, 24 * 60, true),           // a week earlier: not shown
        At("Started earlier", -3, 0, 4 * 24 * 60, true),  // Friday before to Monday: clipped
        At("Meeting", 1, 600, 660),
    });
    DayLayout layout = LayoutDays(list, VisibleRange(CalendarView::kWeek, kMonday));
    ASSERT_EQ(layout.timed.size(), 1u);
    ASSERT_EQ(layout.allDay.size(), 4u);
    std::map<QString, AllDayBar> bars;
    for (const AllDayBar& bar : layout.allDay) bars[list.items()[bar.appointment].subject] = bar;
    EXPECT_EQ(bars["Holiday"].firstDay, 0);
    EXPECT_EQ(bars["Holiday"].lastDay, 2);
    EXPECT_EQ(bars["Trip"].firstDay, 2);
    EXPECT_EQ(bars["Trip"].lastDay, 4);
    EXPECT_EQ(bars["Started earlier"].firstDay, 0);
    EXPECT_EQ(bars["Started earlier"].lastDay, 0);
    EXPECT_NE(bars["Holiday"].row, bars["Trip"].row);
    EXPECT_NE(bars["Holiday"].row, bars["Started earlier"].row);
    EXPECT_NE(bars["Trip"].row, bars["Friday off"].row);
    // Two rows suffice. Holiday and Friday off share one row (days 0–2 and 4), and "Started
    // earlier" and Trip share the other (day 0 and days 2–4).
    EXPECT_EQ(layout.allDayRows, 2);
}

// Each month cell lists indices of the items touching that day. In this case the item begun long
// before comes first, then the all-day Party, then timed items by start, 08:00 before 20:00. "Long
// ago" runs 100 days from day -40, past the 35-day grid, so every cell holds it.
TEST(CalendarLayout, MonthCellsListAllDayOnesFirstAndFindLongOnesThatStartedEarlier) {
    AppointmentList list = ListOf({
        At("Early", 3, 480, 540),
        At("Party", 3, 0, 24 * 60, true),
        At("Late", 3, 1200, 1260),
        At("Long ago", -40, 0, 100 * 24 * 60, true),  // spans the whole month
    });
    DayRange month = VisibleRange(CalendarView::kMonth, kMonday);
    auto cells = LayoutMonth(list, month);
    // Cells are indexed by days from the grid's first day, which is 14 days before kMonday, so
    // Thursday is cell 17.
    const auto& thursday = cells[static_cast<size_t>(month.first.daysTo(kMonday.addDays(3)))];
    ASSERT_EQ(thursday.size(), 4u);
    QStringList order;
    for (size_t i : thursday) order << list.items()[i].subject;
    EXPECT_EQ(order, (QStringList{"Long ago", "Party", "Early", "Late"}));
    for (const auto& cell : cells) EXPECT_FALSE(cell.empty());  // "Long ago" is everywhere
}

TEST(CalendarLayout, MonthBarsSpanTheirDaysAndContinueOnTheNextWeeksRow) {
    // The month of kMonday starts on Monday 30 November: kMonday is day 14, in week row 2.
    struct Bar {
        const char* subject;
        int week, firstDay, lastDay, lane;
        bool startsEarlier, endsLater;
    };
    struct Case {
        const char* name;
        std::vector<Appointment> items;
        std::vector<Bar> expected;  // in the layout's order
    };
    // Trip runs from Thursday 10:00 (day 3) to the next Tuesday 10:00 (day 8). It becomes row 2,
    // columns 3–6, flagged to continue, and row 3, columns 0–1, flagged as started earlier. Unlike
    // the timed week layout, Night makes one bar over both days. "Long ago" starts 6 days before
    // the grid and ends at the exclusive start of grid day 2, so it covers row 0, columns 0–1.
    const Case cases[] = {
        {"one day, one bar", {At("Dentist", 1, 480, 540)}, {{"Dentist", 2, 1, 1, 0, false, false}}},
        {"Thursday to next Tuesday: two bars, the second without its start",
         {At("Trip", 3, 600, 5 * 24 * 60 + 600)},
         {{"Trip", 2, 3, 6, 0, false, true}, {"Trip", 3, 0, 1, 0, true, false}}},
        {"over midnight: one bar over both days",
         {At("Night", 1, 22 * 60, 26 * 60)},
         {{"Night", 2, 1, 2, 0, false, false}}},
        {"ending at midnight stays on its day",
         {At("Evening", 1, 23 * 60, 24 * 60)},
         {{"Evening", 2, 1, 1, 0, false, false}}},
        {"begun before the month: clipped to the first row",
         {At("Long ago", -20, 0, 8 * 24 * 60, true)},
         {{"Long ago", 0, 0, 1, 0, true, false}}},
        // Bars of several days take the top lanes, then all-day items, then by start.
        {"lanes: long before all-day before timed",
         {At("Early", 2, 480, 540), At("Party", 2, 0, 24 * 60, true),
          At("Conference", 2, 600, 2 * 24 * 60 + 600), At("Lunch", 3, 720, 780)},
         {{"Conference", 2, 2, 4, 0, false, false},
          {"Party", 2, 2, 2, 1, false, false},
          {"Early", 2, 2, 2, 2, false, false},
          {"Lunch", 2, 3, 3, 1, false, false}}},
        {"a lane freed by an earlier day is taken again",
         {At("Monday", 0, 540, 600), At("Tuesday to Wednesday", 1, 0, 2 * 24 * 60, true)},
         {{"Monday", 2, 0, 0, 0, false, false},
          {"Tuesday to Wednesday", 2, 1, 2, 0, false, false}}},
    };
    // One month grid serves every case. kMonday is grid day 14, in row 2, column 0.
    DayRange month = VisibleRange(CalendarView::kMonth, kMonday);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppointmentList list = ListOf(c.items);
        MonthLayout layout = LayoutMonthBars(list, month);
        ASSERT_EQ(layout.bars.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const Bar& e = c.expected[i];
            const MonthBar& b = layout.bars[i];
            EXPECT_EQ(list.items()[b.appointment].subject, QLatin1String(e.subject)) << i;
            EXPECT_EQ(std::make_tuple(b.week, b.firstDay, b.lastDay, b.lane),
                      std::make_tuple(e.week, e.firstDay, e.lastDay, e.lane))
                << e.subject;
            EXPECT_EQ(b.startsEarlier, e.startsEarlier) << e.subject;
            EXPECT_EQ(b.endsLater, e.endsLater) << e.subject;
        }
    }
}

// Workshop runs from Wednesday 10:00 to Thursday 15:00 and holds lane 0 on both days. The five
// slots fill lanes 1–5 on Thursday, so six items use six lanes there.
TEST(CalendarLayout, ACrowdedMonthDayShowsWhatFitsAndCountsTheRest) {
    // Thursday (day 17 of the month view) holds a bar from Wednesday and five of its own.
    std::vector<Appointment> items{At("Workshop", 2, 600, 24 * 60 + 900)};
    for (int i = 0; i < 5; ++i) {
        Appointment a = At("Slot", 3, 480 + 60 * i, 540 + 60 * i);
        a.subject += QString::number(i);
        // Each slot gets its own keys; otherwise all five would share the keys "Slot" and address
        // the same item.
        a.instanceKey = a.entryId = a.subject.toLatin1();
        items.push_back(a);
    }
    AppointmentList list = ListOf(items);
    MonthLayout layout = LayoutMonthBars(list, VisibleRange(CalendarView::kMonth, kMonday));
    const int thursday = 17, wednesday = 16;
    EXPECT_EQ(layout.count[thursday], 6);
    EXPECT_EQ(layout.lanesUsed[thursday], 6);
    struct Case {
        int day, lines, shown, hidden;
    };
    // When the lanes don't all fit, one line goes to the "+N more" text. With 5 lines for 6 items,
    // 4 are shown and 2 hidden, and with 1 line or none, all 6 are hidden. Wednesday holds only
    // Workshop, which fits in 1 line.
    const Case cases[] = {
        {thursday, 6, 6, 0},                         // all fit
        {thursday, 10, 6, 0},                        // room to spare
        {thursday, 5, 4, 2},                         // four lines and "+2 more"
        {thursday, 1, 0, 6},                         // only "+6 more"
        {thursday, 0, 0, 6},  {wednesday, 1, 1, 0},  // the workshop alone fits on Wednesday
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layout.ShownLanes(c.day, c.lines), c.shown) << c.day << " " << c.lines;
        EXPECT_EQ(layout.Hidden(c.day, c.lines), c.hidden) << c.day << " " << c.lines;
    }
}

// Marks, per day, whether a timed block lies wholly above or wholly below the scrolled window.
// Short (07:50–07:55) is drawn half an hour tall to 08:20 and so reaches into view. Edge starts
// exactly at the window's end and counts as below. Long covers the whole window and is neither.
TEST(CalendarLayout, BlocksOutsideTheScrolledPartAreMarkedPerDay) {
    AppointmentList list = ListOf({
        At("Breakfast", 0, 7 * 60, 7 * 60 + 30),   // Monday, above 08:00
        At("Standup", 0, 9 * 60, 9 * 60 + 15),     // Monday, in view
        At("Dinner", 1, 19 * 60, 20 * 60),         // Tuesday, below 17:00
        At("Short", 2, 7 * 60 + 50, 7 * 60 + 55),  // Wednesday, drawn half an hour: into view
        At("Edge", 3, 17 * 60, 18 * 60),           // Thursday, starts where the view ends
        At("Long", 4, 6 * 60, 20 * 60),            // Friday, through the view: not hidden
    });
    DayLayout layout = LayoutDays(list, VisibleRange(CalendarView::kWeek, kMonday));
    // Seven days, with the window running from minute 480 (08:00) to minute 1020 (17:00).
    OutsideMarks marks = BlocksOutside(layout, 7, 8 * 60, 17 * 60);
    EXPECT_EQ(marks.above, (std::vector<bool>{true, false, false, false, false, false, false}));
    EXPECT_EQ(marks.below, (std::vector<bool>{false, true, false, true, false, false, false}));
}

// Times follow the locale with no seconds, and the twelve-hour flag matches whether AM/PM appears.
// Every date format opens with the abbreviated weekday.
TEST(LocaleText, TimesAreWrittenAsTheLocaleDoesWithoutSeconds) {
    struct Case {
        const char* locale;
        QTime time;
        const char* expected;  // the text with any space before AM/PM as a plain space
        bool twelveHours;
    };
    const Case cases[] = {
        {"C", QTime(14, 5, 30), "14:05", false},      {"de_DE", QTime(9, 0, 59), "09:00", false},
        {"en_US", QTime(14, 5, 30), "2:05 PM", true}, {"en_US", QTime(0, 30), "12:30 AM", true},
        {"en_GB", QTime(7, 45, 1), "07:45", false},
    };
    for (const Case& c : cases) {
        QLocale locale(QString::fromLatin1(c.locale));
        QString text = TimeText(c.time, locale);
        // Locale data may put a narrow no-break space (U+202F) or a no-break space (U+00A0) before
        // AM/PM. Both become plain spaces so the expectations don't depend on that data.
        text.replace(QChar(0x202F), u' ').replace(QChar(0xA0), u' ');
        EXPECT_EQ(text, QLatin1String(c.expected)) << c.locale;
        EXPECT_FALSE(TimeFormat(locale).contains(u's')) << c.locale;
        EXPECT_EQ(TwelveHourClock(locale), c.twelveHours) << c.locale;
        EXPECT_TRUE(DateFormat(locale).startsWith(QStringLiteral("ddd"))) << c.locale;
    }
}

// A is read at index 0 because it starts first. Upsert of an item with A's keys replaces it rather
// than adding one, and its new 700 start moves it after B, which starts at 600.
TEST(CalendarLayout, UpsertAndRemoveKeepTheListSorted) {
    AppointmentList list = ListOf({At("B", 0, 600, 660), At("A", 0, 540, 600)});
    EXPECT_EQ(list.items()[0].subject, "A");
    Appointment moved = At("A", 0, 700, 760);
    list.Upsert(moved);
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_EQ(list.items()[1].subject, "A");
    list.RemoveByInstanceKey("B");
    ASSERT_EQ(list.items().size(), 1u);
    EXPECT_NE(list.FindByEntryId("A"), nullptr);
}

// Labels outside the valid range, here 11 and -1, fall back to label 0's colour. The
// distinct-colour set must be exactly kLabelCount in size.
TEST(Labels, TheTenLabelsHaveTheirNamesAndDistinctColours) {
    const char* names[] = {"None",        "Important",       "Business",          "Personal",
                           "Vacation",    "Must Attend",     "Travel Required",   "Needs Preparation",
                           "Birthday",    "Anniversary",     "Phone Call"};
    std::set<QRgb> colours;
    for (int label = 0; label < kLabelCount; ++label) {
        EXPECT_EQ(LabelName(label), QLatin1String(names[label]));
        colours.insert(LabelColor(label).rgb());
    }
    EXPECT_EQ(colours.size(), static_cast<size_t>(kLabelCount));
    EXPECT_EQ(LabelColor(1).red() > LabelColor(1).blue(), true);  // Important is red
    EXPECT_EQ(LabelColor(11), LabelColor(0));
    EXPECT_EQ(LabelColor(-1), LabelColor(0));
}

TEST(Labels, StoredValuesOf16And32BitsAreRead) {
    struct Case {
        mapi::ULONG type;
        int value;
        int label;
    };
    // A label value is read from a 16-bit or 32-bit integer property. Values outside the label
    // range (11, -1), other property types (boolean) and a null property all give 0.
    const Case cases[] = {{mapi::PT_LONG, 7, 7}, {mapi::PT_I2, 7, 7},  {mapi::PT_LONG, 0, 0},
                          {mapi::PT_LONG, 11, 0}, {mapi::PT_I2, -1, 0}, {mapi::PT_BOOLEAN, 1, 0}};
    for (const Case& c : cases) {
        mapi::SPropValue v{};
        v.ulPropTag = mapi::PROP_TAG(c.type, 0x8005);
        // The union member filled follows the tag's type: i for PT_I2, l for the rest.
        if (c.type == mapi::PT_I2)
            v.Value.i = static_cast<mapi::SHORT>(c.value);
        else
            v.Value.l = c.value;
        EXPECT_EQ(LabelFromValue(&v), c.label) << c.type << " " << c.value;
    }
    EXPECT_EQ(LabelFromValue(nullptr), 0);
}

// Add's fourth argument 2 inserts before the second control, so the new popup lands between File
// and Help, and Item is 1-based. Its fifth argument, true, marks the control temporary.
// FindControl searches inside popups only when its last argument is true, which is why Open,
// nested in File, is missed without it.
TEST(CommandBars, ControlsAreFoundAddedBeforeOthersDeletedAndClicked) {
    CommandBar bar(QStringLiteral("Menu Bar"));
    int changes = 0;
    bar.setOnChanged([&] { ++changes; });
    CommandBarControls& file = *bar.Controls().AddPopup(QStringLiteral("&File"), 30002).controls();
    int opened = 0;
    file.AddButton(QStringLiteral("&Open"), 23, [&] { ++opened; });
    bar.Controls().AddPopup(QStringLiteral("&Help"), 30010);
    CommandBarControl& added = bar.Controls().Add(ControlType::kPopup, 1, {}, 2, true);
    added.setCaption(QStringLiteral("&Plenara"));
    added.setTag(QStringLiteral("plenara"));
    EXPECT_EQ(bar.Controls().Count(), 3);
    EXPECT_EQ(bar.Controls().Item(2), &added);
    EXPECT_TRUE(added.temporary());
    EXPECT_EQ(bar.FindControl(0, 0, QStringLiteral("plenara"), false, false), &added);
    EXPECT_EQ(bar.FindControl(1, 23, {}, false, false), nullptr);  // only inside a popup
    CommandBarControl* open = bar.FindControl(1, 23, {}, false, true);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(bar.Dump(), QStringLiteral("&File\n  &Open\n&Plenara\n&Help\n"));

    bool cancel = false;
    // A handler that sets cancelDefault stops the button's own action. A disabled control ignores
    // Click, so only the first of the three clicks counts.
    open->AddClickHandler([&](CommandBarControl&, bool& cancelDefault) { cancelDefault = cancel; });
    open->Click();
    cancel = true;
    open->Click();
    open->setEnabled(false);
    cancel = false;
    open->Click();
    EXPECT_EQ(opened, 1);  // the second was cancelled, the third disabled

    int before = changes;
    // Deleting removes the control from its parent and fires the bar's change callback, after
    // which even a nested search can't find its tag.
    added.Delete();
    EXPECT_EQ(bar.Controls().Count(), 2);
    EXPECT_GT(changes, before);
    EXPECT_EQ(bar.FindControl(0, 0, QStringLiteral("plenara"), false, true), nullptr);
}

// A menu bar as desk builds it: File (with Open) and Help, built in.
void BuildMenus(CommandBar& bar) {
    bar.Controls().AddPopup(QStringLiteral("&File"), 30002).controls()->AddButton(QStringLiteral("&Open"), 23, [] {});
    bar.Controls().AddPopup(QStringLiteral("&Help"), 30010);
}

// Only controls neither built in nor temporary are saved, and restore puts them back into a
// freshly built bar. Plenara survives with Wizard, whose group start dumps as "-". The temporary
// Gone button and the Temporary popup are dropped.
TEST(CommandBars, LastingControlsOfAddInsComeBackAndTemporaryOnesDoNot) {
    CommandBar before(QStringLiteral("Menu Bar"));
    BuildMenus(before);
    CommandBarControl& popup = before.Controls().Add(ControlType::kPopup, 1, {}, 2, false);
    popup.setCaption(QStringLiteral("&Plenara"));
    popup.setTag(QStringLiteral("OlGroup"));
    CommandBarControl& wizard = popup.controls()->Add(ControlType::kButton);
    wizard.setCaption(QStringLiteral("&Wizard..."));
    wizard.setBeginGroup(true);
    popup.controls()->Add(ControlType::kButton, 1, {}, 0, true).setCaption(QStringLiteral("Gone"));
    // Item(1) is File, so Export is saved as an addition to File and restored after Open.
    before.Controls().Item(1)->controls()->Add(ControlType::kButton, 1, QStringLiteral("p")).setCaption(
        QStringLiteral("&Export"));
    before.Controls().Add(ControlType::kPopup, 1, {}, 0, true).setCaption(QStringLiteral("&Temporary"));
    QByteArray kept = SaveAddedControls(before);

    CommandBar after(QStringLiteral("Menu Bar"));
    BuildMenus(after);
    ASSERT_TRUE(RestoreAddedControls(kept, &after));
    EXPECT_EQ(after.Dump(), QStringLiteral("&File\n  &Open\n  &Export\n&Plenara\n  -\n  &Wizard...\n&Help\n"));
    CommandBarControl* found = after.FindControl(0, 0, QStringLiteral("OlGroup"), false, false);
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->temporary());
    EXPECT_FALSE(found->builtIn());
    EXPECT_EQ(after.FindControl(1, 0, {}, false, true)->caption(), QStringLiteral("&Open"));
    // Saving the restored bar gives the same bytes, so restore keeps everything save writes.
    EXPECT_EQ(SaveAddedControls(after), kept);

    // A damaged or hostile file adds nothing.
    QByteArray deep = "[]";
    // Each pass wraps the document in one more popup level, giving twenty nested levels of
    // controls.
    for (int i = 0; i < 20; ++i) deep = "[{\"type\": 10, \"controls\": " + deep + "}]";
    // Cases: invalid JSON, a bar mapped to a number, an unknown control type, a control that is
    // not an object, deep nesting and a 2 MiB document.
    const QByteArray damaged[] = {
        "not json",
        "{\"Menu Bar\": 3}",
        "{\"Menu Bar\": [{\"type\": 99}]}",
        "{\"Menu Bar\": [7]}",
        "{\"Menu Bar\": " + deep + "}",
        QByteArray(2 << 20, ' '),
    };
    // Each must be refused and leave the bar exactly as BuildMenus made it.
    for (const QByteArray& document : damaged) {
        CommandBar bar(QStringLiteral("Menu Bar"));
        BuildMenus(bar);
        EXPECT_FALSE(RestoreAddedControls(document, &bar)) << document.left(40).constData();
        EXPECT_EQ(bar.Dump(), QStringLiteral("&File\n  &Open\n&Help\n"));
    }
    CommandBar other(QStringLiteral("Menu Bar"));
    // A document naming only another bar is accepted and changes nothing on this one.
    EXPECT_TRUE(RestoreAddedControls("{\"Standard\": []}", &other));  // nothing for this bar
}

}  // namespace
