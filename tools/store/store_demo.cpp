// store demo: a default profile with three mailboxes, public folders and two personal stores,
// each calendar filled with appointments of the coming two weeks. The mailboxes receive mail
// for their owners' addresses (ann@, bob@ and room1@example.com). The second personal store,
// "Team Calendars", holds calendars of colleagues and rooms as folders of its own (the
// usual place of shared team calendars), each filled as well.
#include <cstdio>
#include <string>
#include <vector>

#include "com/bstr.h"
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

constexpr const char* kSubjects[] = {"Team meeting", "Customer call", "Planning", "Review",
                                     "Lunch",        "Training",      "Budget",   "One-on-one"};

// Today at midnight, local, as FILETIME ticks.
std::int64_t TodayTicks() {
    win::SYSTEMTIME now;
    win::GetLocalTime(&now);
    now.wHour = now.wMinute = now.wSecond = now.wMilliseconds = 0;
    win::FILETIME local, utc;
    win::SystemTimeToFileTime(&now, &local);
    win::LocalFileTimeToFileTime(&local, &utc);
    return static_cast<std::int64_t>(win::FileTimeToUInt64(utc));
}

HRESULT FillCalendar(StoreFile& store, StoreFile::Key calendar, int seed) {
    AppointmentTags tags;
    HRESULT hr = AppointmentTagsOf(store, &tags);
    constexpr std::int64_t kHour = 36'000'000'000LL;
    std::int64_t today = TodayTicks();
    for (int i = 0; i < 10 && SUCCEEDED(hr); ++i) {
        int day = (i * 3 + seed) % 14;
        int hour = 8 + (i * 5 + seed) % 9;
        std::int64_t start = today + day * 24 * kHour + hour * kHour;
        std::int64_t end = start + kHour * (1 + i % 2);
        std::vector<Property> props = {
            {PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
            {PR_SUBJECT_W,
             Utf8ToUtf16(kSubjects[static_cast<size_t>(i + seed) % std::size(kSubjects)])},
            {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
            {tags.start, start},
            {tags.end, end},
            {PROP_TAG(PT_SYSTIME, 0x0060), start},
            {PROP_TAG(PT_SYSTIME, 0x0061), end},
            {tags.busyStatus, std::int32_t{2}},
            {tags.location, std::u16string(u"Room ") + Utf8ToUtf16(std::to_string(1 + i % 3))},
            {tags.allDay, false},
            {tags.reminderSet, false},
            {tags.label, std::int32_t{0}},
        };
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
