/*
 * Wraps an extended MAPI session: Logon opens every message store, resolves each store's named
 * appointment properties and reads its folder tree into StoreInfo and FolderInfo records, which
 * the other methods search by entry id or path. Items are read as ItemRows through one column set,
 * both in bulk by ReadRows and as they change through FolderWatch, whose sink converts table
 * notifications with the same RowFromProps. Appointments are read whole by ReadAppointment and
 * written back by SaveAppointment, which gathers values in a SaveBuffer and turns an edited
 * occurrence into an exception of its series. tags_ holds one NamedTags per entry of stores_, at
 * the same index, and FolderInfo::store indexes both.
 */
#include "message_store.h"

#include <algorithm>

#include "appointment_props.h"
#include "labels.h"
#include "occurrences.h"
#include "mapi/meeting.h"
#include "mapi/session.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"

namespace desk {

using namespace mapi;

namespace {

constexpr qint64 kEpochTicks = 116444736000000000LL;  // 1970-01-01 in FILETIME ticks
constexpr int kMaxFolderDepth = 32;                   // deeper trees are not shown

// Copies the bytes, so the result outlives the MAPI buffer that the SBinary points into.
QByteArray BytesOf(const SBinary& bin) {
    return QByteArray(reinterpret_cast<const char*>(bin.lpb), static_cast<qsizetype>(bin.cb));
}

// Casts const away so MAPI can take the array's own bytes. The pointer is good only while `id`
// lives unchanged.
ENTRYID* EntryIdPtr(const QByteArray& id) {
    return reinterpret_cast<ENTRYID*>(const_cast<char*>(id.data()));
}

// Gives an empty string for a missing value or for any type other than PT_UNICODE.
QString StringOf(const SPropValue* v) {
    if (v == nullptr || PROP_TYPE(v->ulPropTag) != PT_UNICODE) return {};
    return QString::fromUtf16(v->Value.lpszW);
}

// A tag of 0 finds nothing. Any other tag is looked up by PpropFindProp among the `count` values.
const SPropValue* Find(const SPropValue* props, ULONG count, ULONG tag) {
    return tag == 0 ? nullptr : PpropFindProp(const_cast<SPropValue*>(props), count, tag);
}

// The Deleted Items entry id decides before any container class. Otherwise the first matching
// prefix decides, so a class such as IPF.Appointment.Sub counts as a calendar. An empty class
// counts as mail, and any other class as kOther.
FolderKind KindOf(const QString& containerClass, const QByteArray& entryId,
                  const StoreInfo& store) {
    if (entryId == store.deletedItemsId) return FolderKind::kDeleted;
    struct Prefix {
        const char* text;
        FolderKind kind;
    };
    static constexpr Prefix kKinds[] = {
        {"IPF.Appointment", FolderKind::kCalendar}, {"IPF.Contact", FolderKind::kContacts},
        {"IPF.Task", FolderKind::kTasks},           {"IPF.Journal", FolderKind::kJournal},
        {"IPF.StickyNote", FolderKind::kNotes},     {"IPF.Note", FolderKind::kMail},
    };
    for (const Prefix& p : kKinds)
        if (containerClass.startsWith(QLatin1String(p.text))) return p.kind;
    return containerClass.isEmpty() ? FolderKind::kMail : FolderKind::kOther;
}

// Resolves the named appointment properties of one store into full tags. MAPI_CREATE gives an id
// to names the store has not seen yet. GetIDsFromNames returns ids without a usable type, so each
// one gets the type its NamedProp declares.
HRESULT ResolveTags(IMsgStore* store, NamedTags* tags) {
    struct Wanted {
        NamedProp prop;
        ULONG* tag;
    };
    const Wanted wanted[] = {
        {kApptBusyStatus, &tags->busyStatus}, {kApptLocation, &tags->location},
        {kApptStart, &tags->start},           {kApptEnd, &tags->end},
        {kApptLabel, &tags->label},           {kApptAllDay, &tags->allDay},
        {kReminderMinutes, &tags->reminderMinutes}, {kReminderSet, &tags->reminderSet},
        {kCategories, &tags->categories}, {kApptStateFlags, &tags->meetingStatus},
        {kApptRecur, &tags->recurrence}, {kRecurring, &tags->recurring},
        {kRecurrenceType, &tags->recurrenceType}, {kRecurrencePattern, &tags->recurrencePattern},
        {kClipStart, &tags->clipStart}, {kClipEnd, &tags->clipEnd},
        {kGlobalObjectId, &tags->globalObjectId},
    };
    // `names` is sized up front and never grows, so the pointers to its elements stay valid until
    // the call.
    std::vector<MAPINAMEID> names(std::size(wanted));
    std::vector<MAPINAMEID*> pointers;
    std::vector<GUID> sets;
    // The reservation keeps `sets` from reallocating inside the loop, so each lpguid taken from
    // &sets.back() stays valid until GetIDsFromNames has run.
    sets.reserve(std::size(wanted));
    for (size_t i = 0; i < std::size(wanted); ++i) {
        sets.push_back(*wanted[i].prop.set);
        names[i].lpguid = &sets.back();
        if (wanted[i].prop.name != nullptr) {
            names[i].ulKind = MNID_STRING;
            names[i].Kind.lpwstrName = const_cast<LPWSTR>(wanted[i].prop.name);
        } else {
            names[i].ulKind = MNID_ID;
            names[i].Kind.lID = wanted[i].prop.id;
        }
        pointers.push_back(&names[i]);
    }
    SPropTagArray* ids = nullptr;
    HRESULT hr = store->GetIDsFromNames(static_cast<ULONG>(pointers.size()), pointers.data(),
                                        MAPI_CREATE, &ids);
    if (FAILED(hr)) return hr;
    // aulPropTag follows the order of `pointers`, which is the order of `wanted`, so index i
    // writes the tag that wanted[i] asked for.
    for (size_t i = 0; i < std::size(wanted); ++i)
        *wanted[i].tag = CHANGE_PROP_TYPE(ids->aulPropTag[i], wanted[i].prop.type);
    MAPIFreeBuffer(ids);
    return S_OK;
}

// On failure `value` keeps what it held, so an id the store lacks stays empty.
HRESULT StoreBinary(IMAPIProp* object, ULONG tag, QByteArray* value) {
    SPropValue* prop = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &prop);
    if (SUCCEEDED(hr)) *value = BytesOf(prop->Value.bin);
    MAPIFreeBuffer(prop);
    return hr;
}

// Holds the strings and arrays that SPropValues of a save point into.
struct SaveBuffer {
    // One entry per property to set, in the order added; SetProps receives this array.
    std::vector<SPropValue> values;
    // Texts of String() values, in the order of the PT_UNICODE entries in `values`. Their pointers
    // are taken only in Finish, after the vector has stopped growing.
    std::vector<std::u16string> strings;
    std::vector<std::u16string> categoryTexts;
    // Pointers into categoryTexts, which the PT_MV_UNICODE value points at.
    std::vector<LPWSTR> categoryPointers;
    std::vector<QByteArray> binaries;  // moving a QByteArray keeps its data where it is

