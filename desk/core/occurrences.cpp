/*
 * Expands an appointment series (its stored recurrence value, parsed by mapi::recur) into the
 * occurrences that fall in a time range, and writes edits back into that value: a changed
 * occurrence as an exception, a removed one as a deleted date, or a new or cleared pattern. Times
 * cross between UTC QDateTimes and the local minute counts of the recurrence value through
 * LocalMinutes and FromLocalMinutes. Every writer parses the value, edits the parsed form,
 * serialises it with recur::Write and sets recurrenceEdited. After each edit the exceptions are
 * sorted by start and modifiedDates is rebuilt from them; deletedDates stays sorted without
 * duplicates.
 */
#include "occurrences.h"

#include <algorithm>

namespace desk {

namespace recur = mapi::recur;

namespace {

QByteArray Bytes(const recur::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

std::span<const std::uint8_t> Span(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<size_t>(bytes.size())};
}

// Truncates a minute count to the start of its day: 3 * 1440 + 600 gives 4320.
std::int64_t DateOf(std::int64_t minutes) {
    return minutes / recur::kMinutesPerDay * recur::kMinutesPerDay;
}

QString FromWide(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
std::u16string Wide(const QString& text) {
    return text.toStdU16String();
}

// An occurrence: the series with the occurrence's times and the exception's values.
Appointment OccurrenceOf(const Appointment& series, const recur::AppointmentRecurrence& r,
                         const recur::Occurrence& o) {
    // Each occurrence gets the series' instance key with its original start appended, so
    // occurrences of one series have distinct keys that stay the same when the occurrence is
    // moved.
    Appointment a = series;
    // One conversion from local time for most occurrences (they are many in a view): the end
    // keeps the duration, an unchanged occurrence starts where the pattern puts it.
    a.start = FromLocalMinutes(o.start);
    // The end keeps the occurrence's length in minutes: start 540 and end 600 give an end one hour
    // (3600 seconds) after the start.
    a.end = a.start.addSecs((o.end - o.start) * 60);
    a.originalStart = o.originalStart == o.start ? a.start : FromLocalMinutes(o.originalStart);
    a.instanceKey =
        series.instanceKey + QByteArray::number(static_cast<qlonglong>(o.originalStart));
    // A negative exception index marks an occurrence with no exception; otherwise it indexes
    // r.exceptions.
    if (o.exception < 0) return a;
    namespace flag = recur::override_flag;
    const recur::Exception& e = r.exceptions[static_cast<size_t>(o.exception)];
    // The UTF-16 text is used when the exception has extended fields; otherwise the 8-bit text is
    // read as Latin-1.
    if (e.overrideFlags & flag::kSubject)
        a.subject = e.hasExtended ? FromWide(e.subject) : QString::fromLatin1(e.subject8);
    if (e.overrideFlags & flag::kLocation)
        a.location = e.hasExtended ? FromWide(e.location) : QString::fromLatin1(e.location8);
    // A busy status above 3 or a colour above 10 is ignored and the series' value kept.
    if (e.overrideFlags & flag::kBusyStatus && e.busyStatus <= 3)
        a.busyStatus = static_cast<BusyStatus>(e.busyStatus);
    if (e.overrideFlags & flag::kAppointmentColor && e.appointmentColor <= 10)
        a.label = static_cast<int>(e.appointmentColor);
    if (e.overrideFlags & flag::kReminder) a.reminderSet = e.reminderSet != 0;
    if (e.overrideFlags & flag::kReminderDelta)
        a.reminderMinutes = static_cast<int>(e.reminderDelta);
    if (e.overrideFlags & flag::kSubType) a.allDay = e.subType != 0;
    return a;
}

// The changed values of an occurrence against its series.
recur::Exception ExceptionFor(const Appointment& series, const Appointment& o,
                              std::int64_t originalStart) {
    namespace flag = recur::override_flag;
    // Start and end are stored as local minutes narrowed to 32 bits; each field that differs from
    // the series sets its override flag and value.
    recur::Exception e;
    e.start = static_cast<std::uint32_t>(LocalMinutes(o.start));
    e.end = static_cast<std::uint32_t>(LocalMinutes(o.end));
    e.originalStart = static_cast<std::uint32_t>(originalStart);
    if (o.subject != series.subject) {
        e.overrideFlags |= flag::kSubject;
        e.subject = Wide(o.subject);
        e.subject8 = o.subject.toLatin1().toStdString();
    }
    if (o.location != series.location) {
        e.overrideFlags |= flag::kLocation;
        e.location = Wide(o.location);
        e.location8 = o.location.toLatin1().toStdString();
    }
    if (o.busyStatus != series.busyStatus) {
        e.overrideFlags |= flag::kBusyStatus;
        e.busyStatus = static_cast<std::uint32_t>(o.busyStatus);
    }
    if (o.label != series.label) {
        e.overrideFlags |= flag::kAppointmentColor;
        e.appointmentColor = static_cast<std::uint32_t>(o.label);
    }
    if (o.reminderSet != series.reminderSet) {
        e.overrideFlags |= flag::kReminder;
        e.reminderSet = o.reminderSet ? 1 : 0;
    }
    if (o.reminderMinutes != series.reminderMinutes) {
        e.overrideFlags |= flag::kReminderDelta;
        e.reminderDelta = static_cast<std::uint32_t>(o.reminderMinutes);
    }
    return e;
}

// Takes out the exception of the instance at `originalStart` and keeps the instance's date
// among the removed ones; the moved dates follow the exceptions that are left.
void RemoveInstance(recur::AppointmentRecurrence* r, std::int64_t originalStart) {
    // Drops an exception written earlier for the same instance, so an instance has at most one
    // exception.
    std::erase_if(r->exceptions,
                  [&](const recur::Exception& e) { return e.originalStart == originalStart; });
    auto& deleted = r->pattern.deletedDates;
    const auto date = static_cast<std::uint32_t>(DateOf(originalStart));
    // Binary search keeps deletedDates sorted and free of duplicates: date 200 goes between 100
    // and 300, and a second 200 is not added.
    if (!std::binary_search(deleted.begin(), deleted.end(), date))
        deleted.insert(std::upper_bound(deleted.begin(), deleted.end(), date), date);
}

void SortExceptions(recur::AppointmentRecurrence* r) {
    std::sort(
        r->exceptions.begin(), r->exceptions.end(),
        [](const recur::Exception& a, const recur::Exception& b) { return a.start < b.start; });
    // modifiedDates holds the day of each exception's current start, in the order of the sorted
    // exceptions.
    r->pattern.modifiedDates.clear();
    for (const auto& e : r->exceptions)
        r->pattern.modifiedDates.push_back(static_cast<std::uint32_t>(DateOf(e.start)));
}

// Whether the pattern has an instance at `originalStart` (local minutes).
bool HasInstance(const recur::AppointmentRecurrence& r, std::int64_t originalStart) {
    // The time of day must match the pattern's start offset: for a series at 9:00 (offset 540), an
    // original start at 10:00 of a day gives 600 and is rejected.
    if (originalStart - DateOf(originalStart) != r.startTimeOffset) return false;
    std::vector<std::int64_t> dates;
    // The day counts as an instance only when the last date InstanceDates produces up to one
    // minute past that day's midnight is the day itself.
    recur::InstanceDates(r.pattern, DateOf(originalStart) + 1, static_cast<size_t>(-1), &dates);
    return !dates.empty() && dates.back() == DateOf(originalStart);
}

}  // namespace

// Minutes from recur's day count for the local date plus minutes since local midnight; seconds are
// dropped.
std::int64_t LocalMinutes(const QDateTime& utc) {
    const QDateTime local = utc.toLocalTime();
    const QDate d = local.date();
    return recur::MinutesOf(
               {d.year(), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())}) +
           local.time().msecsSinceStartOfDay() / 60000;
}

// The minutes are split into a civil date and a time of day, read as local time and converted to
// UTC.
QDateTime FromLocalMinutes(std::int64_t minutes) {
    const recur::CivilDate d = recur::DateOf(minutes);
    const std::int64_t time = minutes - recur::MinutesOf(d);
    return QDateTime(QDate(d.year, static_cast<int>(d.month), static_cast<int>(d.day)),
                     QTime::fromMSecsSinceStartOfDay(static_cast<int>(time * 60000)), Qt::LocalTime)
        .toUTC();
}

// False for an empty value or one that recur::Parse rejects.
bool SeriesOf(const Appointment& appointment, recur::AppointmentRecurrence* series) {
    return !appointment.recurrence.isEmpty() && recur::Parse(Span(appointment.recurrence), series);
}

std::vector<Appointment> Occurrences(const Appointment& series, const QDateTime& from,
                                     const QDateTime& to) {
    recur::AppointmentRecurrence r;
    std::vector<recur::Occurrence> found;
    // An appointment that is no series, or whose expansion fails, is treated as a single item.
    if (!SeriesOf(series, &r) || !recur::Expand(r, LocalMinutes(from), LocalMinutes(to), &found)) {
        // Overlap test against [from, to): for 10:00 to 11:00, an item 9:00 to 10:00 is left out,
        // while an item of no length at 10:00 is included.
        const bool touches =
            series.start < to &&
            (series.end > from || (series.end == series.start && series.start >= from));
        return touches ? std::vector<Appointment>{series} : std::vector<Appointment>{};
    }
    std::vector<Appointment> out;
    out.reserve(found.size());
    for (const auto& o : found)
        out.push_back(OccurrenceOf(series, r, o));
    return out;
}

bool OccurrenceAt(const Appointment& series, const QDateTime& originalStart, Appointment* occurrence) {
    recur::AppointmentRecurrence r;
    if (!SeriesOf(series, &r)) return false;
    const std::int64_t original = LocalMinutes(originalStart);
    // A changed occurrence may lie anywhere now: it is found by where the pattern put it.
    for (size_t i = 0; i < r.exceptions.size(); ++i) {
        const recur::Exception& e = r.exceptions[i];
        if (e.originalStart != original) continue;
        *occurrence = OccurrenceOf(series, r, {e.start, std::max(e.start, e.end), e.originalStart,
                                               static_cast<int>(i)});
        return true;
    }
    // A day either side of the original start covers any pattern instance there; matching is by
    // UTC original start.
    for (Appointment& a : Occurrences(series, originalStart.addDays(-1), originalStart.addDays(1))) {
        if (a.originalStart != originalStart) continue;
        *occurrence = std::move(a);
        return true;
    }
    return false;
}

// Items without a recurrence value pass through whatever their times; series are replaced by their
// occurrences in the range.
std::vector<Appointment> ExpandAll(const std::vector<Appointment>& items, const QDateTime& from,
                                   const QDateTime& to) {
    std::vector<Appointment> out;
    out.reserve(items.size());
    for (const Appointment& a : items) {
        if (a.recurrence.isEmpty()) {
            out.push_back(a);
            continue;
        }
        for (Appointment& o : Occurrences(a, from, to))
            out.push_back(std::move(o));
    }
    return out;
}

// The occurrence's original start must be a pattern instance; false leaves the series unchanged.
bool WriteException(Appointment* series, const Appointment& occurrence) {
    recur::AppointmentRecurrence r;
    const std::int64_t original = LocalMinutes(occurrence.originalStart);
    if (!SeriesOf(*series, &r) || !HasInstance(r, original)) return false;
    // Removing first replaces any earlier exception for this instance instead of adding a second
    // one.
    RemoveInstance(&r, original);
    r.exceptions.push_back(ExceptionFor(*series, occurrence, original));
    SortExceptions(&r);
    series->recurrence = Bytes(recur::Write(r));
    series->recurrenceEdited = true;
    return true;
}

// Like WriteException but with no exception added, so the instance disappears from the expansion.
bool WriteDeletedInstance(Appointment* series, const QDateTime& originalStart) {
    recur::AppointmentRecurrence r;
    const std::int64_t original = LocalMinutes(originalStart);
    if (!SeriesOf(*series, &r) || !HasInstance(r, original)) return false;
    RemoveInstance(&r, original);
    SortExceptions(&r);
    series->recurrence = Bytes(recur::Write(r));
    series->recurrenceEdited = true;
    return true;
}

bool SetRecurrence(Appointment* appointment, const recur::Choice* choice) {
    // A null choice clears the value, which ends the series when the appointment is saved.
    if (choice == nullptr) {
        appointment->recurrence.clear();
        appointment->recurrenceEdited = true;
        return true;
    }
    const std::int64_t start = LocalMinutes(appointment->start);
    // Whole minutes; an end before the start gives a length of 0.
    const std::int64_t duration =
        std::max<qint64>(0, appointment->start.secsTo(appointment->end) / 60);
    recur::AppointmentRecurrence r;
    if (!recur::MakeRecurrence(*choice, start, duration, &r)) return false;
    appointment->recurrence = Bytes(recur::Write(r));
    appointment->recurrenceEdited = true;
    // The start moves to the pattern's first instance and the end follows at the same length.
    const std::int64_t first = r.pattern.startDate + r.startTimeOffset;
    appointment->start = FromLocalMinutes(first);
    appointment->end = FromLocalMinutes(first + duration);
    return true;
}

}  // namespace desk
