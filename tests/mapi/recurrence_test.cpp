// Recurring appointments: the recurrence value read and written byte for byte (against blobs
// Outlook wrote, from the public format documentation), values that lie about their lengths,
// and the expansion of series into occurrences.
#include "mapi/recurrence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace mapi::recur;

// Reads two hex digits per byte, and std::stoi parses each pair in base 16. Because the loop needs
// i + 1 < size, a trailing odd digit is dropped.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Every three days from 2011-04-07 until 2011-05-04, 08:00-08:30; 04-19 and 04-22 deleted.
const Bytes kDailyBlob = FromHex(
    "043004300A2000000000A0050000E010000000000000212000000A0000000000000002000000A0C1DC0C80D2DC0C00"
    "00"
    "0000207EDC0C0016DD0C0630000009300000E0010000FE01000000000000000000000000");

// Mondays, Thursdays and Fridays from 2007-03-26, 12 occurrences, 10:00-10:30; the one of
// 2007-04-16 moved to 11:00-11:30 with its own subject and location.
const Bytes kWeeklyBlob = FromHex(
    "043004300B2001000000C0210000010000000000000032000000222000000C0000000000000001000000A096BC0C01"
    "00"
    "0000A096BC0C8020BC0C20ADBC0C0630000009300000580200007602000001003499BC0C5299BC0CF898BC0C110022"
    "00"
    "210053696D706C6520526563757272656E6365207769746820657863657074696F6E730800070033342F3431343100"
    "00"
    "00000400000000000000000000003499BC0C5299BC0CF898BC0C2100530069006D0070006C00650020005200650063"
    "00"
    "75007200720065006E006300650020007700690074006800200065007800630065007000740069006F006E00730007"
    "00"
    "330034002F0034003100340031000000000000000000");

// A civil date and time as a count of minutes: MinutesOf gives the day's start, and the hour and
// minute are added. Deleted dates use the default hour 0, so they name the start of a day.
std::int64_t At(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
    return MinutesOf({year, month, day}) + hour * 60 + minute;
}

// The inverse of At for display. DateOf gives the civil day, and the minutes past that day's start
// are split into hours and minutes: 480 gives "08:00", 630 gives "10:30".
std::string Text(std::int64_t minutes) {
    const CivilDate d = DateOf(minutes);
    const std::int64_t time = minutes - MinutesOf(d);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", d.year, d.month, d.day,
                  static_cast<int>(time / 60), static_cast<int>(time % 60));
    return text;
}

// "2011-04-07 08:00+30", with "*" for a changed occurrence.
std::vector<std::string> Texts(const std::vector<Occurrence>& occurrences) {
    // o.exception is negative for an occurrence that follows the pattern, and it is an index into
    // the exceptions for a changed one.
    std::vector<std::string> out;
    for (const auto& o : occurrences)
        out.push_back(Text(o.start) + "+" + std::to_string(o.end - o.start) +
                      (o.exception >= 0 ? "*" : ""));
    return out;
}

// The period is stored in minutes, so every three days is 3 × 1440 = 4320. Deleted dates are
// stored as day starts, and Write must give the parsed value back byte for byte.
TEST(RecurrenceCodec, ReadsAndWritesOutlooksDailyBlob) {
    AppointmentRecurrence r;
    ASSERT_TRUE(Parse(kDailyBlob, &r));
    EXPECT_EQ(r.pattern.frequency, Frequency::kDaily);
    EXPECT_EQ(r.pattern.period, 3 * 1440u);
    EXPECT_EQ(r.pattern.endType, static_cast<std::uint32_t>(EndType::kEndByDate));
    EXPECT_EQ(r.pattern.deletedDates,
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(At(2011, 4, 19)),
                                          static_cast<std::uint32_t>(At(2011, 4, 22))}));
    EXPECT_EQ(Write(r), kDailyBlob);

    // The same series made from what a person chooses comes out as Outlook wrote it.
    Choice choice{.frequency = Frequency::kDaily,
                  .interval = 3,
                  .end = EndType::kEndByDate,
                  .endDate = At(2011, 5, 4)};
    AppointmentRecurrence made;
    // A choice cannot express deleted dates, so they are copied from the parsed value. Everything
    // else that MakeRecurrence builds from the first start and the 30-minute duration must match
    // the blob exactly.
    ASSERT_TRUE(MakeRecurrence(choice, At(2011, 4, 7, 8), 30, &made));
    made.pattern.deletedDates = r.pattern.deletedDates;
    EXPECT_EQ(Write(made), kDailyBlob);
}