    // The tag must have type PT_UNICODE, because Finish pairs the n-th PT_UNICODE value with the
    // n-th string.
    void String(ULONG tag, const QString& text) {
        strings.push_back(text.toStdU16String());
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszW = nullptr;  // pointed at the string once every string is in place
        values.push_back(v);
    }
    void Long(ULONG tag, LONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.l = value;
        values.push_back(v);
    }
    void Bool(ULONG tag, bool value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.b = value ? 1 : 0;
        values.push_back(v);
    }
    // The value points at the copy kept in `binaries`, not at `bytes`, so the caller's array may
    // go away before SetProps.
    void Binary(ULONG tag, const QByteArray& bytes) {
        binaries.push_back(bytes);
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = {static_cast<ULONG>(bytes.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(binaries.back().constData()))};
        values.push_back(v);
    }
    void Time(ULONG tag, const QDateTime& time) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ft = FileTimeFromDateTime(time);
        values.push_back(v);
    }
    // Every text is pushed before any pointer is taken, so these pushes cannot move the strings
    // the pointers name.
    void Categories(ULONG tag, const QStringList& categories) {
        for (const QString& c : categories) categoryTexts.push_back(c.toStdU16String());
        for (std::u16string& c : categoryTexts) categoryPointers.push_back(c.data());
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.MVszW = {static_cast<ULONG>(categoryPointers.size()), categoryPointers.data()};
        values.push_back(v);
    }
    // Sets each PT_UNICODE pointer now that no further String() call can reallocate `strings`. For
    // example, values added as String, Long, String get strings[0] and strings[1]. Call it after
    // the last value is added, and keep the buffer alive until SetProps has run.
    SPropValue* Finish() {
        size_t next = 0;
        for (SPropValue& v : values)
            if (PROP_TYPE(v.ulPropTag) == PT_UNICODE) v.Value.lpszW = strings[next++].data();
        return values.data();
    }
};

// A store that refuses these properties keeps an empty owner name and address, and ResolveAttendee
// then passes it over.
void ReadOwner(IMsgStore* store, StoreInfo* info) {
    SizedSPropTagArray<2> tags{2, {PR_MAILBOX_OWNER_NAME_W, PR_EMAIL_ADDRESS_W}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    if (FAILED(store->GetProps(tags.get(), 0, &count, &values))) return;
    info->ownerName = StringOf(Find(values, count, PR_MAILBOX_OWNER_NAME_W));
    info->ownerAddress = StringOf(Find(values, count, PR_EMAIL_ADDRESS_W));
    MAPIFreeBuffer(values);
}

// Appends one Attendee per recipient row, with display name and e-mail address; a missing column
// gives an empty string. The loop runs only while hr succeeds, so `rows` is never read after a
// failed query.
HRESULT ReadAttendees(IMessage* message, std::vector<Attendee>* attendees) {
    ComPtr<IMAPITable> table;
    SRowSet* rows = nullptr;
    HRESULT hr = message->GetRecipientTable(MAPI_UNICODE, table.Put());
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &rows);
    RowsPtr owned(rows);
    for (ULONG i = 0; SUCCEEDED(hr) && i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        attendees->push_back({StringOf(Find(row.lpProps, row.cValues, PR_DISPLAY_NAME_W)),
                              StringOf(Find(row.lpProps, row.cValues, PR_EMAIL_ADDRESS_W))});
    }
    return hr;
}

// The message's recipients become `attendees` (To recipients with SMTP addresses).
HRESULT WriteAttendees(IMessage* message, const std::vector<Attendee>& attendees) {
    // ModifyRecipients with flags 0 replaces the whole recipient list, so this empty list removes
    // every recipient before the attendees are added back.
    ADRLIST none{0, {}};
    HRESULT hr = message->ModifyRecipients(0, &none);
    // Static and non-const because lpszW takes a non-const pointer, and the text must outlive
    // every call.
    static char16_t smtp[] = u"SMTP";
    for (const Attendee& attendee : attendees) {
        // `name` and `address` live to the end of the iteration, past the ModifyRecipients call
        // that reads `v`.
        std::u16string name = attendee.name.toStdU16String();
        std::u16string address = attendee.address.toStdU16String();
        SPropValue v[4] = {};
        v[0].ulPropTag = PR_DISPLAY_NAME_W;
        v[0].Value.lpszW = name.data();
        v[1].ulPropTag = PR_EMAIL_ADDRESS_W;
        v[1].Value.lpszW = address.data();
        v[2].ulPropTag = PR_ADDRTYPE_W;
        v[2].Value.lpszW = smtp;
        v[3].ulPropTag = PR_RECIPIENT_TYPE;
        v[3].Value.l = MAPI_TO;
        ADRLIST one{1, {{0, 4, v}}};
        // After the first failure no further attendee is added, and that failure is returned.
        if (SUCCEEDED(hr)) hr = message->ModifyRecipients(MODRECIP_ADD, &one);
    }
    return hr;
}

}  // namespace

// FILETIME ticks count 100 ns from 1601. Dividing the distance from kEpochTicks by 10000 gives
// milliseconds, so kEpochTicks + 10000 is 1 ms past midnight 1970 UTC. Sub-millisecond ticks are
// dropped.
QDateTime DateTimeFromTicks(qint64 ticks) {
    return QDateTime::fromMSecsSinceEpoch((ticks - kEpochTicks) / 10000, Qt::UTC);
}

// The inverse at millisecond precision: 1 ms after 1970 UTC gives kEpochTicks + 10000.
qint64 TicksFromDateTime(const QDateTime& time) {
    return time.toMSecsSinceEpoch() * 10000 + kEpochTicks;
}

