/*
 * Converts between desk's Appointment values and calendar file text through the shared iCalendar
 * mapping, which works on MessageContent property lists. Both directions first give each
 * appointment value a tag in a fresh in-memory name map (TagsOf). ContentOf or AppointmentOf then
 * move values between an Appointment and properties under those tags, and the same map goes to the
 * mapping so it can tell which named property each tag stands for. Export reads each appointment
 * whole before converting it; import converts every event before saving any, and deletes what it
 * saved when a later save fails.
 */
#include "calendar_files.h"

#include <QTimeZone>

#include "appointment_props.h"
#include "com/bstr.h"
#include "ical_file.h"
#include "ical_map.h"
#include "message_store.h"

namespace desk {

namespace {

using mapi::Binary;
using mapi::MessageContent;
using mapi::Property;
using mapi::ULONG;

// The tags of desk's appointment values in a name map of the file's own.
struct FileTags {
    // Each stays 0 until TagsOf assigns it; a tag means something only with the name map it came
    // from, which is why export and import build the map and these tags together.
    ULONG location = 0, start = 0, end = 0, allDay = 0, label = 0, busy = 0, reminderSet = 0,
          reminderMinutes = 0, categories = 0, recurrence = 0, globalObjectId = 0;
};

// Finds or creates (the true argument) the id of `prop` in `names` and pairs it with `type`, which
// comes from the caller rather than from prop.type: the label, read elsewhere as PT_UNSPECIFIED,
// needs a concrete PT_LONG tag here. *tag is left untouched on failure.
HRESULT TagOf(mapi::NameMap& names, const NamedProp& prop, ULONG type, ULONG* tag) {
    mapi::PropertyName name;
    name.set = *prop.set;
    if (prop.name != nullptr) {
        name.kind = mapi::MNID_STRING;
        name.name = prop.name;
    } else {
        name.id = prop.id;
    }
    ULONG id = 0;
    HRESULT hr = names.IdFromName(name, true, &id);
    if (SUCCEEDED(hr)) *tag = mapi::PROP_TAG(type, id);
    return hr;
}

// Stops at the first name the map refuses and returns its error, leaving the later fields 0.
HRESULT TagsOf(mapi::NameMap& names, FileTags* t) {
    const std::pair<const NamedProp*, std::pair<ULONG*, ULONG>> fields[] = {
        {&kApptLocation, {&t->location, mapi::PT_UNICODE}},
        {&kApptStart, {&t->start, mapi::PT_SYSTIME}},
        {&kApptEnd, {&t->end, mapi::PT_SYSTIME}},
        {&kApptAllDay, {&t->allDay, mapi::PT_BOOLEAN}},
        {&kApptLabel, {&t->label, mapi::PT_LONG}},
        {&kApptBusyStatus, {&t->busy, mapi::PT_LONG}},
        {&kReminderSet, {&t->reminderSet, mapi::PT_BOOLEAN}},
        {&kReminderMinutes, {&t->reminderMinutes, mapi::PT_LONG}},
        {&kCategories, {&t->categories, mapi::PT_MV_UNICODE}},
        {&kApptRecur, {&t->recurrence, mapi::PT_BINARY}},
        {&kGlobalObjectId, {&t->globalObjectId, mapi::PT_BINARY}},
    };
    for (const auto& [prop, target] : fields) {
        HRESULT hr = TagOf(names, *prop, target.second, target.first);
        if (FAILED(hr)) return hr;
    }
    return mapi::S_OK;
}

// Subject, times, all-day flag, label, busy state and reminder are always written; body, location,
// categories, recurrence and identity only when not empty, so an empty value becomes no property
// at all.
MessageContent ContentOf(const Appointment& a, const FileTags& t) {
    MessageContent c;
    auto& p = c.props;
    p.push_back({mapi::PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")});
    p.push_back({mapi::PR_SUBJECT_W, a.subject.toStdU16String()});
    if (!a.body.isEmpty()) p.push_back({PR_BODY_W, a.body.toStdU16String()});
    if (!a.location.isEmpty()) p.push_back({t.location, a.location.toStdU16String()});
    p.push_back({t.start, std::int64_t{TicksFromDateTime(a.start)}});
    p.push_back({t.end, std::int64_t{TicksFromDateTime(a.end)}});
    p.push_back({t.allDay, a.allDay});
    p.push_back({t.label, std::int32_t{a.label}});
    p.push_back({t.busy, static_cast<std::int32_t>(a.busyStatus)});
    p.push_back({t.reminderSet, a.reminderSet});
    p.push_back({t.reminderMinutes, std::int32_t{a.reminderMinutes}});
    if (!a.categories.isEmpty()) {
        std::vector<std::u16string> list;
        for (const QString& category : a.categories)
            list.push_back(category.toStdU16String());
        p.push_back({t.categories, std::move(list)});
    }
    if (!a.recurrence.isEmpty())
        p.push_back({t.recurrence, Binary(a.recurrence.begin(), a.recurrence.end())});
    if (!a.globalObjectId.isEmpty())
        p.push_back({t.globalObjectId, Binary(a.globalObjectId.begin(), a.globalObjectId.end())});
    return c;
}

// A property holding another type counts as missing, so its field keeps the Appointment default.
template <typename T>
const T* ValueOf(const MessageContent& c, ULONG tag) {
    const Property* p = mapi::FindProperty(c.props, tag);
    return p != nullptr ? std::get_if<T>(&p->value) : nullptr;
}

// A missing field keeps the default of Appointment, and so does a label outside 0..10 or a busy
// state outside 0..3 (a busy state of 7 leaves kBusy); start and end stay invalid when the event
// gave none. Entry identifier, instance key and attendees are not filled here.
Appointment AppointmentOf(const MessageContent& c, const FileTags& t) {
    Appointment a;
    auto text = [&](ULONG tag) {
        const auto* v = ValueOf<std::u16string>(c, tag);
        return v != nullptr ? QString::fromStdU16String(*v) : QString();
    };
    a.subject = text(mapi::PR_SUBJECT_W);
    a.body = text(PR_BODY_W);
    a.location = text(t.location);
    if (const auto* v = ValueOf<std::int64_t>(c, t.start)) a.start = DateTimeFromTicks(*v);
    if (const auto* v = ValueOf<std::int64_t>(c, t.end)) a.end = DateTimeFromTicks(*v);
    if (const auto* v = ValueOf<bool>(c, t.allDay)) a.allDay = *v;
    if (const auto* v = ValueOf<std::int32_t>(c, t.label); v != nullptr && *v >= 0 && *v <= 10)
        a.label = *v;
    if (const auto* v = ValueOf<std::int32_t>(c, t.busy); v != nullptr && *v >= 0 && *v <= 3)
        a.busyStatus = static_cast<BusyStatus>(*v);
    if (const auto* v = ValueOf<bool>(c, t.reminderSet)) a.reminderSet = *v;
    if (const auto* v = ValueOf<std::int32_t>(c, t.reminderMinutes)) a.reminderMinutes = *v;
    if (const auto* v = ValueOf<std::vector<std::u16string>>(c, t.categories))
        for (const auto& category : *v)
            a.categories << QString::fromStdU16String(category);
    if (const auto* v = ValueOf<Binary>(c, t.recurrence)) {
        a.recurrence =
            QByteArray(reinterpret_cast<const char*>(v->data()), static_cast<qsizetype>(v->size()));
        a.recurrenceEdited = true;  // a new item: its series is written with it
    }
    // Another program's event keeps its UID, as the id it goes out with again.
    if (const auto* v = ValueOf<Binary>(c, t.globalObjectId))
        a.globalObjectId =
            QByteArray(reinterpret_cast<const char*>(v->data()), static_cast<qsizetype>(v->size()));
    return a;
}

}  // namespace

// *file is set only once every appointment has been read, converted and joined; the first failure
// returns at once and leaves it untouched.
HRESULT ExportCalendarFile(const DeskSession& session, const FolderInfo& folder, QByteArray* file) {
    std::vector<ItemRow> rows;
    HRESULT hr = session.ReadRows(folder, &rows);
    if (FAILED(hr)) return hr;
    mapi::MemoryNameMap names;
    FileTags tags;
    hr = TagsOf(names, &tags);
    if (FAILED(hr)) return hr;
    std::vector<std::string> items;
    for (const ItemRow& row : rows) {
        // Only rows whose class begins with IPM.Appointment are exported.
        if (!row.messageClass.startsWith(QStringLiteral("IPM.Appointment"))) continue;
        Appointment a;
        // The row holds only table values; the whole item is read for its meeting identity.
        hr = session.ReadAppointment(folder, row.appointment.entryId, &a);
        if (FAILED(hr)) return hr;
        // The UID from the meeting's identity (as the store tool and the servers' replicas
        // give it), else from the entry identifier of an item that has none.
        const QByteArray& id = a.globalObjectId.isEmpty() ? a.entryId : a.globalObjectId;
        const std::string uid = mapi::UidOfGlobalObjectId(Binary(id.begin(), id.end()));
        std::string ics;
        hr = mapi::AppointmentToIcal(ContentOf(a, tags), &names, uid, &ics);
        if (FAILED(hr)) return hr;
        items.push_back(std::move(ics));
    }
    std::string text;
    hr = mapi::JoinCalendars(items, &text);
    if (SUCCEEDED(hr)) *file = QByteArray::fromStdString(text);
    return hr;
}

// *count stays 0 on every failure; *why is set when the file does not read or a save fails, not
// when TagsOf fails.
HRESULT ImportCalendarFile(const DeskSession& session, const FolderInfo& folder,
                           const QByteArray& file, int* count, QString* why) {
    *count = 0;
    std::vector<std::string> items;
    std::string reason;
    if (FAILED(mapi::SplitCalendar(file.toStdString(), &items, &reason))) {
        *why = QString::fromStdString(reason);
        return mapi::MAPI_E_CORRUPT_DATA;
    }
    mapi::MemoryNameMap names;
    FileTags tags;
    HRESULT hr = TagsOf(names, &tags);
    if (FAILED(hr)) return hr;
    // Every event is read before any is saved.
    std::vector<Appointment> appointments;
    for (size_t i = 0; i < items.size(); ++i) {
        MessageContent content;
        std::string uid;
        // `uid` is filled but not used further. The message counts from 1: the third of five
        // events gives "Event 3 of 5".
        if (FAILED(mapi::IcalToAppointment(items[i], &names, nullptr, &content, &uid))) {
            *why = QStringLiteral("Event %1 of %2 is no appointment this calendar can hold.")
                       .arg(i + 1)
                       .arg(items.size());
            return mapi::MAPI_E_CORRUPT_DATA;
        }
        appointments.push_back(AppointmentOf(content, tags));
    }
    std::vector<QByteArray> saved;
    for (Appointment& a : appointments) {
        // The appointment is passed by pointer; its entryId after the save is what a rollback
        // deletes.
        hr = session.SaveAppointment(folder, &a);
        if (FAILED(hr)) {
            // Into Deleted Items, and from there for good.
            const FolderInfo* deleted =
                session.FindFolder(session.stores()[folder.store].deletedItemsId);
            // Each earlier save is deleted from the target folder and, when that worked and the
            // store's Deleted Items folder is found, deleted again there by the same identifier.
            // Failed deletes are ignored, so the error returned is the save's.
            for (const QByteArray& id : saved)
                if (SUCCEEDED(session.DeleteItem(folder, id)) && deleted != nullptr)
                    session.DeleteItem(*deleted, id);
            *why = QStringLiteral("An appointment could not be saved; nothing was imported.");
            return hr;
        }
        saved.push_back(a.entryId);
    }
    *count = static_cast<int>(saved.size());
    return mapi::S_OK;
}

}  // namespace desk