// An exception carries its subject both as 8-bit and as wide text. e.start is its new time, and
// e.originalStart is the slot it replaced.
TEST(RecurrenceCodec, ReadsAndWritesOutlooksWeeklyBlobWithException) {
    AppointmentRecurrence r;
    ASSERT_TRUE(Parse(kWeeklyBlob, &r));
    EXPECT_EQ(r.pattern.dayMask, day::kMonday | day::kThursday | day::kFriday);
    EXPECT_EQ(r.pattern.occurrenceCount, 12u);
    ASSERT_EQ(r.exceptions.size(), 1u);
    const Exception& e = r.exceptions[0];
    EXPECT_EQ(e.subject8, "Simple Recurrence with exceptions");
    EXPECT_EQ(e.subject, u"Simple Recurrence with exceptions");
    EXPECT_EQ(e.location, u"34/4141");
    EXPECT_EQ(Text(e.start), "2007-04-16 11:00");
    EXPECT_EQ(Text(e.originalStart), "2007-04-16 10:00");
    EXPECT_EQ(Write(r), kWeeklyBlob);

    Choice choice{.frequency = Frequency::kWeekly,
                  .dayMask = day::kMonday | day::kThursday | day::kFriday,
                  .end = EndType::kEndAfterCount,
                  .count = 12};
    AppointmentRecurrence made;
    // Deleted dates, modified dates and exceptions are copied from the parsed value, because a
    // Choice has no place for them.
    ASSERT_TRUE(MakeRecurrence(choice, At(2007, 3, 26, 10), 30, &made));
    made.pattern.deletedDates = r.pattern.deletedDates;
    made.pattern.modifiedDates = r.pattern.modifiedDates;
    made.exceptions = r.exceptions;
    EXPECT_EQ(Write(made), kWeeklyBlob);
    EXPECT_EQ(RecurrenceType(made.pattern), 2);
    // Describe derives the end date from the count. Twelve occurrences on three days a week,
    // starting on a Monday, end on the Friday of the fourth week.
    EXPECT_EQ(Describe(made),
              u"every Monday, Thursday and Friday effective 2007-03-26 until 2007-04-20 from 10:00 "
              u"to 10:30");
}

// Every prefix of each blob must be refused, from zero bytes up to one byte short of the whole.
TEST(RecurrenceCodec, ShortOrLyingValuesFailCleanly) {
    AppointmentRecurrence r;
    for (const Bytes* blob : {&kDailyBlob, &kWeeklyBlob})
        for (size_t length = 0; length < blob->size(); ++length)
            EXPECT_FALSE(Parse(std::span(blob->data(), length), &r)) << "length " << length;

    // Each lie overwrites bytes in a copy of kWeeklyBlob at the given offset. The blob keeps its
    // length, so Parse can only fail on the field that was changed.
    struct Lie {
        const char* what;
        size_t offset;  // into kWeeklyBlob
        Bytes bytes;
    };
    const Lie lies[] = {
        {"deleted count", 38, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"modified count", 46, {0xFF, 0xFF, 0xFF, 0x3F}},
        {"exception count", 78, {0xFF, 0xFF}},
        {"8-bit subject length", 96, {0xFF, 0xFF}},
        {"pattern type", 6, {0x07, 0x00}},
        {"reserved block 1 size", 142, {0x10, 0x00, 0x00, 0x00}},
        {"change highlight size", 146, {0x02, 0x00, 0x00, 0x00}},
        {"extended reserved block size", 154, {0xF0, 0xFF, 0xFF, 0xFF}},
        {"wide subject length", 170, {0x00, 0x40}},
    };
    // Each lie starts from a fresh copy, so each case breaks exactly one field.
    for (const Lie& lie : lies) {
        Bytes blob = kWeeklyBlob;
        std::copy(lie.bytes.begin(), lie.bytes.end(),
                  blob.begin() + static_cast<std::ptrdiff_t>(lie.offset));
        EXPECT_FALSE(Parse(blob, &r)) << lie.what;
    }
}