// Joins the two 32-bit halves, with the high word shifted up by 32, into one tick count.
QDateTime DateTimeFromFileTime(const FILETIME& ft) {
    return DateTimeFromTicks(static_cast<qint64>(
        (static_cast<quint64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

// Splits the ticks back into the low and high 32-bit words that FILETIME stores.
FILETIME FileTimeFromDateTime(const QDateTime& time) {
    auto ticks = static_cast<quint64>(TicksFromDateTime(time));
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Each step runs only if the ones before it succeeded. The session reaches the caller only when
// all succeeded; otherwise `made` is destroyed, which logs off whatever was logged on.
// MAPI_USE_DEFAULT logs on to the default profile without a dialog.
HRESULT DeskSession::Logon(std::unique_ptr<DeskSession>* session) {
    std::unique_ptr<DeskSession> made(new DeskSession);
    HRESULT hr = MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT,
                             made->session_.Put());
    if (SUCCEEDED(hr)) hr = made->OpenStores();
    if (SUCCEEDED(hr)) hr = made->RefreshFolders();
    // The calendar-server stores are kept in step while desk runs (unless another process,
    // Plenara for one, syncs them already: its agent holds the replica, this one waits).
    if (SUCCEEDED(hr))
        mapi::StartReplicaAgents({}, mapi::ReplicaAgentTimesFromEnvironment(), &made->agents_);
    // The result of StartReplicaAgents does not change hr, so the logon succeeds whether or not
    // the agents started.
    if (SUCCEEDED(hr)) *session = std::move(made);
    return hr;
}

// Releases the agents and every store object before Logoff, so nothing opened through the session
// is still held when it logs off.
DeskSession::~DeskSession() {
    agents_.clear();
    stores_.clear();
    if (session_) session_->Logoff(0, 0, 0);
}

// Opens every store listed in the session's store table and skips rows without an entry id. A
// store that cannot be opened, or whose tags cannot be resolved, stops the loop and fails the
// whole logon.
HRESULT DeskSession::OpenStores() {
    ComPtr<IMAPITable> table;
    SRowSet* rows = nullptr;
    HRESULT hr = session_->GetMsgStoresTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &rows);
    RowsPtr owned(rows);
    for (ULONG i = 0; SUCCEEDED(hr) && i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        const SPropValue* id = Find(row.lpProps, row.cValues, PR_ENTRYID);
        if (id == nullptr) continue;
        StoreInfo info;
        info.name = StringOf(Find(row.lpProps, row.cValues, PR_DISPLAY_NAME_W));
        info.entryId = BytesOf(id->Value.bin);
        hr = session_->OpenMsgStore(0, id->Value.bin.cb, reinterpret_cast<ENTRYID*>(id->Value.bin.lpb),
                                    nullptr, MDB_WRITE | MDB_NO_MAIL, info.store.Put());
        NamedTags tags;
        if (SUCCEEDED(hr)) hr = ResolveTags(info.store.Get(), &tags);
        if (FAILED(hr)) break;
        // Both ids are optional. A store without them keeps empty ids, and the results here are
        // not checked.
        StoreBinary(info.store.Get(), PR_IPM_APPOINTMENT_ENTRYID, &info.calendarId);
        StoreBinary(info.store.Get(), PR_IPM_WASTEBASKET_ENTRYID, &info.deletedItemsId);
        ReadOwner(info.store.Get(), &info);
        // stores_ and tags_ only grow here and grow together, so tags_[s] holds the tags of
        // stores_[s].
        stores_.push_back(std::move(info));
        tags_.push_back(tags);
    }
    return hr;
}

// Rebuilds each store's tree from its IPM subtree. A store's list is replaced only after its whole
// tree was read. The first failing store ends the call, so the stores after it keep their previous
// trees.
HRESULT DeskSession::RefreshFolders() {
    for (size_t s = 0; s < stores_.size(); ++s) {
        QByteArray topId;
        HRESULT hr = StoreBinary(stores_[s].store.Get(), PR_IPM_SUBTREE_ENTRYID, &topId);
        ULONG type = 0;
        ComPtr<IUnknown> object;
        if (SUCCEEDED(hr))
            hr = stores_[s].store->OpenEntry(static_cast<ULONG>(topId.size()), EntryIdPtr(topId),
                                             nullptr, 0, &type, object.Put());
        ComPtr<IMAPIFolder> top = QueryTo<IMAPIFolder>(object.Get());
        if (SUCCEEDED(hr) && !top) hr = MAPI_E_NOT_FOUND;
        std::vector<FolderInfo> folders;
        if (SUCCEEDED(hr)) hr = ReadFolderLevel(s, top.Get(), 0, &folders);
        if (FAILED(hr)) return hr;
        stores_[s].folders = std::move(folders);
    }
    return S_OK;
}

// Reads one level of a hierarchy table and recurses into each folder. Rows without a binary entry
// id are skipped. A folder that cannot be opened ends the level with that error, and so does a
// failure in a child level, after the folder holding it was added.
HRESULT DeskSession::ReadFolderLevel(size_t store, IMAPIFolder* parent, int depth,
                                     std::vector<FolderInfo>* folders) const {
    ComPtr<IMAPITable> table;
    HRESULT hr = parent->GetHierarchyTable(0, table.Put());
    SizedSPropTagArray<5> columns{5, {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_CONTAINER_CLASS_W,
                                      PR_CONTENT_COUNT, PR_SUBFOLDERS}};
    SRowSet* rows = nullptr;
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &rows);
    RowsPtr owned(rows);
    for (ULONG i = 0; SUCCEEDED(hr) && i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        const SPropValue* id = Find(row.lpProps, row.cValues, PR_ENTRYID);
        if (id == nullptr || PROP_TYPE(id->ulPropTag) != PT_BINARY) continue;
        FolderInfo info;
        info.entryId = BytesOf(id->Value.bin);
        info.name = StringOf(Find(row.lpProps, row.cValues, PR_DISPLAY_NAME_W));
        info.kind = KindOf(StringOf(Find(row.lpProps, row.cValues, PR_CONTAINER_CLASS_W)),
                           info.entryId, stores_[store]);
        info.store = store;
        const SPropValue* count = Find(row.lpProps, row.cValues, PR_CONTENT_COUNT);
        // A missing PR_CONTENT_COUNT gives 0, which also skips the unread scan below.
        info.itemCount = count ? count->Value.l : 0;
        ComPtr<IMAPIFolder> folder;
        hr = OpenFolder(info, &folder);
        if (FAILED(hr)) break;
        // Unread counts come from scanning PR_MESSAGE_FLAGS of every message, and only in mail
        // folders that hold items. A contents table that cannot be read leaves the count at 0
        // without failing the level.
        if (info.kind == FolderKind::kMail && info.itemCount > 0) {
            ComPtr<IMAPITable> contents;
            SizedSPropTagArray<1> flags{1, {PR_MESSAGE_FLAGS}};
            SRowSet* messages = nullptr;
            if (SUCCEEDED(folder->GetContentsTable(0, contents.Put())) &&
                SUCCEEDED(HrQueryAllRows(contents.Get(), flags.get(), nullptr, nullptr, 0, &messages))) {
                RowsPtr ownedMessages(messages);
                for (ULONG m = 0; m < messages->cRows; ++m) {
                    const SPropValue* f = Find(messages->aRow[m].lpProps, messages->aRow[m].cValues,
                                               PR_MESSAGE_FLAGS);
                    if (f && !(f->Value.l & MSGFLAG_READ)) ++info.unreadCount;
                }
            }
        }
        const SPropValue* sub = Find(row.lpProps, row.cValues, PR_SUBFOLDERS);
        // A missing PR_SUBFOLDERS means unknown, so the level is read anyway. The depth test means
        // folders at depth 32 are listed without their children.
        if (depth < kMaxFolderDepth && (sub == nullptr || sub->Value.b))
            hr = ReadFolderLevel(store, folder.Get(), depth + 1, &info.children);
        folders->push_back(std::move(info));
    }
    return hr;
}

// Searches depth-first over each store's tree in stores_ order, a parent before its children, and
// the first folder with an equal entry id wins. Ids are compared byte for byte.
const FolderInfo* DeskSession::FindFolder(const QByteArray& entryId) const {
    std::function<const FolderInfo*(const std::vector<FolderInfo>&)> search =
        [&](const std::vector<FolderInfo>& level) -> const FolderInfo* {
        for (const FolderInfo& f : level) {
            if (f.entryId == entryId) return &f;
            if (const FolderInfo* found = search(f.children)) return found;
        }
        return nullptr;
    };
    for (const StoreInfo& store : stores_)
        if (const FolderInfo* found = search(store.folders)) return found;
    return nullptr;
}

// The first part names a store and the rest name folders level by level, case aside:
// "Mailbox\Calendar\Team" finds Team under Calendar in the store named Mailbox. Only the first
// store with that name is searched. A path that names only a store gives null, and among
// same-named siblings the last one matches.
const FolderInfo* DeskSession::FindFolderByPath(const QString& path) const {
    QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    if (parts.isEmpty()) return nullptr;
    for (const StoreInfo& store : stores_) {
        if (store.name.compare(parts[0], Qt::CaseInsensitive) != 0) continue;
        const std::vector<FolderInfo>* level = &store.folders;
        const FolderInfo* found = nullptr;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            found = nullptr;
            for (const FolderInfo& f : *level)
                if (f.name.compare(parts[i], Qt::CaseInsensitive) == 0) found = &f;
            if (found == nullptr) return nullptr;
            level = &found->children;
        }
        return found;
    }
    return nullptr;
}

// Gives the first store's calendar, in stores_ order, whose id names a folder in the trees read.
const FolderInfo* DeskSession::DefaultCalendar() const {
    for (const StoreInfo& store : stores_)
        if (const FolderInfo* found = FindFolder(store.calendarId)) return found;
    return nullptr;
}

// Looks the folder up through the table below. A kind not in the table gives E_INVALIDARG. Kind 6
// has tag 0 and asks the store for its receive folder of the default class (a null message class).
// Any other kind reads the entry id from its store property. A missing id, or a folder outside the
// tree, gives MAPI_E_NOT_FOUND; a `store` out of range throws std::out_of_range from at().
HRESULT DeskSession::DefaultFolder(size_t store, long kind, const FolderInfo** folder) const {
    // The store property that leads to each folder; the Inbox is the store's receive folder.
    static const std::pair<long, ULONG> kTags[] = {
        {3, PR_IPM_WASTEBASKET_ENTRYID}, {4, PR_IPM_OUTBOX_ENTRYID},
        {5, PR_IPM_SENTMAIL_ENTRYID},    {6, 0},
        {9, PR_IPM_APPOINTMENT_ENTRYID}, {10, PR_IPM_CONTACT_ENTRYID},
        {11, PR_IPM_JOURNAL_ENTRYID},    {12, PR_IPM_NOTE_ENTRYID},
        {13, PR_IPM_TASK_ENTRYID},       {16, PR_IPM_DRAFTS_ENTRYID}};
    *folder = nullptr;
    auto known = std::find_if(std::begin(kTags), std::end(kTags),
                              [kind](const auto& entry) { return entry.first == kind; });
    if (known == std::end(kTags)) return E_INVALIDARG;
    IMsgStore* opened = stores_.at(store).store.Get();
    QByteArray id;
    HRESULT hr = S_OK;
    if (known->second != 0) {
        hr = StoreBinary(opened, known->second, &id);
    } else {
        ULONG size = 0;
        ENTRYID* inbox = nullptr;
        hr = opened->GetReceiveFolder(nullptr, 0, &size, &inbox, nullptr);
        if (SUCCEEDED(hr))
            id = QByteArray(reinterpret_cast<const char*>(inbox), static_cast<qsizetype>(size));
        MAPIFreeBuffer(inbox);
    }
    if (FAILED(hr)) return MAPI_E_NOT_FOUND;
    *folder = FindFolder(id);
    return *folder ? S_OK : MAPI_E_NOT_FOUND;
}

// Opens through the folder's own store with MAPI_MODIFY, because the same call serves reads, item
// creation, moves and advises.
HRESULT DeskSession::OpenFolder(const FolderInfo& folder, ComPtr<IMAPIFolder>* opened) const {
    ULONG type = 0;
    ComPtr<IUnknown> object;
    HRESULT hr = stores_[folder.store].store->OpenEntry(static_cast<ULONG>(folder.entryId.size()),
                                                        EntryIdPtr(folder.entryId), nullptr,
                                                        MAPI_MODIFY, &type, object.Put());
    if (FAILED(hr)) return hr;
    *opened = QueryTo<IMAPIFolder>(object.Get());
    return *opened ? S_OK : MAPI_E_NOT_FOUND;
}

// ReadRows, FolderWatch and ReadAppointment all ask for this set, so RowFromProps sees the same
// properties whether a row comes in bulk, by notification or from an opened message. The named
// tags come from the folder's store, since named property ids differ between stores.
std::vector<ULONG> DeskSession::ContentsColumns(size_t store) const {
    const NamedTags& t = tags_[store];
    return {PR_ENTRYID,        PR_INSTANCE_KEY,    PR_SUBJECT_W,     PR_MESSAGE_CLASS_W,
            PR_MESSAGE_FLAGS,  PR_MESSAGE_SIZE,    PR_LAST_MODIFICATION_TIME, PR_SENDER_NAME_W,
            PR_MESSAGE_DELIVERY_TIME,
            t.start,           t.end,              t.location,       t.label,
            t.allDay,          t.busyStatus,       t.reminderSet,    t.reminderMinutes,
            t.meetingStatus,   t.recurrence};
}

// Builds a row from whichever of these columns are present. A value is used only when its type is
// the one expected; otherwise the field falls back as below.
ItemRow DeskSession::RowFromProps(size_t store, const SPropValue* props, ULONG count) const {
    const NamedTags& t = tags_[store];
    auto find = [&](ULONG tag) { return Find(props, count, tag); };
    auto time = [&](ULONG tag) {
        const SPropValue* v = find(tag);
        return v && PROP_TYPE(v->ulPropTag) == PT_SYSTIME ? DateTimeFromFileTime(v->Value.ft)
                                                          : QDateTime();
    };
    auto flag = [&](ULONG tag) {
        const SPropValue* v = find(tag);
        return v && PROP_TYPE(v->ulPropTag) == PT_BOOLEAN && v->Value.b != 0;
    };
    auto number = [&](ULONG tag, int fallback) {
        const SPropValue* v = find(tag);
        return v && PROP_TYPE(v->ulPropTag) == PT_LONG ? v->Value.l : fallback;
    };
    ItemRow row;
    Appointment& a = row.appointment;
    if (const SPropValue* id = find(PR_ENTRYID); id && PROP_TYPE(id->ulPropTag) == PT_BINARY)
        a.entryId = BytesOf(id->Value.bin);
    if (const SPropValue* key = find(PR_INSTANCE_KEY); key && PROP_TYPE(key->ulPropTag) == PT_BINARY)
        a.instanceKey = BytesOf(key->Value.bin);
    a.subject = StringOf(find(PR_SUBJECT_W));
    a.location = StringOf(find(t.location));
    a.start = time(t.start);
    a.end = time(t.end);
    // An item without the named start falls back to PR_START_DATE. A missing end, or one before
    // the start, is set to the start, so 9:00 against a 10:00 start becomes 10:00.
    if (!a.start.isValid()) a.start = time(PR_START_DATE);
    if (!a.end.isValid() || a.end < a.start) a.end = a.start;
    a.allDay = flag(t.allDay);
    a.label = LabelFromValue(find(t.label));
    // A missing busy status reads as 2. A value outside 0..3, such as 7, becomes kBusy.
    int busy = number(t.busyStatus, 2);
    a.busyStatus = busy >= 0 && busy <= 3 ? static_cast<BusyStatus>(busy) : BusyStatus::kBusy;
    a.reminderSet = flag(t.reminderSet);
    // The reminder lead defaults to 15 minutes and the meeting status to 0 when the item lacks
    // them.
    a.reminderMinutes = number(t.reminderMinutes, 15);
    a.meetingStatus = number(t.meetingStatus, 0);
    if (const SPropValue* r = find(t.recurrence); r && PROP_TYPE(r->ulPropTag) == PT_BINARY)
        a.recurrence = BytesOf(r->Value.bin);
    row.messageClass = StringOf(find(PR_MESSAGE_CLASS_W));
    row.from = StringOf(find(PR_SENDER_NAME_W));
    row.received = time(PR_MESSAGE_DELIVERY_TIME);
    // Items without a delivery time show their last modification time instead.
    if (!row.received.isValid()) row.received = time(PR_LAST_MODIFICATION_TIME);
    row.size = number(PR_MESSAGE_SIZE, 0);
    // A missing PR_MESSAGE_FLAGS falls back to MSGFLAG_READ, so such an item counts as read.
    row.unread = !(number(PR_MESSAGE_FLAGS, MSGFLAG_READ) & MSGFLAG_READ);
    return row;
}

// Sets the shared columns, then reads the table in batches of up to 1000 rows until a batch comes
// back empty. Rows read before a failure stay in `rows`, and the failure is returned.
HRESULT DeskSession::ReadRows(const FolderInfo& folder, std::vector<ItemRow>* rows) const {
    ComPtr<IMAPIFolder> opened;
    ComPtr<IMAPITable> table;
    HRESULT hr = OpenFolder(folder, &opened);
    if (SUCCEEDED(hr)) hr = opened->GetContentsTable(0, table.Put());
    std::vector<ULONG> columns = ContentsColumns(folder.store);
    // SPropTagArray is a count followed by the tags, so a vector that starts with the count can
    // stand in for it: three columns give {3, tag1, tag2, tag3}.
    std::vector<ULONG> tagArray{static_cast<ULONG>(columns.size())};
    tagArray.insert(tagArray.end(), columns.begin(), columns.end());
    if (SUCCEEDED(hr)) hr = table->SetColumns(reinterpret_cast<SPropTagArray*>(tagArray.data()), 0);
    while (SUCCEEDED(hr)) {
        SRowSet* batch = nullptr;
        hr = table->QueryRows(1000, 0, &batch);
        if (FAILED(hr)) break;
        RowsPtr owned(batch);
        if (batch->cRows == 0) break;
        for (ULONG i = 0; i < batch->cRows; ++i)
            rows->push_back(RowFromProps(folder.store, batch->aRow[i].lpProps, batch->aRow[i].cValues));
    }
    return hr;
}

// Opens through the session rather than a store, so an entry id from any store works. An opened
// object that yields no IMessage gives MAPI_E_NOT_FOUND.
HRESULT DeskSession::OpenMessage(const QByteArray& entryId, ULONG flags, ComPtr<IMessage>* message) const {
    ULONG type = 0;
    ComPtr<IUnknown> object;
    HRESULT hr = session_->OpenEntry(static_cast<ULONG>(entryId.size()), EntryIdPtr(entryId),
                                     nullptr, flags, &type, object.Put());
    if (FAILED(hr)) return hr;
    *message = QueryTo<IMessage>(object.Get());
    return *message ? S_OK : MAPI_E_NOT_FOUND;
}

// Reads the contents columns plus body, categories and global object id in one GetProps. `folder`
// only chooses whose named tags apply; the message itself is opened by entry id. Attendees are
// read last, so a failure there returns an error after the other fields were filled.
HRESULT DeskSession::ReadAppointment(const FolderInfo& folder, const QByteArray& entryId,
                                     Appointment* appointment) const {
    ComPtr<IMessage> message;
    HRESULT hr = OpenMessage(entryId, 0, &message);
    size_t store = folder.store;
    if (FAILED(hr)) return hr;
    std::vector<ULONG> columns = ContentsColumns(store);
    const NamedTags& t = tags_[store];
    columns.push_back(PR_BODY_W);
    columns.push_back(t.categories);
    columns.push_back(t.globalObjectId);
    std::vector<ULONG> tagArray{static_cast<ULONG>(columns.size())};
    tagArray.insert(tagArray.end(), columns.begin(), columns.end());
    ULONG count = 0;
    SPropValue* values = nullptr;
    hr = message->GetProps(reinterpret_cast<SPropTagArray*>(tagArray.data()), 0, &count, &values);
    if (FAILED(hr)) return hr;
    *appointment = RowFromProps(store, values, count).appointment;
    appointment->entryId = entryId;
    appointment->body = StringOf(Find(values, count, PR_BODY_W));
    // The assignment above emptied `categories` and `attendees`, so both end up holding only the
    // stored values.
    if (const SPropValue* c = Find(values, count, t.categories))
        for (ULONG i = 0; i < c->Value.MVszW.cValues; ++i)
            appointment->categories.push_back(QString::fromUtf16(c->Value.MVszW.lppszW[i]));
    if (const SPropValue* id = Find(values, count, t.globalObjectId))
        appointment->globalObjectId = BytesOf(id->Value.bin);
    MAPIFreeBuffer(values);
    return ReadAttendees(message.Get(), &appointment->attendees);
}

// Finds the folder holding an item through its PR_PARENT_ENTRYID. An empty id, an item that cannot
// be opened, or a parent outside the tree gives an error and null.
HRESULT DeskSession::ItemFolder(const QByteArray& entryId, const FolderInfo** folder) const {
    *folder = nullptr;
    if (entryId.isEmpty()) return MAPI_E_NOT_FOUND;
    ComPtr<IMessage> message;
    HRESULT hr = OpenMessage(entryId, 0, &message);
    QByteArray parent;
    if (SUCCEEDED(hr)) hr = StoreBinary(message.Get(), PR_PARENT_ENTRYID, &parent);
    if (FAILED(hr)) return hr;
    *folder = FindFolder(parent);
    return *folder ? S_OK : MAPI_E_NOT_FOUND;
}

namespace {

// The recurrence value of a series and what Outlook derives from it; for an appointment
// without one, the removal of a series the stored item had. A stored item whose value was not
// made or changed since it was read keeps what it has.
void SaveSeries(const NamedTags& t, const Appointment& a, bool hadSeries, SaveBuffer* save,
                std::vector<ULONG>* removed) {
    // A stored item whose recurrence was not edited returns at once and keeps its series
    // properties as stored. A new item always goes on.
    if (!a.entryId.isEmpty() && !a.recurrenceEdited) return;
    mapi::recur::AppointmentRecurrence series;
    // For a parsed series, the blob is written together with what follows from it: the flag, the
    // type, the readable description, and the clip range converted from the pattern's first and
    // last dates in local minutes.
    if (SeriesOf(a, &series)) {
        save->Binary(t.recurrence, a.recurrence);
        save->Bool(t.recurring, true);
        save->Long(t.recurrenceType, mapi::recur::RecurrenceType(series.pattern));
        const std::u16string text = mapi::recur::Describe(series);
        save->String(t.recurrencePattern, QString::fromStdU16String(text));
        save->Time(t.clipStart, FromLocalMinutes(series.pattern.startDate));
        save->Time(t.clipEnd, FromLocalMinutes(series.pattern.endDate));
        return;
    }
    // Nothing is removed when the stored item had no series, or when a recurrence value is present
    // but did not parse. Only an emptied recurrence on an item that had one clears the flag and
    // lists the five tags for deletion.
    if (!hadSeries || !a.recurrence.isEmpty()) return;
    save->Bool(t.recurring, false);
    *removed = {t.recurrence, t.recurrenceType, t.recurrencePattern, t.clipStart, t.clipEnd};
}

}  // namespace

// Reads the whole series, marks the occurrence that started at `originalStart` as deleted, and
// saves the series. When WriteDeletedInstance refuses, nothing is written and MAPI_E_NOT_FOUND is
// returned.
HRESULT DeskSession::DeleteOccurrence(const FolderInfo& folder, const QByteArray& entryId,
                                      const QDateTime& originalStart) const {
    Appointment series;
    HRESULT hr = ReadAppointment(folder, entryId, &series);
    if (FAILED(hr)) return hr;
    if (!WriteDeletedInstance(&series, originalStart)) return MAPI_E_NOT_FOUND;
    return SaveAppointment(folder, &series);
}

// Saves a whole item or, when originalStart is set, one occurrence; that case rewrites its series
// and recurses once.
HRESULT DeskSession::SaveAppointment(const FolderInfo& folder, Appointment* a) const {
    if (a->originalStart.isValid()) {  // one occurrence: an exception of its series
        Appointment series;
        HRESULT hr = ReadAppointment(folder, a->entryId, &series);
        if (FAILED(hr)) return hr;
        if (!WriteException(&series, *a)) return MAPI_E_NOT_FOUND;
        // The series read back has no originalStart, so this call takes the whole-item path below.
        return SaveAppointment(folder, &series);
    }
    ComPtr<IMessage> message;
    HRESULT hr = S_OK;
    // An empty entry id means a new item created in `folder`; otherwise the stored message is
    // opened for writing wherever it lives.
    if (a->entryId.isEmpty()) {
        ComPtr<IMAPIFolder> opened;
        hr = OpenFolder(folder, &opened);
        if (SUCCEEDED(hr)) hr = opened->CreateMessage(nullptr, 0, message.Put());
    } else {
        hr = OpenMessage(a->entryId, MAPI_MODIFY, &message);
    }
    if (FAILED(hr)) return hr;
    const NamedTags& t = tags_[folder.store];
    SaveBuffer save;
    // An existing message keeps its class: an item of another kind shown in the editor
    // stays what it was.
    if (a->entryId.isEmpty()) save.String(PR_MESSAGE_CLASS_W, QStringLiteral("IPM.Appointment"));
    save.String(PR_SUBJECT_W, a->subject);
    save.String(t.location, a->location);
    save.String(PR_BODY_W, a->body);
    save.Time(t.start, a->start);
    save.Time(t.end, a->end);
    // PR_START_DATE and PR_END_DATE get the same times as the named start and end; RowFromProps
    // reads PR_START_DATE when the named start is missing.
    save.Time(PR_START_DATE, a->start);
    save.Time(PR_END_DATE, a->end);
    save.Bool(t.allDay, a->allDay);
    // The label is always written as a 32-bit value, whatever type the resolved tag carries.
    save.Long(CHANGE_PROP_TYPE(t.label, PT_LONG), a->label);
    save.Long(t.busyStatus, static_cast<LONG>(a->busyStatus));
    save.Bool(t.reminderSet, a->reminderSet);
    save.Long(t.reminderMinutes, a->reminderMinutes);
    if (!a->categories.isEmpty()) save.Categories(t.categories, a->categories);
    if (a->entryId.isEmpty()) save.Long(PR_MESSAGE_FLAGS, MSGFLAG_READ);
    if (!a->globalObjectId.isEmpty()) save.Binary(t.globalObjectId, a->globalObjectId);
    // The meeting status is written when there is one, or to take back one the item had;
    // an appointment that never was a meeting keeps what it had (nothing, or 0).
    SPropValue* status = nullptr;
    // For example, a stored status of 1 edited to 0 writes 0, while an absent stored status with
    // an edited 0 writes nothing.
    bool hadStatus = !a->entryId.isEmpty() &&
                     SUCCEEDED(HrGetOneProp(message.Get(), t.meetingStatus, &status)) &&
                     status->Value.l != 0;
    MAPIFreeBuffer(status);
    if (a->meetingStatus != 0 || hadStatus) save.Long(t.meetingStatus, a->meetingStatus);
    SPropValue* recurrence = nullptr;
    // Only whether the stored item has a recurrence value matters here; its content is not read.
    const bool hadSeries = !a->entryId.isEmpty() && SUCCEEDED(HrGetOneProp(message.Get(), t.recurrence, &recurrence));
    MAPIFreeBuffer(recurrence);
    std::vector<ULONG> noSeries;
    SaveSeries(t, *a, hadSeries, &save, &noSeries);
    std::vector<Attendee> stored;
    // Recipients are rewritten only when they differ from the stored ones, so a new item gets them
    // only when it has attendees.
    if (!a->entryId.isEmpty()) hr = ReadAttendees(message.Get(), &stored);
    if (SUCCEEDED(hr) && stored != a->attendees) hr = WriteAttendees(message.Get(), a->attendees);
    if (FAILED(hr)) return hr;
    // Finish comes after the last value is added, so the string pointers it sets hold through
    // SetProps.
    SPropValue* values = save.Finish();
    // A label written earlier as a 16-bit value would stay beside the 32-bit one.
    SizedSPropTagArray<1> oldLabel{1, {CHANGE_PROP_TYPE(t.label, PT_I2)}};
    // The results of these deletions are not checked; the save goes on either way.
    message->DeleteProps(oldLabel.get(), nullptr);
    // Empty categories add no value to `save`, so the stored property is deleted here to clear it.
    if (a->categories.isEmpty()) {
        SizedSPropTagArray<1> categories{1, {t.categories}};
        message->DeleteProps(categories.get(), nullptr);
    }
    // The five series tags go out in one DeleteProps call, in the count-first array layout used in
    // ReadRows.
    if (!noSeries.empty()) {
        std::vector<ULONG> tags{static_cast<ULONG>(noSeries.size())};
        tags.insert(tags.end(), noSeries.begin(), noSeries.end());
        message->DeleteProps(reinterpret_cast<SPropTagArray*>(tags.data()), nullptr);
    }
    hr = message->SetProps(static_cast<ULONG>(save.values.size()), values, nullptr);
    // KEEP_OPEN_READWRITE keeps the message usable after the save for the entry id read below.
    // Writing that id back into `a` makes the next save modify this item rather than create
    // another.
    if (SUCCEEDED(hr)) hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    if (SUCCEEDED(hr) && a->entryId.isEmpty()) hr = StoreBinary(message.Get(), PR_ENTRYID, &a->entryId);
    return hr;
}

// Opens the item for writing and hands it, with its folder's store, to SendMeetingMessage.
HRESULT DeskSession::SendMeeting(const FolderInfo& folder, const QByteArray& entryId) const {
    ComPtr<IMessage> message;
    HRESULT hr = OpenMessage(entryId, MAPI_MODIFY, &message);
    return SUCCEEDED(hr) ? SendMeetingMessage(stores_[folder.store].store.Get(), message.Get())
                         : hr;
}

// Tries three ways. "Name <addr>" splits into name and address ("<addr>" uses addr for both, and
// an empty address fails). Text equal, case aside, to a store's owner name, owner address or store
// name gives that owner. Any other text containing @ becomes both name and address, and text
// without @ fails.
bool DeskSession::ResolveAttendee(const QString& typed, Attendee* attendee) const {
    QString text = typed.trimmed();
    qsizetype open = text.indexOf(u'<'), close = text.lastIndexOf(u'>');
    if (open >= 0 && close > open) {
        QString address = text.mid(open + 1, close - open - 1).trimmed();
        QString name = text.left(open).trimmed();
        *attendee = {name.isEmpty() ? address : name, address};
        return !address.isEmpty();
    }
    for (const StoreInfo& store : stores_) {
        if (store.ownerAddress.isEmpty()) continue;
        for (const QString& known : {store.ownerName, store.ownerAddress, store.name}) {
            if (known.compare(text, Qt::CaseInsensitive) == 0) {
                *attendee = {store.ownerName, store.ownerAddress};
                return true;
            }
        }
    }
    if (!text.contains(u'@')) return false;
    *attendee = {text, text};
    return true;
}

// Moves the item into its store's Deleted Items. When that folder is not in the tree, or the item
// is already there, the item is deleted for good instead.
HRESULT DeskSession::DeleteItem(const FolderInfo& folder, const QByteArray& entryId) const {
    ComPtr<IMAPIFolder> source;
    HRESULT hr = OpenFolder(folder, &source);
    if (FAILED(hr)) return hr;
    SBinary bin{static_cast<ULONG>(entryId.size()),
                reinterpret_cast<BYTE*>(const_cast<char*>(entryId.data()))};
    ENTRYLIST list{1, &bin};
    const StoreInfo& store = stores_[folder.store];
    const FolderInfo* deleted = FindFolder(store.deletedItemsId);
    if (deleted == nullptr || folder.entryId == store.deletedItemsId)
        return source->DeleteMessages(&list, 0, nullptr, 0);
    ComPtr<IMAPIFolder> target;
    hr = OpenFolder(*deleted, &target);
    if (SUCCEEDED(hr)) hr = source->CopyMessages(&list, nullptr, target.Get(), 0, nullptr, MAPI_MOVE);
    return hr;
}

// Copies or moves `folder` into `destination`. MAPI does this from the source's parent, which is
// opened through PR_PARENT_ENTRYID. A copy takes its subfolders along.
HRESULT DeskSession::CopyFolder(const FolderInfo& folder, const FolderInfo& destination, bool move,
                                QByteArray* newEntryId) const {
    ComPtr<IMAPIFolder> source, target;
    ComPtr<IUnknown> parent;
    QByteArray parentId;
    ULONG type = 0;
    HRESULT hr = OpenFolder(folder, &source);
    if (SUCCEEDED(hr)) hr = StoreBinary(source.Get(), PR_PARENT_ENTRYID, &parentId);
    if (SUCCEEDED(hr))
        hr = session_->OpenEntry(static_cast<ULONG>(parentId.size()), EntryIdPtr(parentId), nullptr,
                                 MAPI_MODIFY, &type, parent.Put());
    ComPtr<IMAPIFolder> above = QueryTo<IMAPIFolder>(parent.Get());
    if (SUCCEEDED(hr) && !above) hr = MAPI_E_NOT_FOUND;
    if (SUCCEEDED(hr)) hr = OpenFolder(destination, &target);
    if (SUCCEEDED(hr))
        hr = above->CopyFolder(static_cast<ULONG>(folder.entryId.size()), EntryIdPtr(folder.entryId),
                               nullptr, target.Get(), nullptr, 0, nullptr,
                               move ? FOLDER_MOVE : COPY_SUBFOLDERS);
    if (FAILED(hr)) return hr;
    // The folder in its place: the subfolder of `destination` with its name.
    ComPtr<IMAPITable> table;
    SRowSet* raw = nullptr;
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    hr = target->GetHierarchyTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &raw);
    RowsPtr rows(raw);
    // Values come in column order, entry id first and name second. The first child whose name
    // matches, case aside, gives the new id. No match gives MAPI_E_NOT_FOUND even though the copy
    // or move was done.
    for (ULONG i = 0; SUCCEEDED(hr) && i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (StringOf(&row.lpProps[1]).compare(folder.name, Qt::CaseInsensitive) == 0 &&
            PROP_TYPE(row.lpProps[0].ulPropTag) == PT_BINARY) {
            *newEntryId = BytesOf(row.lpProps[0].Value.bin);
            return S_OK;
        }
    }
    return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
}

