// What the store tool works on: the stores of a profile, folders by their path, and the
// appointment properties it writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapi/mapi.h"
#include "mapi/mapiinterfaces.h"
#include "mapi/store_file.h"

namespace storetool {

using namespace mapi;

// A store of the profile, opened.
struct OpenStore {
    StoreRef ref;
    std::shared_ptr<StoreFile> file;
};

// A store of the profile that could not be opened, and why.
struct StoreFailure {
    StoreRef ref;
    HRESULT hr;
};

// The stores of `profile` (the default one when empty), each opened on its own: those that
// open are in `stores`, the others in `failures`. Fails only when the profile cannot be read.
HRESULT OpenProfileStores(const std::string& profile, std::vector<OpenStore>* stores,
                          std::vector<StoreFailure>* failures);
// The profile a command works on: `profile`, or the default one when it is empty.
HRESULT ProfileToUse(const std::string& profile, std::string* name);

// A folder named by Outlook's path text "\\Store name\Folder\Sub" (the folders below the
// top of the store's information store).
HRESULT FindFolderByPath(const std::vector<OpenStore>& stores, const std::string& path,
                         const OpenStore** store, StoreFile::Key* folder);

// A message named by its entry identifier in hex: which store holds it (MAPI_E_NOT_FOUND
// when no store of the profile has it).
HRESULT FindMessage(const std::vector<OpenStore>& stores, const std::string& hexEntryId,
                    const OpenStore** store, StoreFile::Key* message);

// The named properties of an appointment and their tags in `store`.
struct AppointmentTags {
    ULONG start = 0, end = 0, busyStatus = 0, location = 0, allDay = 0, label = 0, reminderSet = 0;
    // A series: its recurrence value and what Outlook derives from it.
    ULONG recurrence = 0, recurring = 0, recurrenceType = 0, recurrencePattern = 0, clipStart = 0,
          clipEnd = 0;
};
HRESULT AppointmentTagsOf(StoreFile& store, AppointmentTags* tags);

// "2026-12-14 09:00" or "2026-12-14T09:00[:ss]", local time, to FILETIME ticks (UTC). A
// time the clocks skip (when daylight-saving time starts) is refused; `why` says why.
bool ParseLocalTime(const std::string& text, std::int64_t* ticks, std::string* why = nullptr);
// FILETIME ticks (UTC) as local "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalTime(std::int64_t ticks);

// A property value as text, and a property from "TAG=VALUE" text (TAG as 0xIIIITTTT); a
// value that does not fit the tag's type is refused and `why` says why.
std::string ValueText(const Property& property);
bool ParseAssignment(const std::string& text, Property* property, std::string* why);

// A MAPI session on `profile` (the default one when empty), for commands that go through
// the message objects. MAPIInitialize must have been called.
HRESULT LogOn(const std::string& profile, com::ComPtr<IMAPISession>* session);
// The object an entry identifier names, opened for writing.
HRESULT OpenByEntryId(IMAPISession* session, std::vector<BYTE> id, IUnknown** object);

// What a failure code means, in words.
std::string Meaning(HRESULT hr);
// Tells what failed on stderr ("store: WHAT: meaning (0x...)"); returns exit code 1.
int Fail(const std::string& what, HRESULT hr);
// The same for a profile that cannot be used: without a default profile it says how to get
// one.
int FailProfile(const std::string& profile, HRESULT hr);
// One line on stderr for each store that could not be opened: its name, path and why.
void ReportStoreFailures(const std::vector<StoreFailure>& failures);

}  // namespace storetool