// One series built from a choice, a first start and a duration in minutes. Deleted days and moved
// occurrences are added to it, and the query window from `from` to `to` comes with the expected
// occurrences as Texts strings.
struct ExpansionCase {
    const char* name;
    Choice choice;
    std::int64_t start;  // the first appointment
    std::int64_t duration;
    // Day starts (hour 0), which is the form deletedDates holds.
    std::vector<std::int64_t> deleted;  // original dates
    // Moved occurrences: original start, new start.
    std::vector<std::pair<std::int64_t, std::int64_t>> moved;
    std::int64_t from, to;
    std::vector<std::string> expected;
};

TEST(RecurrenceExpansion, Patterns) {
    using F = Frequency;
    // The cases cover every frequency, both end types and a never-ending series. They include
    // intervals above one and a series whose first start falls off its pattern days: a Wednesday
    // start for Tuesday/Thursday gives the next day first. Monthly on the 31st becomes the 29th in
    // a leap February and the 30th in April. Yearly on 29 February falls on the 28th in other
    // years. Some windows lie far past the start, where the skipped periods must still count
    // toward the end.
    const ExpansionCase cases[] = {
        {"daily every 3 days, by date, two deleted",
         {.frequency = F::kDaily,
          .interval = 3,
          .end = EndType::kEndByDate,
          .endDate = At(2011, 5, 4)},
         At(2011, 4, 7, 8),
         30,
         {At(2011, 4, 19), At(2011, 4, 22)},
         {},
         At(2011, 4, 1),
         At(2011, 6, 1),
         {"2011-04-07 08:00+30", "2011-04-10 08:00+30", "2011-04-13 08:00+30",
          "2011-04-16 08:00+30", "2011-04-25 08:00+30", "2011-04-28 08:00+30",
          "2011-05-01 08:00+30", "2011-05-04 08:00+30"}},
        {"weekly Mon/Thu/Fri after 12, one moved, one deleted",
         {.frequency = F::kWeekly,
          .dayMask = day::kMonday | day::kThursday | day::kFriday,
          .end = EndType::kEndAfterCount,
          .count = 12},
         At(2007, 3, 26, 10),
         30,
         {At(2007, 4, 5)},
         {{At(2007, 4, 16, 10), At(2007, 4, 16, 11)}},
         At(2007, 4, 9),
         At(2007, 5, 1),
         {"2007-04-09 10:00+30", "2007-04-12 10:00+30", "2007-04-13 10:00+30",
          "2007-04-16 11:00+30*", "2007-04-19 10:00+30", "2007-04-20 10:00+30"}},
        {"every 2 weeks on Tue/Thu, 5 occurrences, starting on a Wednesday",
         {.frequency = F::kWeekly,
          .interval = 2,
          .dayMask = day::kTuesday | day::kThursday,
          .end = EndType::kEndAfterCount,
          .count = 5},
         At(2026, 12, 2, 9),
         60,
         {},
         {},
         At(2026, 11, 1),
         At(2027, 3, 1),
         {"2026-12-03 09:00+60", "2026-12-15 09:00+60", "2026-12-17 09:00+60",
          "2026-12-29 09:00+60", "2026-12-31 09:00+60"}},
        {"every weekday across a weekend",
         {.frequency = F::kDaily, .dayMask = 0x3E},
         At(2026, 12, 10, 8, 30),
         15,
         {},
         {},
         At(2026, 12, 11),
         At(2026, 12, 16),
         {"2026-12-11 08:30+15", "2026-12-14 08:30+15", "2026-12-15 08:30+15"}},
        {"monthly on the 31st: month ends, leap February",
         {.frequency = F::kMonthly, .dayOfMonth = 31},
         At(2027, 12, 31, 17),
         30,
         {},
         {},
         At(2028, 1, 1),
         At(2028, 5, 1),
         {"2028-01-31 17:00+30", "2028-02-29 17:00+30", "2028-03-31 17:00+30",
          "2028-04-30 17:00+30"}},
        {"yearly on 29 February",
         {.frequency = F::kYearly, .dayOfMonth = 29, .month = 2},
         At(2024, 2, 29, 12),
         60,
         {},
         {},
         At(2024, 1, 1),
         At(2029, 1, 1),
         {"2024-02-29 12:00+60", "2025-02-28 12:00+60", "2026-02-28 12:00+60",
          "2027-02-28 12:00+60", "2028-02-29 12:00+60"}},
        {"yearly in a later month: the first instance is in that month",
         {.frequency = F::kYearly,
          .dayOfMonth = 15,
          .month = 3,
          .end = EndType::kEndAfterCount,
          .count = 2},
         At(2026, 12, 14, 9),
         30,
         {},
         {},
         At(2026, 1, 1),
         At(2030, 1, 1),
         {"2027-03-15 09:00+30", "2028-03-15 09:00+30"}},
        {"the last Friday of every month",
         {.frequency = F::kMonthly, .dayMask = day::kFriday, .nth = 5},
         At(2026, 1, 30, 16),
         60,
         {},
         {},
         At(2026, 1, 1),
         At(2026, 5, 1),
         {"2026-01-30 16:00+60", "2026-02-27 16:00+60", "2026-03-27 16:00+60",
          "2026-04-24 16:00+60"}},
        {"the second Tuesday of every 2 months",
         {.frequency = F::kMonthly, .interval = 2, .dayMask = day::kTuesday, .nth = 2},
         At(2026, 1, 1, 9),
         60,
         {},
         {},
         At(2026, 1, 1),
         At(2026, 8, 1),
         {"2026-01-13 09:00+60", "2026-03-10 09:00+60", "2026-05-12 09:00+60",
          "2026-07-14 09:00+60"}},
        {"never ending, years later; an occurrence over midnight reaches into the window",
         {.frequency = F::kDaily, .interval = 1},
         At(2001, 1, 1, 23),
         120,
         {At(2030, 6, 2)},
         {},
         At(2030, 6, 1),
         At(2030, 6, 3, 12),
         {"2030-05-31 23:00+120", "2030-06-01 23:00+120"}},
        {"an occurrence moved into the window from outside it, one moved out of it",
         {.frequency = F::kWeekly, .dayMask = day::kMonday},
         At(2026, 11, 2, 10),
         60,
         {},
         {{At(2026, 11, 30, 10), At(2026, 12, 9, 14)}, {At(2026, 12, 7, 10), At(2026, 12, 20, 10)}},
         At(2026, 12, 1),
         At(2026, 12, 15),
         {"2026-12-09 14:00+60*", "2026-12-14 10:00+60"}},
        // Windows long after the start: the periods before are skipped, yet still counted.
        {"every 2 days, 100 occurrences, the window at its end",
         {.frequency = F::kDaily, .interval = 2, .end = EndType::kEndAfterCount, .count = 100},
         At(2026, 1, 1, 7),
         30,
         {},
         {},
         At(2026, 7, 15),
         At(2026, 8, 1),
         {"2026-07-16 07:00+30", "2026-07-18 07:00+30"}},
        {"every 2 weeks on Mon/Fri, 10 occurrences, the window at its end",
         {.frequency = F::kWeekly,
          .interval = 2,
          .dayMask = day::kMonday | day::kFriday,
          .end = EndType::kEndAfterCount,
          .count = 10},
         At(2026, 1, 5, 9),
         30,
         {},
         {},
         At(2026, 2, 15),
         At(2026, 4, 1),
         {"2026-02-16 09:00+30", "2026-02-20 09:00+30", "2026-03-02 09:00+30",
          "2026-03-06 09:00+30"}},
        {"monthly on the 15th, 24 occurrences, the window in its second year",
         {.frequency = F::kMonthly, .dayOfMonth = 15, .end = EndType::kEndAfterCount, .count = 24},
         At(2025, 1, 15, 9),
         30,
         {},
         {},
         At(2026, 11, 1),
         At(2027, 3, 1),
         {"2026-11-15 09:00+30", "2026-12-15 09:00+30"}},
        {"ends by date on an instance: that instance is the last",
         {.frequency = F::kWeekly,
          .dayMask = day::kWednesday,
          .end = EndType::kEndByDate,
          .endDate = At(2026, 12, 16)},
         At(2026, 12, 2, 10),
         60,
         {},
         {},
         At(2026, 12, 1),
         At(2027, 1, 1),
         {"2026-12-02 10:00+60", "2026-12-09 10:00+60", "2026-12-16 10:00+60"}},
    };
    // Each case is expanded, written and parsed back, and then turned back into a choice.
    for (const auto& c : cases) {
        AppointmentRecurrence r;
        ASSERT_TRUE(MakeRecurrence(c.choice, c.start, c.duration, &r)) << c.name;
        for (auto date : c.deleted)
            r.pattern.deletedDates.push_back(static_cast<std::uint32_t>(date));
        // A moved occurrence is recorded as an exception, and its original day is also listed as
        // deleted. The day is truncated to its start: an original at 10:00 lies 600 minutes past
        // the day's start, and original / kMinutesPerDay * kMinutesPerDay drops those 600.
        for (const auto& [original, moved] : c.moved) {
            r.pattern.deletedDates.push_back(
                static_cast<std::uint32_t>(original / kMinutesPerDay * kMinutesPerDay));
            Exception& e = r.exceptions.emplace_back();
            e.start = static_cast<std::uint32_t>(moved);
            e.end = static_cast<std::uint32_t>(moved + c.duration);
            e.originalStart = static_cast<std::uint32_t>(original);
        }
        // Deleted days and moved originals are appended separately, so the list is sorted before
        // Expand and Write see it.
        std::sort(r.pattern.deletedDates.begin(), r.pattern.deletedDates.end());
        std::vector<Occurrence> occurrences;
        ASSERT_TRUE(Expand(r, c.from, c.to, &occurrences)) << c.name;
        EXPECT_EQ(Texts(occurrences), c.expected) << c.name;

        // What is written reads back the same.
        AppointmentRecurrence read;
        ASSERT_TRUE(Parse(Write(r), &read)) << c.name;
        // Writing and parsing back must keep every field that == compares, exceptions included.
        EXPECT_EQ(read, r) << c.name;
        // And the dialog gets back what was chosen.
        const Choice back = ChoiceOf(r);
        EXPECT_EQ(back.frequency, c.choice.frequency) << c.name;
        EXPECT_EQ(back.end, c.choice.end) << c.name;
    }
}

