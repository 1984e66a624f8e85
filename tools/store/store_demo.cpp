// store demo: a default profile with three mailboxes, public folders and two personal stores,
// each calendar filled with ten appointments of this week and the next (kEvents). The mailboxes
// receive mail for their owners' addresses (ann@, bob@ and room1@example.com). The second personal
// store, "Team Calendars", holds calendars of colleagues and rooms as folders of its own (the usual
// place of shared team calendars), each filled as well.
#include <cstdio>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/recurrence.h"
#include "mapi/session.h"
#include "store_commands.h"
#include "win/root.h"
#include "win/time.h"

namespace storetool {

namespace {

constexpr const char* kProfile = "Outlook";

struct DemoStore {
    const char* file;
    const char* name;
    LONG kind;
    const char* owner;
    const char* address = nullptr;            // a mailbox's owner receives mail at this address
    std::vector<const char*> calendars = {};  // folders of their own under its Calendar
};

const DemoStore kStores[] = {
    {"ann.store", "Mailbox - Ann", kStoreKindMailbox, "Ann", "ann@example.com"},
    {"bob.store", "Mailbox - Bob", kStoreKindMailbox, "Bob", "bob@example.com"},
    {"room.store", "Mailbox - Meeting Room 1", kStoreKindMailbox, "Meeting Room 1",
     "room1@example.com"},
    {"public.store", "Public Folders", kStoreKindPublicFolders, "Team"},
    {"personal.store", "Personal Folders", 0, "Private"},
    {"team.store", "Team Calendars", 0, "Team", nullptr, {"Carol", "Dave", "Room 2", "Projector"}},
};

// A fortnight of a busy office calendar, from this week's Monday: team meetings in rooms,
// overlapping slots, all-day and multi-day events, each with its label. Every calendar takes
// ten of them, the first from its own place in the list (the first mailbox starts with the
// team meeting).
struct DemoEvent {
    const char* subject;
    const char* location;
    int day;                // after this week's Monday
    int minute;             // of the day it starts on; all-day events start at midnight
    int duration;           // minutes; whole days for all-day events
    int label;              // 1 Important, 2 Business, 3 Personal, 4 Vacation, 5 Must Attend,
                            // 6 Travel Required, 7 Needs Preparation, 8 Birthday, 10 Phone Call
    std::int32_t busy = 2;  // 0 free, 1 tentative, 2 busy, 3 out of office
    bool allDay = false;
    int everyWeeks = 0;     // a series on this weekday every so many weeks, without end
};

constexpr int kDay = 24 * 60;
const DemoEvent kEvents[] = {
    {"Team meeting", "Room 1", 0, 9 * 60, 60, 2, 2, false, 1},
    {"Budget review", "Room 2", 0, 10 * 60 + 30, 90, 1},
    {"Call with Contoso", "Phone", 0, 11 * 60, 30, 10},  // during the budget review
    {"Trade fair in Lyon", "Eurexpo", 9, 0, 3 * kDay, 6, 3, true},
    {"Lunch with Bob", "Bistro Central", 1, 12 * 60 + 30, 60, 3},
    {"Design workshop", "Room 3", 1, 14 * 60, 120, 5},
    {"Project review", "Room 1", 1, 14 * 60 + 30, 60, 7, 1},  // within the workshop
    {"Anna's birthday", "", 3, 0, kDay, 8, 0, true},
    {"Training: new CRM", "Training room", 2, 9 * 60, 180, 7},
    {"Customer visit", "Contoso, Berlin", 4, 13 * 60, 90, 2},
    {"One-on-one", "Ann's office", 7, 16 * 60, 30, 2},
    {"Sprint planning", "Room 2", 8, 10 * 60, 120, 5, 2, false, 2},
    {"Dentist", "Main Street 12", 10, 8 * 60, 60, 3, 3},
    {"Quarterly all-hands", "Hall A", 11, 15 * 60, 60, 1},
};

constexpr std::int64_t kMinute = 600'000'000LL;  // FILETIME ticks

// This week's Monday at midnight in local wall-clock minutes since 1601.
std::int64_t MondayLocalMinutes() {
    win::SYSTEMTIME now;
    win::GetLocalTime(&now);
    int sinceMonday = (now.wDayOfWeek + 6) % 7;
    now.wHour = now.wMinute = now.wSecond = now.wMilliseconds = 0;
    win::FILETIME local;
    win::SystemTimeToFileTime(&now, &local);
    return static_cast<std::int64_t>(win::FileTimeToUInt64(local)) / kMinute - sinceMonday * kDay;
}

// Local wall-clock minutes since 1601 as FILETIME ticks (UTC).
std::int64_t UtcTicks(std::int64_t localMinutes) {
    win::FILETIME local = win::UInt64ToFileTime(static_cast<std::uint64_t>(localMinutes * kMinute));
    win::FILETIME utc;
    win::LocalFileTimeToFileTime(&local, &utc);
    return static_cast<std::int64_t>(win::FileTimeToUInt64(utc));
}

// The properties of a series on the event's weekday every `everyWeeks` weeks without end,
// starting at `start` (local minutes): the recurrence value as Outlook writes it and what
// Outlook derives from it.
void AddSeries(const AppointmentTags& tags, const DemoEvent& e, std::int64_t start,
               std::vector<Property>* props) {
    namespace recur = mapi::recur;
    recur::Choice choice;
    choice.frequency = recur::Frequency::kWeekly;
    choice.interval = static_cast<std::uint32_t>(e.everyWeeks);
    choice.dayMask = 1u << recur::DayOfWeek(start);
    choice.firstDayOfWeek = 1;  // Monday
    recur::AppointmentRecurrence series;
    if (!recur::MakeRecurrence(choice, start, e.duration, &series)) return;
    const recur::Bytes value = recur::Write(series);
    props->insert(props->end(),
                  {{tags.recurrence, Binary(value.begin(), value.end())},
                   {tags.recurring, true},
                   {tags.recurrenceType, recur::RecurrenceType(series.pattern)},
                   {tags.recurrencePattern, recur::Describe(series)},
                   {tags.clipStart, UtcTicks(series.pattern.startDate)},
                   {tags.clipEnd, UtcTicks(series.pattern.endDate)}});
}

HRESULT FillCalendar(StoreFile& store, StoreFile::Key calendar, int seed) {
    AppointmentTags tags;
    HRESULT hr = AppointmentTagsOf(store, &tags);
    const std::int64_t monday = MondayLocalMinutes();
    for (int i = 0; i < 10 && SUCCEEDED(hr); ++i) {
        const DemoEvent& e = kEvents[static_cast<size_t>(i + 2 * seed) % std::size(kEvents)];
        const std::int64_t localStart = monday + e.day * std::int64_t{kDay} + e.minute;
        std::int64_t start = UtcTicks(localStart);
        std::int64_t end = UtcTicks(localStart + e.duration);
        std::vector<Property> props = {
            {PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
            {PR_SUBJECT_W, Utf8ToUtf16(e.subject)},
            {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
            {tags.start, start},
            {tags.end, end},
            {PROP_TAG(PT_SYSTIME, 0x0060), start},
            {PROP_TAG(PT_SYSTIME, 0x0061), end},
            {tags.busyStatus, e.busy},
            {tags.location, Utf8ToUtf16(e.location)},
            {tags.allDay, e.allDay},
            {tags.reminderSet, false},
            {tags.label, std::int32_t{e.label}},
        };
        if (e.everyWeeks > 0) AddSeries(tags, e, localStart, &props);
        StoreFile::Key key = 0;
        hr = store.SaveMessage(calendar, props, &key);
    }
    return hr;
}

// Fills a calendar unless it holds appointments already (an interrupted run filled it).
HRESULT FillOnce(StoreFile& store, StoreFile::Key calendar, int seed) {
    std::vector<StoreFile::Key> filled;
    HRESULT hr = store.Messages(calendar, &filled);
    return SUCCEEDED(hr) && filled.empty() ? FillCalendar(store, calendar, seed) : hr;
}

// Puts the demo store at `path` into the profile: the file as it is when it is a store
// already (an interrupted run made it; its calendar is filled when still empty), else a new
// one. A file that is not a store is left alone.
HRESULT AddDemoStore(const DemoStore& demo, const std::string& path, int seed) {
    std::shared_ptr<StoreFile> store;
    HRESULT hr = StoreFile::Open(path, &store);
    if (hr == MAPI_E_NOT_FOUND)
        hr = StoreFile::Create(path, Utf8ToUtf16(demo.name), demo.kind, &store);
    const StoreFile::Key calendar =
        SUCCEEDED(hr) ? store->DefaultFolderKey(DefaultFolder::kCalendar) : 0;
    if (SUCCEEDED(hr) && demo.address != nullptr)
        hr = store->SetOwner({Utf8ToUtf16(demo.owner), Utf8ToUtf16(demo.address)});
    if (SUCCEEDED(hr)) hr = FillOnce(*store, calendar, seed);
    for (const char* name : demo.calendars) {
        StoreFile::Key folder = 0;
        if (SUCCEEDED(hr)) hr = store->FindFolder(calendar, Utf8ToUtf16(name), &folder);
        if (hr == MAPI_E_NOT_FOUND)
            hr = store->CreateFolder(calendar, Utf8ToUtf16(name), u"IPF.Appointment", &folder);
        if (SUCCEEDED(hr)) hr = FillOnce(*store, folder, ++seed);
    }
    return SUCCEEDED(hr) ? AddProfileStore(kProfile, {path, demo.name, demo.kind}) : hr;
}

}  // namespace

int RunDemo() {
    std::string current;
    if (SUCCEEDED(GetDefaultProfile(&current)) && !SameNameNoCase(current, kProfile)) {
        std::printf("A default profile exists already (%s); nothing was changed.\n",
                    current.c_str());
        return 0;
    }
    HRESULT hr = CreateProfile(kProfile);  // the default one when it is the first
    if (hr == MAPI_E_COLLISION) hr = S_OK;
    if (SUCCEEDED(hr) && current.empty()) hr = SetDefaultProfile(kProfile);
    std::vector<StoreRef> listed;
    if (SUCCEEDED(hr)) hr = ProfileStores(kProfile, &listed);
    if (FAILED(hr)) return Fail("profile \"Outlook\"", hr);
    std::string folder = win::RootFolder("stores").string();
    int seed = 0, added = 0, failed = 0;
    for (const DemoStore& demo : kStores) {
        std::string path = folder + "/" + demo.file;
        bool present = false;
        for (const StoreRef& ref : listed)
            present = present || SameNameNoCase(ref.displayName, demo.name);
        if (present) {
            ++seed;
            continue;
        }
        hr = AddDemoStore(demo, path, seed++);
        if (FAILED(hr)) {
            Fail(std::string("demo store \"") + demo.name + "\" (" + path + ")", hr);
            ++failed;
            continue;
        }
        std::printf("%s: %s\n", demo.name, path.c_str());
        ++added;
    }
    if (failed > 0) {
        std::fprintf(stderr,
                     "store: demo: %d of %zu stores are missing; run \"store demo\" again "
                     "once the reason is mended\n",
                     failed, std::size(kStores));
        return 1;
    }
    if (added == 0)
        std::printf("The demo profile \"Outlook\" is complete already; nothing was changed.\n");
    else
        std::printf("Default profile \"Outlook\" with %zu stores.\n", std::size(kStores));
    return 0;
}

}  // namespace storetool
