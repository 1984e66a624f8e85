// The calendar pane as a user meets it: the text that fits in a block, tooltips, and the
// month view's "+N more" (painted on the offscreen platform).
#include "ui/calendar_pane.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimeEdit>

#include "ui/block_text.h"
#include "ui/options_dialog.h"

namespace {

using namespace desk;

// Every test date hangs off this Monday: At's `day` counts from it, and the month pane shows its
// month.
const QDate kMonday(2026, 12, 14);

// Builds an appointment `day` days after kMonday, running from `fromMinute` to `toMinute` minutes
// after that day's local midnight and stored in UTC. A `toMinute` past 1440 runs into later days.
// The subject's UTF-8 bytes serve as both entry id and instance key, so the subjects in one list
// must differ.
Appointment At(const QString& subject, int day, int fromMinute, int toMinute,
               const QString& location = {}) {
    Appointment a;
    a.subject = subject;
    a.location = location;
    a.instanceKey = a.entryId = subject.toUtf8();
    QDateTime midnight(kMonday.addDays(day), QTime(0, 0));
    a.start = midnight.addSecs(fromMinute * 60).toUTC();
    a.end = midnight.addSecs(toMinute * 60).toUTC();
    return a;
}

// Each case asks FitBlockText for the lines of an `area`-sized block. Every line must fit the
// width, the bold subject must lead, and any expected text other than "…" must match exactly.
TEST(BlockText, WholeLinesOnlySubjectBeforeLocationTurnedWhenNarrow) {
    QFont plain;
    QFont bold = plain;
    bold.setBold(true);
    // Areas are measured in the bold font's line height and average letter width, so the cases
    // scale with the platform's default font.
    const int line = QFontMetrics(bold).height();
    const int letter = QFontMetrics(bold).averageCharWidth();
    const QString longSubject = QStringLiteral("Quarterly planning with the regional sales teams");
    struct Case {
        const char* name;
        QString subject, location;
        QSize area;
        QStringList lines;  // expected; "…" at the end stands for any elided rest
        bool rotated;
    };
    const Case cases[] = {
        {"room for both",
         "Budget review",
         "Room 2",
         {40 * letter, 4 * line},
         {"Budget review", "(Room 2)"},
         false},
        {"one line: subject, then location",
         "Budget review",
         "Room 2",
         {40 * letter, line},
         {"Budget review (Room 2)"},
         false},
        {"a line and a half: one whole line",
         "Budget review",
         "Room 2",
         {40 * letter, line * 3 / 2},
         {"Budget review (Room 2)"},
         false},
        {"two lines of a long subject leave out the location",
         longSubject,
         "Room 2",
         {18 * letter, 2 * line + line / 2},
         {"…", "…"},
         false},
        {"narrow and tall: turned",
         "Budget review",
         "Room 2",
         {3 * letter, 30 * letter},
         {"…"},
         true},
        {"no room for a letter: nothing", "Budget review", {}, {letter, letter}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockText text = FitBlockText(c.subject, c.location, c.area, bold, plain);
        EXPECT_EQ(text.rotated, c.rotated);
        ASSERT_EQ(text.lines.size(), static_cast<size_t>(c.lines.size()));
        // A turned block lays its lines along the area's height, so width and height swap: the
        // narrow case gets 30 letters of width and 3 of height.
        int width = c.rotated ? c.area.height() : c.area.width();
        int height = c.rotated ? c.area.width() : c.area.height();
        int used = 0;
        for (size_t i = 0; i < text.lines.size(); ++i) {
            const BlockText::Line& l = text.lines[i];
            QFontMetrics m(l.bold ? bold : plain);
            used += m.height();
            EXPECT_LE(m.horizontalAdvance(l.text), width) << l.text.toStdString();
            if (c.lines[static_cast<int>(i)] != QStringLiteral("…")) {
                EXPECT_EQ(l.text, c.lines[static_cast<int>(i)]);
            }
        }
        // A single line is not held to the height; only two or more lines must fit it whole.
        if (text.lines.size() > 1) {
            EXPECT_LE(used, height);  // no line cut at the bottom
        }
        if (!text.lines.empty()) {
            EXPECT_TRUE(text.lines[0].bold);  // the subject comes first
            // Even when elided, a turned subject still starts with the first letter of "Budget
            // review".
            if (c.rotated) {
                EXPECT_TRUE(text.lines[0].text.startsWith(u'B'));
            }
        }
    }
}

class MonthPaneTest : public testing::Test {
  protected:
    void SetUp() override {
        // The trade fair runs from Thursday 10:00 to the next Tuesday 10:00 (600 plus 5 × 1440
        // minutes), so its bar crosses into the next week's row. Nine 20-minute calls, from 08:00
        // to 12:20, crowd Wednesday so that its cell shows a "+N more".
        std::vector<Appointment> items{At("Trade fair", 3, 600, 5 * 24 * 60 + 600, "Eurexpo")};
        for (int i = 0; i < 9; ++i)
            items.push_back(At(QStringLiteral("Call %1").arg(i), 2, 480 + 30 * i, 500 + 30 * i));
        list_.Assign(items);
        pane_.setAppointments(&list_);
        pane_.setOwner(QStringLiteral("Ann"));
        pane_.setView(CalendarView::kMonth);
        pane_.setDate(kMonday);
        // 910 pixels give each of the seven day columns 130 pixels.
        pane_.resize(910, 700);
        pane_.grab();  // paints, which places the hits
    }
    // Scans a row of the pane for the first point whose tooltip contains `text`.
    QPoint Find(const QString& text, int y) {
        // Returns (-1, -1) when no point two pixels apart on the row matches.
        for (int x = 0; x < pane_.width(); x += 2)
            if (pane_.toolTipAt({x, y}).contains(text)) return {x, y};
        return {-1, -1};
    }
    QPoint FindAnywhere(const QString& text) {
        // Rows are tried three pixels apart from the top, and the first match wins.
        for (int y = 0; y < pane_.height(); y += 3)
            if (QPoint p = Find(text, y); p.x() >= 0) return p;
        return {-1, -1};
    }
    AppointmentList list_;
    CalendarPane pane_;
};

TEST_F(MonthPaneTest, EveryEntryHasATooltipWithTimeSubjectLocationAndOwner) {
    QPoint fair = FindAnywhere(QStringLiteral("Trade fair"));
    ASSERT_GE(fair.x(), 0);
    // Beyond the subject, the tooltip carries the location, the owner set in SetUp and the 10:00
    // start.
    QString tip = pane_.toolTipAt(fair);
    EXPECT_TRUE(tip.contains(QStringLiteral("Eurexpo"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("Ann"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("10:00"))) << tip.toStdString();
    // The bar goes on in the next week's row: the Monday there answers with the same item.
    int weekRow = (pane_.height() - 24) / 5;
    // (700 − 24) / 5 gives 135 pixels per week row, so adding it to the bar's y reaches the next
    // row. The hit there must fall in the first 130-pixel column.
    QPoint nextRow = Find(QStringLiteral("Trade fair"), fair.y() + weekRow);
    ASSERT_GE(nextRow.x(), 0);
    EXPECT_LT(nextRow.x(), pane_.width() / 7);
}

TEST_F(MonthPaneTest, PlusMoreOpensTheDayView) {
    // The "+N more" hit is found by its tooltip text and then pressed with a left button event
    // sent straight to the pane.
    QPoint more = FindAnywhere(QStringLiteral("All appointments of"));
    ASSERT_GE(more.x(), 0);
    int views = 0;
    QObject::connect(&pane_, &CalendarPane::viewChanged, [&](CalendarView view) {
        EXPECT_EQ(view, CalendarView::kDay);
        ++views;
    });
    QMouseEvent press(QEvent::MouseButtonPress, more, pane_.mapToGlobal(more), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&pane_, &press);
    EXPECT_EQ(pane_.view(), CalendarView::kDay);
    EXPECT_EQ(pane_.date(), kMonday.addDays(2));  // the crowded Wednesday
    EXPECT_EQ(views, 1);
}

TEST(OptionsDialog, ShowsAndReturnsTheOptionsAndRefusesAWorkingDayThatEndsFirst) {
    // The first two fields are minutes after midnight: 450 and 960 are 07:30 and 16:00. Each case
    // must come back unchanged from a dialog built on it.
    const CalendarOptions cases[] = {
        {7 * 60 + 30, 16 * 60, Qt::Sunday, false, 60},
        {9 * 60, 18 * 60 + 30, Qt::Saturday, true, 1440},
        {8 * 60, 17 * 60, Qt::Monday, true, 25},  // a value the list lacks is added
    };
    for (const CalendarOptions& options : cases) {
        OptionsDialog dialog(options, QStringLiteral("Desk plays Outlook 2003."), nullptr);
        EXPECT_EQ(dialog.options(), options) << options.firstDayOfWeek;
    }
    // A default dialog has exactly two time editors, the second being the day's end. Moving that
    // end before the start disables OK at once, without pressing it.
    OptionsDialog dialog(CalendarOptions{}, {}, nullptr);
    QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QList<QTimeEdit*> times = dialog.findChildren<QTimeEdit*>();
    ASSERT_EQ(times.size(), 2);
    EXPECT_TRUE(ok->isEnabled());
    times[1]->setTime(QTime(7, 0));  // ends before 08:00
    EXPECT_FALSE(ok->isEnabled());
}

TEST_F(MonthPaneTest, TheFirstDayOfTheWeekIsAppliedAtOnce) {
    CalendarOptions options;
    options.firstDayOfWeek = Qt::Sunday;
    pane_.setOptions(options);
    // With Sunday first, the month view starts on the Sunday before the month's first day and the
    // week view on the Sunday before kMonday, with no new date set.
    EXPECT_EQ(pane_.range().first, QDate(2026, 11, 29));
    pane_.setView(CalendarView::kWeek);
    EXPECT_EQ(pane_.range().first, QDate(2026, 12, 13));
}

}  // namespace