// An interval of 0xFFFFFFFF is cut to the largest period each frequency allows. Daily becomes 999
// days, which is 999 × 1440 = 1 438 560 minutes. Weekly and monthly become a period of 99, and
// yearly becomes 99 × 12 = 1188 months.
TEST(RecurrenceExpansion, ChoicesBeyondOutlooksBoundsAreClamped) {
    struct Bound {
        Frequency frequency;
        std::uint32_t period;  // of the most that is chosen
    };
    for (const Bound& b : {Bound{Frequency::kDaily, 999 * 1440}, Bound{Frequency::kWeekly, 99},
                           Bound{Frequency::kMonthly, 99}, Bound{Frequency::kYearly, 99 * 12}}) {
        AppointmentRecurrence r;
        ASSERT_TRUE(MakeRecurrence({.frequency = b.frequency, .interval = 0xFFFFFFFF},
                                   At(2026, 12, 14, 9), 30, &r));
        EXPECT_EQ(r.pattern.period, b.period);
        std::vector<Occurrence> occurrences;
        // With such a long period, only the first instance falls inside the one-month window.
        EXPECT_TRUE(Expand(r, At(2026, 12, 1), At(2027, 1, 1), &occurrences));
        EXPECT_EQ(occurrences.size(), 1u);
    }
}

