#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/calendar_layout.h"
#include "core/command_bar_store.h"
#include "core/command_bars.h"
#include "core/labels.h"

namespace {

using namespace desk;

// A Monday, so that the week view starts on it.
const QDate kMonday(2026, 12, 14);

Appointment At(const char* subject, int day, int fromMinute, int toMinute, bool allDay = false) {
    Appointment a;
    a.subject = QString::fromLatin1(subject);
    a.instanceKey = a.subject.toLatin1();
    a.entryId = a.instanceKey;
    QDateTime midnight(kMonday.addDays(day), QTime(0, 0));
    a.start = midnight.addSecs(fromMinute * 60).toUTC();
    a.end = midnight.addSecs(toMinute * 60).toUTC();
    a.allDay = allDay;
    return a;
}

AppointmentList ListOf(std::vector<Appointment> items) {
    AppointmentList list;
    list.Assign(std::move(items));
    return list;
}

const TimedBlock* BlockOf(const DayLayout& layout, const AppointmentList& list, const char* subject,
                          int day) {
    for (const TimedBlock& b : layout.timed)
        if (list.items()[b.appointment].subject == QLatin1String(subject) && b.day == day) return &b;
    return nullptr;
}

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
}

TEST(CalendarLayout, OverlappingAppointmentsShareTheDaySideBySide) {
    struct Case {
        const char* name;
        std::vector<Appointment> items;
        // per subject: column, columns
        std::vector<std::tuple<const char*, int, int>> expected;
    };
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
        DayLayout layout = LayoutDays(list, VisibleRange(CalendarView::kWeek, kMonday));
        ASSERT_EQ(layout.timed.size(), c.expected.size());
        for (const auto& [subject, column, columns] : c.expected) {
            const TimedBlock* block = nullptr;
            for (int day = 0; day < 7 && !block; ++day) block = BlockOf(layout, list, subject, day);
            ASSERT_NE(block, nullptr) << subject;
            EXPECT_EQ(block->column, column) << subject;
            EXPECT_EQ(block->columns, columns) << subject;
        }
    }
}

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
    EXPECT_EQ(LayoutDays(evening, VisibleRange(CalendarView::kWeek, kMonday)).timed.size(), 1u);
}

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
    EXPECT_EQ(layout.allDayRows, 2);
}

TEST(CalendarLayout, MonthCellsListAllDayOnesFirstAndFindLongOnesThatStartedEarlier) {
    AppointmentList list = ListOf({
        At("Early", 3, 480, 540),
        At("Party", 3, 0, 24 * 60, true),
        At("Late", 3, 1200, 1260),
        At("Long ago", -40, 0, 100 * 24 * 60, true),  // spans the whole month
    });
    DayRange month = VisibleRange(CalendarView::kMonth, kMonday);
    auto cells = LayoutMonth(list, month);
    const auto& thursday = cells[static_cast<size_t>(month.first.daysTo(kMonday.addDays(3)))];
    ASSERT_EQ(thursday.size(), 4u);
    QStringList order;
    for (size_t i : thursday) order << list.items()[i].subject;
    EXPECT_EQ(order, (QStringList{"Long ago", "Party", "Early", "Late"}));
    for (const auto& cell : cells) EXPECT_FALSE(cell.empty());  // "Long ago" is everywhere
}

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
    const Case cases[] = {{mapi::PT_LONG, 7, 7}, {mapi::PT_I2, 7, 7},  {mapi::PT_LONG, 0, 0},
                          {mapi::PT_LONG, 11, 0}, {mapi::PT_I2, -1, 0}, {mapi::PT_BOOLEAN, 1, 0}};
    for (const Case& c : cases) {
        mapi::SPropValue v{};
        v.ulPropTag = mapi::PROP_TAG(c.type, 0x8005);
        if (c.type == mapi::PT_I2)
            v.Value.i = static_cast<mapi::SHORT>(c.value);
        else
            v.Value.l = c.value;
        EXPECT_EQ(LabelFromValue(&v), c.label) << c.type << " " << c.value;
    }
    EXPECT_EQ(LabelFromValue(nullptr), 0);
}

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
    open->AddClickHandler([&](CommandBarControl&, bool& cancelDefault) { cancelDefault = cancel; });
    open->Click();
    cancel = true;
    open->Click();
    open->setEnabled(false);
    cancel = false;
    open->Click();
    EXPECT_EQ(opened, 1);  // the second was cancelled, the third disabled

    int before = changes;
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
    EXPECT_EQ(SaveAddedControls(after), kept);

    // A damaged or hostile file adds nothing.
    QByteArray deep = "[]";
    for (int i = 0; i < 20; ++i) deep = "[{\"type\": 10, \"controls\": " + deep + "}]";
    const QByteArray damaged[] = {
        "not json",
        "{\"Menu Bar\": 3}",
        "{\"Menu Bar\": [{\"type\": 99}]}",
        "{\"Menu Bar\": [7]}",
        "{\"Menu Bar\": " + deep + "}",
        QByteArray(2 << 20, ' '),
    };
    for (const QByteArray& document : damaged) {
        CommandBar bar(QStringLiteral("Menu Bar"));
        BuildMenus(bar);
        EXPECT_FALSE(RestoreAddedControls(document, &bar)) << document.left(40).constData();
        EXPECT_EQ(bar.Dump(), QStringLiteral("&File\n  &Open\n&Help\n"));
    }
    CommandBar other(QStringLiteral("Menu Bar"));
    EXPECT_TRUE(RestoreAddedControls("{\"Standard\": []}", &other));  // nothing for this bar
}

}  // namespace