namespace {

// Converts a contents table's notifications to FolderChanges and hands them on. The
// callback and the session are set before Advise and never change, so the notification
// thread reads them without a lock; the session outlives the watch.
class WatchSink final : public ComObject<WatchSink, IMAPIAdviseSink> {
  public:
    // Keeps a reference to the session, plus the store index whose named tags RowFromProps
    // applies.
    WatchSink(const DeskSession& session, size_t store, FolderWatch::Callback callback)
        : session_(session), store_(store), callback_(std::move(callback)) {}
    // Converts only table-modified notifications, one FolderChange each. The whole batch goes to
    // the callback in one call on the notification thread, and a batch with none of them calls
    // nothing.
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        std::vector<FolderChange> changes;
        for (ULONG i = 0; i < count; ++i) {
            if (notifications[i].ulEventType != fnevTableModified) continue;
            const TABLE_NOTIFICATION& tab = notifications[i].info.tab;
            FolderChange change;
            switch (tab.ulTableEvent) {
                case TABLE_ROW_ADDED:
                case TABLE_ROW_MODIFIED:
                    // Added and modified rows carry the full row in the columns set on the table,
                    // built by the same RowFromProps that ReadRows uses.
                    change.kind = tab.ulTableEvent == TABLE_ROW_ADDED ? FolderChange::Kind::kAdded
                                                                      : FolderChange::Kind::kModified;
                    change.row = session_.RowFromProps(store_, tab.row.lpProps, tab.row.cValues);
                    break;
                case TABLE_ROW_DELETED:
                    change.kind = FolderChange::Kind::kDeleted;
                    // A deleted row carries only its index value; for a contents table that is the
                    // instance key, to be matched against the rows' instanceKey.
                    if (PROP_TYPE(tab.propIndex.ulPropTag) == PT_BINARY)
                        change.instanceKey = BytesOf(tab.propIndex.Value.bin);
                    break;
                default:
                    // Every other table event, such as a reload or an error, asks the receiver to
                    // read the folder again.
                    change.kind = FolderChange::Kind::kReload;
                    break;
            }
            changes.push_back(std::move(change));
        }
        if (!changes.empty()) callback_(std::move(changes));
        return 0;
    }