// What a value written by someone else can make expansion do is bounded: an occurrence lasting
// thousands of years does not make every instance since 1601 overlap the window, a daily
// series over a century gives at most kMaxOccurrences, and a window past the years dates can
// name ends.
TEST(RecurrenceExpansion, HostileValuesGiveBoundedResults) {
    AppointmentRecurrence r;
    ASSERT_TRUE(Parse(kDailyBlob, &r));
    r.pattern.startDate = 0;  // 1 January 1601
    r.pattern.endType = static_cast<std::uint32_t>(EndType::kNeverEnd);
    r.pattern.period = 1440;
    r.startTimeOffset = 0;
    r.endTimeOffset = 0xFFFFFFF0;  // about 8 000 years
    std::vector<Occurrence> occurrences;
    // Without a bound, every daily instance since startDate would overlap the window; at most 400
    // are accepted here.
    ASSERT_TRUE(Expand(r, At(2026, 12, 1), At(2027, 1, 1), &occurrences));
    EXPECT_LE(occurrences.size(), 400u);

    r.endTimeOffset = 30;
    // A daily series over 126 years has about 46 000 instances. Expand still returns true, but
    // stops at exactly kMaxOccurrences.
    ASSERT_TRUE(Expand(r, At(1900, 1, 1), At(2026, 1, 1), &occurrences));
    EXPECT_EQ(occurrences.size(), kMaxOccurrences);
    // Monthly on the 31st, with a window from June of the year 9999 to half the int64 range. Dates
    // end with that year, so June to December gives at most seven occurrences.
    r.pattern.type = PatternType::kMonth;
    r.pattern.period = 1;
    r.pattern.dayOfMonth = 31;
    ASSERT_TRUE(Expand(r, At(9999, 6, 1), std::numeric_limits<std::int64_t>::max() / 2,
                       &occurrences));
    EXPECT_LE(occurrences.size(), 7u);
}

