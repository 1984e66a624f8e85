// store demo: a default profile with three mailboxes, public folders and a personal store,
// each calendar filled with appointments of the coming two weeks.
#include <cstdio>
#include <string>

#include "com/bstr.h"
#include "mapi/session.h"
#include "store_model.h"
#include "win/root.h"
#include "win/time.h"

using namespace storetool;

namespace {

struct DemoStore {
    const char* file;
    const char* name;
    LONG kind;
    const char* owner;
};

constexpr DemoStore kStores[] = {
    {"ann.store", "Mailbox - Ann", kStoreKindMailbox, "Ann"},
    {"bob.store", "Mailbox - Bob", kStoreKindMailbox, "Bob"},
    {"room.store", "Mailbox - Meeting Room 1", kStoreKindMailbox, "Room"},
    {"public.store", "Public Folders", kStoreKindPublicFolders, "Team"},
    {"personal.store", "Personal Folders", 0, "Private"},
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

HRESULT FillCalendar(StoreFile& store, int seed) {
    AppointmentTags tags;
    HRESULT hr = AppointmentTagsOf(store, &tags);
    constexpr std::int64_t kHour = 36'000'000'000LL;
    std::int64_t today = TodayTicks();
    StoreFile::Key calendar = store.DefaultFolderKey(DefaultFolder::kCalendar);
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

}  // namespace

int RunDemo() {
    std::string profile;
    if (SUCCEEDED(GetDefaultProfile(&profile))) {
        std::printf("A default profile exists already (%s); nothing was changed.\n",
                    profile.c_str());
        return 0;
    }
    std::string folder = win::RootFolder("stores").string();
    HRESULT hr = CreateProfile("Outlook");
    if (hr == MAPI_E_COLLISION) hr = S_OK;
    if (SUCCEEDED(hr)) hr = SetDefaultProfile("Outlook");
    int seed = 0;
    for (const DemoStore& demo : kStores) {
        if (FAILED(hr)) break;
        std::string path = folder + "/" + demo.file;
        std::shared_ptr<StoreFile> store;
        hr = StoreFile::Create(path, Utf8ToUtf16(demo.name), demo.kind, &store);
        if (SUCCEEDED(hr)) hr = FillCalendar(*store, seed++);
        if (SUCCEEDED(hr)) hr = AddProfileStore("Outlook", {path, demo.name, demo.kind});
        if (SUCCEEDED(hr)) std::printf("%s: %s\n", demo.name, path.c_str());
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "store: demo: failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("Default profile \"Outlook\" with %zu stores.\n", std::size(kStores));
    return 0;
}