  private:
    const DeskSession& session_;
    const size_t store_;
    const FolderWatch::Callback callback_;
};

}  // namespace

// Opens the folder's contents table, sets the shared columns and advises on it. The table stays in
// the watch for the Unadvise in the destructor. On any failure the watch is not handed out, and
// `made` is destroyed.
HRESULT FolderWatch::Start(const DeskSession& session, const FolderInfo& folder, Callback onChange,
                           std::unique_ptr<FolderWatch>* watch) {
    std::unique_ptr<FolderWatch> made(new FolderWatch);
    ComPtr<IMAPIFolder> opened;
    HRESULT hr = session.OpenFolder(folder, &opened);
    if (SUCCEEDED(hr)) hr = opened->GetContentsTable(0, made->table_.Put());
    std::vector<ULONG> columns = session.ContentsColumns(folder.store);
    std::vector<ULONG> tagArray{static_cast<ULONG>(columns.size())};
    tagArray.insert(tagArray.end(), columns.begin(), columns.end());
    if (SUCCEEDED(hr))
        hr = made->table_->SetColumns(reinterpret_cast<SPropTagArray*>(tagArray.data()), 0);
    // The callback moves into the sink here, so `onChange` is empty afterwards whatever hr is.
    auto sink = MakeObject<WatchSink>(session, folder.store, std::move(onChange));
    if (SUCCEEDED(hr)) hr = made->table_->Advise(fnevTableModified, sink.Get(), &made->connection_);
    if (SUCCEEDED(hr)) *watch = std::move(made);
    return hr;
}

