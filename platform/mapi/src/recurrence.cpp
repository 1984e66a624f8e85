/*
 * Reads and writes the binary recurrence blob of a calendar appointment and expands its pattern
 * into dated occurrences. Reader and Writer handle the little-endian fields. Each Read and Write
 * pair must visit fields in the same order and under the same flags, or a round trip shifts every
 * later field. Dates and times are minutes from 1 January 1601, converted with std::chrono.
 * ForEachInstance walks a pattern's instance dates, skipping whole periods before a window, and
 * Expand combines those dates with the time offsets, deleted dates and exceptions into a sorted
 * list.
 */
#include "mapi/recurrence.h"

#include <algorithm>
#include <bit>
#include <chrono>

namespace mapi::recur {

namespace {

// Reads little-endian fields; every read checks what is left and fails instead of reading on.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    size_t left() const { return bytes_.size() - pos_; }
    size_t used() const { return pos_; }
    bool U16(std::uint16_t* value) {
        if (left() < 2) return false;
        *value = static_cast<std::uint16_t>(bytes_[pos_] | bytes_[pos_ + 1] << 8);
        pos_ += 2;
        return true;
    }
    bool U32(std::uint32_t* value) {
        if (left() < 4) return false;
        *value = static_cast<std::uint32_t>(bytes_[pos_]) |
                 static_cast<std::uint32_t>(bytes_[pos_ + 1]) << 8 |
                 static_cast<std::uint32_t>(bytes_[pos_ + 2]) << 16 |
                 static_cast<std::uint32_t>(bytes_[pos_ + 3]) << 24;
        pos_ += 4;
        return true;
    }
    template <typename E>
    bool Enum16(E* value) {
        std::uint16_t raw = 0;
        if (!U16(&raw)) return false;
        *value = static_cast<E>(raw);
        return true;
    }
    // Copies count bytes and advances; with fewer left it fails and the position stays.
    bool Raw(size_t count, Bytes* out) {
        if (left() < count) return false;
        out->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
        pos_ += count;
        return true;
    }
    // A block with its 32-bit length before it.
    bool Block(Bytes* out) {
        std::uint32_t size = 0;
        return U32(&size) && Raw(size, out);
    }
    // `count` 32-bit values; the count is checked against what is left before anything is
    // allocated.
    bool U32Array(std::uint32_t count, std::vector<std::uint32_t>* out) {
        // After the count check every U32 read succeeds, so their results are not tested; 10 bytes
        // left allow at most two values.
        if (left() / 4 < count) return false;
        out->resize(count);
        for (auto& value : *out)
            U32(&value);
        return true;
    }
    // The first length includes a terminator and is read but ignored; the second gives the byte
    // count actually stored, matching Writer::Text8.
    bool Text8(std::string* out) {
        std::uint16_t length = 0, length2 = 0;
        Bytes raw;
        if (!U16(&length) || !U16(&length2) || !Raw(length2, &raw)) return false;
        out->assign(raw.begin(), raw.end());
        return true;
    }
    bool Text16(std::u16string* out) {
        std::uint16_t length = 0;
        // The length counts 16-bit units, so it is checked against left() / 2 before resizing.
        if (!U16(&length) || left() / 2 < length) return false;
        out->resize(length);
        for (auto& c : *out) {
            std::uint16_t unit = 0;
            U16(&unit);
            c = static_cast<char16_t>(unit);
        }
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    size_t pos_ = 0;
};

// Builds the output little-endian byte by byte, the exact mirror of Reader; Take() moves the
// buffer out.
class Writer {
  public:
    void U16(std::uint16_t value) {
        out_.push_back(static_cast<std::uint8_t>(value));
        out_.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    void U32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    void Raw(const Bytes& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void Block(const Bytes& bytes) {
        U32(static_cast<std::uint32_t>(bytes.size()));
        Raw(bytes);
    }
    void U32Array(const std::vector<std::uint32_t>& values) {
        U32(static_cast<std::uint32_t>(values.size()));
        for (auto value : values)
            U32(value);
    }
    // The 8-bit text of an exception: its length with the terminator (which wraps for the
    // longest text, as readers ignore it), then without it.
    void Text8(const std::string& text) {
        auto length = static_cast<std::uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
        U16(static_cast<std::uint16_t>(length + 1));
        U16(length);
        out_.insert(out_.end(), text.begin(), text.begin() + length);
    }
    void Text16(const std::u16string& text) {
        // Texts longer than 0xFFFF units are cut to that many, since the length field is 16 bits.
        auto length = static_cast<std::uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
        U16(length);
        for (size_t i = 0; i < length; ++i)
            U16(text[i]);
    }
    Bytes Take() { return std::move(out_); }

  private:
    Bytes out_;
};

// These three decide which pattern-specific fields WritePattern emits and must agree with
// ReadPatternSpecific: a day mask for weekly and nth-of-month patterns, an nth for the latter, and
// a day of month for the month and month-end kinds.
bool HasDayMask(PatternType type) {
    return type == PatternType::kWeek || type == PatternType::kMonthNth ||
           type == PatternType::kHjMonthNth;
}
bool HasNth(PatternType type) {
    return type == PatternType::kMonthNth || type == PatternType::kHjMonthNth;
}
bool HasDayOfMonth(PatternType type) {
    return type == PatternType::kMonth || type == PatternType::kMonthEnd ||
           type == PatternType::kHjMonth || type == PatternType::kHjMonthEnd;
}

// Reads the fields between slidingFlag and endType, which depend on the pattern type; a daily
// pattern has none.
bool ReadPatternSpecific(Reader& in, Pattern* p) {
    switch (p->type) {
        case PatternType::kDay:
            return true;
        case PatternType::kWeek:
            return in.U32(&p->dayMask);
        case PatternType::kMonthNth:
        case PatternType::kHjMonthNth:
            return in.U32(&p->dayMask) && in.U32(&p->nth);
        case PatternType::kMonth:
        case PatternType::kMonthEnd:
        case PatternType::kHjMonth:
        case PatternType::kHjMonthEnd:
            return in.U32(&p->dayOfMonth);
    }
    return false;  // a type this layout does not know: its length is unknown
}

// Reads the pattern fields in blob order. The two date lists are each preceded by a count read
// into a local and bounded by U32Array before allocation. Short-circuiting stops at the first
// field that does not fit.
bool ReadPattern(Reader& in, Pattern* p) {
    std::uint32_t deleted = 0, modified = 0;
    return in.U16(&p->readerVersion) && in.U16(&p->writerVersion) && in.Enum16(&p->frequency) &&
           in.Enum16(&p->type) && in.U16(&p->calendarType) && in.U32(&p->firstDateTime) &&
           in.U32(&p->period) && in.U32(&p->slidingFlag) && ReadPatternSpecific(in, p) &&
           in.U32(&p->endType) && in.U32(&p->occurrenceCount) && in.U32(&p->firstDayOfWeek) &&
           in.U32(&deleted) && in.U32Array(deleted, &p->deletedDates) && in.U32(&modified) &&
           in.U32Array(modified, &p->modifiedDates) && in.U32(&p->startDate) && in.U32(&p->endDate);
}

// Each optional field is present only when its override flag is set, and the fields appear in this
// fixed order; WriteException uses the same order.
bool ReadException(Reader& in, Exception* e) {
    using namespace override_flag;
    const auto has = [e](std::uint16_t flag) { return (e->overrideFlags & flag) != 0; };
    return in.U32(&e->start) && in.U32(&e->end) && in.U32(&e->originalStart) &&
           in.U16(&e->overrideFlags) && (!has(kSubject) || in.Text8(&e->subject8)) &&
           (!has(kMeetingType) || in.U32(&e->meetingType)) &&
           (!has(kReminderDelta) || in.U32(&e->reminderDelta)) &&
           (!has(kReminder) || in.U32(&e->reminderSet)) &&
           (!has(kLocation) || in.Text8(&e->location8)) &&
           (!has(kBusyStatus) || in.U32(&e->busyStatus)) &&
           (!has(kAttachment) || in.U32(&e->attachment)) &&
           (!has(kSubType) || in.U32(&e->subType)) &&
           (!has(kAppointmentColor) || in.U32(&e->appointmentColor));
}

// Reads one exception's extended record. From writer version 0x3009 it starts with a size that
// includes the 4-byte highlight value, so a size of 4 means no reserved bytes and a size below 4
// is rejected. The Unicode subject and location, preceded by a repeat of the times, appear only
// when the subject or location flag is set.
bool ReadExtended(Reader& in, std::uint32_t writerVersion2, Exception* e) {
    using namespace override_flag;
    if (writerVersion2 >= 0x3009) {
        std::uint32_t size = 0;
        if (!in.U32(&size) || size < 4 || !in.U32(&e->changeHighlight) ||
            !in.Raw(size - 4, &e->changeHighlightReserved))
            return false;
    }
    if (!in.Block(&e->reservedEE1)) return false;
    if ((e->overrideFlags & (kSubject | kLocation)) == 0) return true;
    // The times again (the same as the exception's own).
    std::uint32_t start = 0, end = 0, original = 0;
    // The repeated times are read into locals and dropped.
    return in.U32(&start) && in.U32(&end) && in.U32(&original) &&
           ((e->overrideFlags & kSubject) == 0 || in.Text16(&e->subject)) &&
           ((e->overrideFlags & kLocation) == 0 || in.Text16(&e->location)) &&
           in.Block(&e->reservedEE2);
}

// The smallest ExceptionInfo: three times and the flags.
constexpr size_t kMinExceptionSize = 14;

bool ReadExceptions(Reader& in, AppointmentRecurrence* r) {
    std::uint16_t count = 0;
    // Every exception needs at least 14 bytes, so a count that cannot fit is refused before
    // resize.
    if (!in.U16(&count) || in.left() / kMinExceptionSize < count) return false;
    r->exceptions.resize(count);
    for (auto& e : r->exceptions)
        if (!ReadException(in, &e)) return false;
    if (!in.Block(&r->reservedBlock1)) return false;
    // Writers before 0x3008 have no extended records.
    const bool extended = r->writerVersion2 >= 0x3008;
    for (auto& e : r->exceptions) {
        e.hasExtended = extended;
        if (extended && !ReadExtended(in, r->writerVersion2, &e)) return false;
    }
    return in.Block(&r->reservedBlock2);
}

// Mirrors ReadPattern; each U32Array call writes its list's count before its values.
void WritePattern(Writer& out, const Pattern& p) {
    out.U16(p.readerVersion);
    out.U16(p.writerVersion);
    out.U16(static_cast<std::uint16_t>(p.frequency));
    out.U16(static_cast<std::uint16_t>(p.type));
    out.U16(p.calendarType);
    out.U32(p.firstDateTime);
    out.U32(p.period);
    out.U32(p.slidingFlag);
    if (HasDayMask(p.type)) out.U32(p.dayMask);
    if (HasNth(p.type)) out.U32(p.nth);
    if (HasDayOfMonth(p.type)) out.U32(p.dayOfMonth);
    out.U32(p.endType);
    out.U32(p.occurrenceCount);
    out.U32(p.firstDayOfWeek);
    out.U32Array(p.deletedDates);
    out.U32Array(p.modifiedDates);
    out.U32(p.startDate);
    out.U32(p.endDate);
}

// Mirrors ReadException field for field; a flag set with an empty text still writes that text's
// length fields.
void WriteException(Writer& out, const Exception& e) {
    using namespace override_flag;
    const auto has = [&e](std::uint16_t flag) { return (e.overrideFlags & flag) != 0; };
    out.U32(e.start);
    out.U32(e.end);
    out.U32(e.originalStart);
    out.U16(e.overrideFlags);
    if (has(kSubject)) out.Text8(e.subject8);
    if (has(kMeetingType)) out.U32(e.meetingType);
    if (has(kReminderDelta)) out.U32(e.reminderDelta);
    if (has(kReminder)) out.U32(e.reminderSet);
    if (has(kLocation)) out.Text8(e.location8);
    if (has(kBusyStatus)) out.U32(e.busyStatus);
    if (has(kAttachment)) out.U32(e.attachment);
    if (has(kSubType)) out.U32(e.subType);
    if (has(kAppointmentColor)) out.U32(e.appointmentColor);
}

// Mirrors ReadExtended. The size written is 4 plus the reserved bytes, and the repeated times come
// from the exception itself, since the reader drops its copies.
void WriteExtended(Writer& out, std::uint32_t writerVersion2, const Exception& e) {
    using namespace override_flag;
    if (writerVersion2 >= 0x3009) {
        out.U32(static_cast<std::uint32_t>(4 + e.changeHighlightReserved.size()));
        out.U32(e.changeHighlight);
        out.Raw(e.changeHighlightReserved);
    }
    out.Block(e.reservedEE1);
    if ((e.overrideFlags & (kSubject | kLocation)) == 0) return;
    out.U32(e.start);
    out.U32(e.end);
    out.U32(e.originalStart);
    if (e.overrideFlags & kSubject) out.Text16(e.subject);
    if (e.overrideFlags & kLocation) out.Text16(e.location);
    out.Block(e.reservedEE2);
}

// --- Calendar arithmetic -------------------------------------------------------------------

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Minute 0 is midnight at the start of 1 January 1601; every date in this file counts minutes from
// there.
constexpr sys_days kEpoch = sys_days{std::chrono::year{1601} / 1 / 1};

// Divides rounding toward negative infinity, unlike /: FloorDiv(-1, 1440) is -1, so a minute
// before the epoch falls on 31 December 1600, while FloorDiv(2879, 1440) is 1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Counts months from January 1601: March 1602 is 12 + 2 = 14, and FirstOfMonth turns 14 back into
// 1 March 1602.
std::int64_t MonthIndex(std::int64_t minutes) {
    const CivilDate d = DateOf(minutes);
    return static_cast<std::int64_t>(d.year - 1601) * 12 + (d.month - 1);
}
std::int64_t FirstOfMonth(std::int64_t monthIndex) {
    return MinutesOf(
        {static_cast<int>(1601 + monthIndex / 12), static_cast<unsigned>(monthIndex % 12 + 1), 1});
}
// Uses chrono's last day of the month, so February has 29 days in leap years.
unsigned DaysInMonth(std::int64_t monthIndex) {
    const CivilDate first = DateOf(FirstOfMonth(monthIndex));
    const auto last = year_month_day{std::chrono::year{first.year} /
                                     std::chrono::month{first.month} / std::chrono::last};
    return static_cast<unsigned>(last.day());
}
// Steps back to the nearest day on or before date that is firstDayOfWeek: with Sunday as 0, a
// Wednesday (3) and a week starting Monday (1) go back (3 - 1 + 7) % 7 = 2 days.
std::int64_t WeekStart(std::int64_t date, std::uint32_t firstDayOfWeek) {
    return date -
           ((DayOfWeek(date) - static_cast<int>(firstDayOfWeek % 7) + 7) % 7) * kMinutesPerDay;
}

// The instance date of month `monthIndex`, or -1 when the month has none.
std::int64_t MonthInstance(const Pattern& p, std::int64_t monthIndex) {
    const std::int64_t first = FirstOfMonth(monthIndex);
    const unsigned length = DaysInMonth(monthIndex);
    switch (p.type) {
        case PatternType::kMonth:
            // A day past the month's end is clamped to its last day: day 31 in April gives 30
            // April.
            return first + (std::min<std::uint32_t>(p.dayOfMonth, length) - 1) * kMinutesPerDay;
        case PatternType::kMonthEnd:
            return first + (length - 1) * kMinutesPerDay;
        case PatternType::kMonthNth: {
            std::int64_t found = -1;
            std::uint32_t seen = 0;
            // Counts every day whose weekday bit is in dayMask, so with a Monday-to-Friday mask
            // and nth 2 this is the second working day, not the second Monday.
            for (unsigned d = 0; d < length; ++d) {
                const std::int64_t date = first + d * kMinutesPerDay;
                if ((p.dayMask >> DayOfWeek(date) & 1) == 0) continue;
                found = date;
                if (++seen == p.nth) return date;
            }
            // An nth of 5 or more means the last matching day when the month has fewer matches; a
            // smaller nth that is not reached gives -1.
            return p.nth >= 5 ? found : -1;
        }
        default:
            return -1;
    }
}

// The bounds of what is expanded: Outlook's own limits on the interval, and a mask and day
// that can give instances at all.
bool Expandable(const Pattern& p) {
    if (p.calendarType != 0 && p.calendarType != 1) return false;  // default or Gregorian only
    switch (p.type) {
        case PatternType::kDay:
            // Daily periods are stored in minutes, so 1 to 999 days; weekly periods count weeks
            // and monthly ones months, up to 99 years.
            return p.period >= kMinutesPerDay && p.period <= 999 * kMinutesPerDay;
        case PatternType::kWeek:
            return p.period >= 1 && p.period <= 99 && (p.dayMask & 0x7F) != 0;
        case PatternType::kMonth:
            return p.period >= 1 && p.period <= 99 * 12 && p.dayOfMonth >= 1 && p.dayOfMonth <= 31;
        case PatternType::kMonthEnd:
            return p.period >= 1 && p.period <= 99 * 12;
        case PatternType::kMonthNth:
            return p.period >= 1 && p.period <= 99 * 12 && (p.dayMask & 0x7F) != 0 && p.nth >= 1 &&
                   p.nth <= 5;
        default:
            return false;
    }
}

// Calls `visit(date)` for each instance date from the pattern's start, in order, while the
// date is before `until`, the range has not ended and `visit` returns true. Periods whose
// instances all lie before `from` are skipped, not walked (a series may have started
// centuries before the days shown); the occurrences they hold still count towards the end.
template <typename Visit>
void ForEachInstance(const Pattern& p, std::int64_t from, std::int64_t until, Visit&& visit) {
    // startDate and endDate are midnight minutes, compared directly with the instance dates.
    const std::int64_t start = p.startDate;
    const bool byDate = p.endType == static_cast<std::uint32_t>(EndType::kEndByDate);
    const bool byCount = p.endType == static_cast<std::uint32_t>(EndType::kEndAfterCount);
    // Skipping stops one period short, and never looks past the last day dates can name (the
    // calendar arithmetic of later years wraps, and a walk there would never end).
    from = std::min(from, MinutesOf({9999, 12, 1}));
    until = std::min(until, MinutesOf({9999, 12, 31}));
    auto skip = [&](std::int64_t span, std::int64_t unit) {
        // Skips whole periods before from, less one, so the walk begins just before the window:
        // with daily period 1440, start 0 and from ten days in, FloorDiv(14400, 1440) - 1 = 9
        // periods are skipped. Nothing is skipped when from is not after the start.
        return from > start ? std::max<std::int64_t>(0, FloorDiv(span, unit) - 1) : 0;
    };
    std::int64_t emitted = 0;
    // False once the series or the caller is done.
    auto emit = [&](std::int64_t date) {
        // Returns false at until, after the end date (the end date itself still counts), or once
        // occurrenceCount instances have been counted, skipped ones included.
        if (date >= until || (byDate && date > p.endDate) ||
            (byCount && emitted >= p.occurrenceCount))
            return false;
        ++emitted;
        return visit(date);
    };
    if (p.type == PatternType::kDay) {
        const std::int64_t skipped = skip(from - start, p.period);
        // Each daily period holds exactly one instance, so the skipped periods add that many to
        // the count. The loop leaves only through emit returning false, which the cap on until
        // guarantees.
        emitted = skipped;
        for (std::int64_t date = start + skipped * p.period;; date += p.period)
            if (!emit(date)) return;
    }
    // Instances per week period: only the first week of each period is walked below, so later
    // weeks of a multi-week period hold none.
    const std::int64_t perWeek = std::popcount(p.dayMask & 0x7Fu);
    if (p.type == PatternType::kWeek) {
        const std::int64_t first = WeekStart(start, p.firstDayOfWeek),
                           length = p.period * kMinutesPerWeek;
        const std::int64_t skipped = skip(from - first, length);
        if (skipped > 0) {  // the first week from the start date on, then whole weeks
            for (int d = 0; d < 7; ++d) {
                const std::int64_t date = first + d * kMinutesPerDay;
                emitted += date >= start && (p.dayMask >> DayOfWeek(date) & 1);
            }
            // With period 2, a Monday and Wednesday mask and 3 periods skipped, emitted becomes
            // the first week's matching days on or after start plus 2 * 2.
            emitted += (skipped - 1) * perWeek;
        }
        for (std::int64_t week = first + skipped * length;; week += length) {
            if (week >= until) return;
            for (int d = 0; d < 7; ++d) {
                const std::int64_t date = week + d * kMinutesPerDay;
                // Days of the first week before the start date are not instances.
                if (date >= start && (p.dayMask >> DayOfWeek(date) & 1) && !emit(date)) return;
            }
        }
    }
    // Reached only by the monthly types, since the day and week branches leave through returns
    // inside their loops.
    const std::int64_t firstMonth = MonthIndex(start);
    const std::int64_t skipped =
        skip(MonthIndex(std::max<std::int64_t>(from, start)) - firstMonth, p.period);
    if (skipped > 0)  // every month has its instance, but the first may have it before the start
        emitted = (MonthInstance(p, firstMonth) >= start ? 1 : 0) + (skipped - 1);
    // Steps the month index by the period; a month whose first day is at or after until ends the
    // walk, and an instance before the start, possible only in the first month, is passed over.
    for (std::int64_t month = firstMonth + skipped * p.period;; month += p.period) {
        if (FirstOfMonth(month) >= until) return;
        const std::int64_t date = MonthInstance(p, month);
        if (date >= start && !emit(date)) return;
    }
}

// True when [start, end) meets [from, to). An item ending at or before its start counts when its
// start lies in the window, so a zero-length item at from is included, while one ending exactly at
// from is not.
bool Overlaps(std::int64_t start, std::int64_t end, std::int64_t from, std::int64_t to) {
    return start < to && (end > from || (end <= start && start >= from));
}

}  // namespace

// Gives the minutes at midnight of a civil date; 2 January 1601 is 1440.
std::int64_t MinutesOf(const CivilDate& date) {
    const sys_days day{std::chrono::year{date.year} / std::chrono::month{date.month} /
                       std::chrono::day{date.day}};
    return static_cast<std::int64_t>((day - kEpoch).count()) * kMinutesPerDay;
}

// Floors the minutes to a whole day first, so every minute of a day, before the epoch too, maps to
// that day.
CivilDate DateOf(std::int64_t minutes) {
    const year_month_day ymd{kEpoch + days{FloorDiv(minutes, kMinutesPerDay)}};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

// Day 0 maps to 1, so the result runs from 0 for Sunday to 6 for Saturday, the bit order dayMask
// is tested with.
int DayOfWeek(std::int64_t minutes) {
    // 1 January 1601 was a Monday.
    return static_cast<int>(((FloorDiv(minutes, kMinutesPerDay) + 1) % 7 + 7) % 7);
}

// Parses the pattern alone; used, when given, receives the number of bytes consumed so a caller
// can read what follows. pattern is written only on success.
bool ParsePattern(std::span<const std::uint8_t> bytes, Pattern* pattern, std::size_t* used) {
    Reader in(bytes);
    Pattern p;
    if (!ReadPattern(in, &p)) return false;
    *pattern = std::move(p);
    if (used) *used = in.used();
    return true;
}

// Parses the pattern, the second versions and the time offsets, then the exceptions; recurrence is
// replaced only when all of it reads.
bool Parse(std::span<const std::uint8_t> bytes, AppointmentRecurrence* recurrence) {
    Reader in(bytes);
    AppointmentRecurrence r;
    if (!ReadPattern(in, &r.pattern) || !in.U32(&r.readerVersion2) || !in.U32(&r.writerVersion2) ||
        !in.U32(&r.startTimeOffset) || !in.U32(&r.endTimeOffset) || !ReadExceptions(in, &r))
        return false;
    *recurrence = std::move(r);
    return true;
}

// Writes the fields in Parse's order. More than 0xFFFF exceptions are cut to that many, as the
// count is 16 bits, and extended records follow only for writer versions from 0x3008, matching
// ReadExceptions.
Bytes Write(const AppointmentRecurrence& r) {
    Writer out;
    WritePattern(out, r.pattern);
    out.U32(r.readerVersion2);
    out.U32(r.writerVersion2);
    out.U32(r.startTimeOffset);
    out.U32(r.endTimeOffset);
    out.U16(static_cast<std::uint16_t>(std::min<size_t>(r.exceptions.size(), 0xFFFF)));
    const size_t count = std::min<size_t>(r.exceptions.size(), 0xFFFF);
    for (size_t i = 0; i < count; ++i)
        WriteException(out, r.exceptions[i]);
    out.Block(r.reservedBlock1);
    if (r.writerVersion2 >= 0x3008)
        for (size_t i = 0; i < count; ++i)
            WriteExtended(out, r.writerVersion2, r.exceptions[i]);
    out.Block(r.reservedBlock2);
    return out.Take();
}

// Lists instance dates from the pattern's start up to, not including, until, stopping after limit
// dates. Returns false only for a pattern Expandable rejects; a limit of 0 gives true with no
// dates.
bool InstanceDates(const Pattern& pattern, std::int64_t until, std::size_t limit,
                   std::vector<std::int64_t>* dates) {
    dates->clear();
    if (!Expandable(pattern)) return false;
    if (limit == 0) return true;
    ForEachInstance(pattern, pattern.startDate, until, [&](std::int64_t date) {
        dates->push_back(date);
        return dates->size() < limit;
    });
    return true;
}

// Builds the occurrences meeting [from, to): pattern instances shifted by the start offset, minus
// deleted and changed dates, plus the overlapping exceptions, sorted by start. Returns false for a
// pattern Expandable rejects.
bool Expand(const AppointmentRecurrence& r, std::int64_t from, std::int64_t to,
            std::vector<Occurrence>* occurrences) {
    occurrences->clear();
    const Pattern& p = r.pattern;
    if (!Expandable(p)) return false;
    const std::int64_t offset = r.startTimeOffset;
    // Offsets are minutes from the instance date's midnight: 540 and 600 give a 9:00 start and a
    // 60-minute duration. An end before the start gives 0.
    const std::int64_t duration =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(r.endTimeOffset) - offset);
    // The walk starts this far before the window: an occurrence longer than a year (which no
    // writer makes) is not looked for, so a value with a huge length cannot make every
    // instance since its start overlap the window.
    const std::int64_t lookBack = std::min<std::int64_t>(duration, 366 * kMinutesPerDay);
    // The dates the pattern no longer has: deleted ones, and (should a writer have left them
    // out of the deleted list) the original dates of changed ones.
    std::vector<std::int64_t> removed(p.deletedDates.begin(), p.deletedDates.end());
    for (const auto& e : r.exceptions)
        removed.push_back(FloorDiv(e.originalStart, kMinutesPerDay) * kMinutesPerDay);
    // Sorted for the binary_search below.
    std::sort(removed.begin(), removed.end());
    // An instance that starts before `from` may still reach into the window.
    ForEachInstance(p, from - offset - lookBack - kMinutesPerDay, to - offset,
                    [&](std::int64_t date) {
                        // The start is the instance date plus the offset; instances starting at or
                        // after to are never reached, as the walk stops at to - offset.
                        const std::int64_t start = date + offset;
                        if (Overlaps(start, start + duration, from, to) &&
                            !std::binary_search(removed.begin(), removed.end(), date))
                            occurrences->push_back({start, start + duration, start, -1});
                        // The walk stops once kMaxOccurrences are collected.
                        return occurrences->size() < kMaxOccurrences;
                    });
    for (size_t i = 0; i < r.exceptions.size() && occurrences->size() < kMaxOccurrences; ++i) {
        const Exception& e = r.exceptions[i];
        // Exceptions are added after the pattern's instances, still bounded by kMaxOccurrences; an
        // end before the start is raised to the start.
        if (Overlaps(e.start, e.end, from, to))
            occurrences->push_back(
                {e.start, std::max(e.start, e.end), e.originalStart, static_cast<int>(i)});
    }
    std::sort(occurrences->begin(), occurrences->end(),
              [](const Occurrence& a, const Occurrence& b) {
                  // Ties on start are ordered by originalStart.
                  return a.start != b.start ? a.start < b.start : a.originalStart < b.originalStart;
              });
    return true;
}

}  // namespace mapi::recur