// The parsed weekly blob expands to its 12 occurrences. The moved occurrence comes tenth, at its
// new start, and points at exception 0.
TEST(RecurrenceExpansion, OutlooksBlobsExpand) {
    AppointmentRecurrence r;
    ASSERT_TRUE(Parse(kWeeklyBlob, &r));
    std::vector<Occurrence> occurrences;
    ASSERT_TRUE(Expand(r, At(2007, 3, 1), At(2007, 6, 1), &occurrences));
    ASSERT_EQ(occurrences.size(), 12u);
    EXPECT_EQ(Text(occurrences.front().start), "2007-03-26 10:00");
    EXPECT_EQ(Text(occurrences[9].start), "2007-04-16 11:00");
    EXPECT_EQ(occurrences[9].exception, 0);
    EXPECT_EQ(Text(occurrences.back().start), "2007-04-20 10:00");
}

// Each breakage makes a pattern that Expand refuses: a zero or one-minute period, calendar type 6,
// a weekly pattern with no days, nth 0, day of month 32, or the kHjMonth type. Expand must then
// return false and leave the output empty.
TEST(RecurrenceExpansion, PatternsThatCannotBeExpandedGiveNothing) {
    AppointmentRecurrence r;
    ASSERT_TRUE(Parse(kDailyBlob, &r));
    std::vector<Occurrence> occurrences;
    const std::vector<std::function<void(Pattern&)>> breakages = {
        [](Pattern& p) { p.period = 0; },
        [](Pattern& p) { p.period = 1; },  // every minute
        [](Pattern& p) { p.calendarType = 6; },
        [](Pattern& p) { p.type = PatternType::kWeek, p.period = 1, p.dayMask = 0; },
        [](Pattern& p) { p.type = PatternType::kMonthNth, p.period = 1, p.dayMask = 2, p.nth = 0; },
        [](Pattern& p) { p.type = PatternType::kMonth, p.period = 1, p.dayOfMonth = 32; },
        [](Pattern& p) { p.type = PatternType::kHjMonth, p.period = 1, p.dayOfMonth = 1; },
    };
    for (size_t i = 0; i < breakages.size(); ++i) {
        // Each breakage starts from a fresh copy of the parsed value. `occurrences` is shared
        // across iterations, so a stray result from one breakage would also show up in the later
        // checks.
        AppointmentRecurrence broken = r;
        breakages[i](broken.pattern);
        EXPECT_FALSE(Expand(broken, 0, At(4500, 1, 1), &occurrences)) << i;
        EXPECT_TRUE(occurrences.empty()) << i;
    }
}

}  // namespace