// A connection of 0 means Advise never succeeded, so there is nothing to undo.
FolderWatch::~FolderWatch() {
    if (connection_ != 0) table_->Unadvise(connection_);
}

namespace {

// The object events that can concern folders. Message events share these bits, so OnNotify also
// checks the object type.
constexpr ULONG kFolderEvents =
    fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved | fnevObjectCopied;

// Calls back once per batch that names a folder; message events of the store pass by. The
// callback is set before Advise and never changes, so the notification threads read it
// without a lock.
class HierarchySink final : public ComObject<HierarchySink, IMAPIAdviseSink> {
  public:
    explicit HierarchySink(HierarchyWatch::Callback callback) : callback_(std::move(callback)) {}
    // Any number of folder notifications in one batch lead to one callback, which carries no
    // detail of which folder changed.
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        bool folders = false;
        for (ULONG i = 0; i < count; ++i)
            folders = folders || ((notifications[i].ulEventType & kFolderEvents) != 0 &&
                                  notifications[i].info.obj.ulObjType == MAPI_FOLDER);
        if (folders) callback_();
        return 0;
    }

  private:
    const HierarchyWatch::Callback callback_;
};

}  // namespace

// Advises one shared sink on every store with a null entry id, so each store reports object events
// from anywhere in it. The watch is handed out only when every store accepted.
HRESULT HierarchyWatch::Start(const DeskSession& session, Callback onChange,
                              std::unique_ptr<HierarchyWatch>* watch) {
    std::unique_ptr<HierarchyWatch> made(new HierarchyWatch);
    auto sink = MakeObject<HierarchySink>(std::move(onChange));
    for (const StoreInfo& store : session.stores()) {
        Advised advised{store.store, 0};
        HRESULT hr =
            store.store->Advise(0, nullptr, kFolderEvents, sink.Get(), &advised.connection);
        if (FAILED(hr)) return hr;  // those advised already are let go with `made`
        made->advised_.push_back(std::move(advised));
    }
    *watch = std::move(made);
    return S_OK;
}

// Undoes every advise in advised_, which holds only those that succeeded.
HierarchyWatch::~HierarchyWatch() {
    for (const Advised& advised : advised_)
        advised.store->Unadvise(advised.connection);
}

}  // namespace desk
