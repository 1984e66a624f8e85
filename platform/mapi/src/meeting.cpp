/*
 * Turns an organiser's meeting appointment into an outgoing meeting message, and a delivered
 * meeting message into the attendee's calendar copy. SendMeetingMessage accepts only an
 * organiser's meeting. It gives the appointment a global object id if it has none, saves it,
 * copies it into a new Outbox message classed as a request or a cancellation, and submits that
 * message. ProcessMeetingMessage finds the received copy in the default calendar by that same
 * global object id. A request creates or rewrites the copy and a cancellation deletes it, while an
 * organiser's own appointment is left alone either way. NewGlobalObjectId builds the id both paths
 * match on.
 */
#include "mapi/meeting.h"

#include <algorithm>
#include <cstring>

#include "delivery.h"
#include "mapi/memory.h"
#include "mapi/named_props.h"
#include "mapi/util.h"
#include "objects.h"
#include "win/guid.h"
#include "win/time.h"

namespace mapi {

namespace {

// The fixed 16-byte head that every id from NewGlobalObjectId starts with.
constexpr BYTE kGlobalObjectIdClass[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                           0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
constexpr LONG kBusyTentative = 1;
constexpr LONG kResponseTentative = 2;

// False for a value that is not a UTF-16 string; rfind at position 0 matches only at the start.
bool StartsWith(const Property& p, std::u16string_view prefix) {
    const auto* text = std::get_if<std::u16string>(&p.value);
    return text != nullptr && text->rfind(prefix, 0) == 0;
}

// Appends the low `bytes` bytes of value, least significant first; for example, 0x0102 with 4
// gives 02 01 00 00.
void PutLittleEndian(std::uint64_t value, int bytes, Binary* out) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<BYTE>(value >> (8 * i)));
}

// The appointment's global object id, given one (the plain and the clean id alike) when it
// has none.
HRESULT EnsureGlobalObjectId(IMessage* appointment) {
    ULONG idTag = 0, cleanTag = 0;
    // Both tags are resolved first, so if either cannot be named the appointment is left
    // unchanged.
    HRESULT hr = NamedTag(appointment, PSETID_Meeting, PidLidGlobalObjectId, PT_BINARY, &idTag);
    if (SUCCEEDED(hr))
        hr = NamedTag(appointment, PSETID_Meeting, PidLidCleanGlobalObjectId, PT_BINARY, &cleanTag);
    if (FAILED(hr)) return hr;
    Property existing;
    // An existing PidLidGlobalObjectId is kept whatever PidLidCleanGlobalObjectId holds.
    if (SUCCEEDED(GetProperty(appointment, idTag, &existing))) return S_OK;
    Binary id = NewGlobalObjectId();
    hr = SetProperty(appointment, {idTag, id});
    // The same new id goes into both properties; if the first set fails, the second is not tried.
    return SUCCEEDED(hr) ? SetProperty(appointment, {cleanTag, std::move(id)}) : hr;
}

HRESULT OpenOutbox(IMsgStore* store, ComPtr<IMAPIFolder>* outbox) {
    Property id;
    HRESULT hr = GetProperty(store, PR_IPM_OUTBOX_ENTRYID, &id);
    if (FAILED(hr)) return hr;
    Binary& bytes = std::get<Binary>(id.value);
    ULONG type = 0;
    ComPtr<IUnknown> folder;
    // Opens the folder that the store's PR_IPM_OUTBOX_ENTRYID names, for writing. An entry that is
    // not a folder gives MAPI_E_NOT_FOUND.
    hr =
        store->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<ENTRYID*>(bytes.data()),
                         nullptr, MAPI_MODIFY, &type, folder.Put());
    if (SUCCEEDED(hr)) *outbox = QueryTo<IMAPIFolder>(folder.Get());
    return SUCCEEDED(hr) && !*outbox ? MAPI_E_NOT_FOUND : hr;
}

// The calendar item of `store` that holds the meeting `id` (0 when none does), and its state.
HRESULT FindMeeting(StoreFile& store, StoreFile::Key calendar, ULONG idTag, ULONG stateTag,
                    const Binary& id, StoreFile::Key* found, LONG* state) {
    std::vector<std::pair<StoreFile::Key, std::vector<Property>>> items;
    HRESULT hr = store.FolderMessages(calendar, &items);
    *found = 0;
    // The first item whose id equals `id` byte for byte wins. Its state is 0 when it has no state
    // flags or they are not a 32-bit integer. The FolderMessages result is returned after scanning
    // whatever items it gave.
    for (const auto& [key, props] : items) {
        const Property* itemId = FindProperty(props, idTag);
        if (itemId == nullptr || itemId->value != Property::Value(id)) continue;
        const Property* flags = FindProperty(props, stateTag);
        const auto* number = flags ? std::get_if<std::int32_t>(&flags->value) : nullptr;
        *found = key;
        *state = number ? *number : 0;
        break;
    }
    return hr;
}

// Replaces everything `target` holds with what `request` holds, as the attendee's copy of
// the meeting: an appointment, received, shown as tentative until answered.
HRESULT WriteReceivedCopy(IMessage* request, IMessage* target) {
    SPropTagArray* present = nullptr;
    HRESULT hr = target->GetPropList(0, &present);
    if (SUCCEEDED(hr)) {
        MapiPtr<SPropTagArray> owned(present);
        // Every property the target lists is deleted first, so nothing of an earlier copy survives
        // next to the new request.
        hr = target->DeleteProps(present, nullptr);  // what the store keeps itself stays
    }
    if (SUCCEEDED(hr))
        hr = request->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), target, 0,
                             nullptr);
    ULONG stateTag = 0, busyTag = 0, responseTag = 0;
    if (SUCCEEDED(hr))
        hr = NamedTag(target, PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG, &stateTag);
    if (SUCCEEDED(hr))
        hr = NamedTag(target, PSETID_Appointment, PidLidBusyStatus, PT_LONG, &busyTag);
    if (SUCCEEDED(hr))
        hr = NamedTag(target, PSETID_Appointment, PidLidResponseStatus, PT_LONG, &responseTag);
    // These overwrite what CopyTo brought: the class becomes an appointment, marked read, as a
    // received meeting (kMeetingFlag | kReceivedFlag), busy and answered as tentative. Each set
    // runs only while every earlier step has succeeded.
    for (const Property& p : {Property{PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
                              Property{PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
                              Property{stateTag, std::int32_t{kMeetingFlag | kReceivedFlag}},
                              Property{busyTag, std::int32_t{kBusyTentative}},
                              Property{responseTag, std::int32_t{kResponseTentative}}}) {
        if (SUCCEEDED(hr)) hr = SetProperty(target, p);
    }
    return SUCCEEDED(hr) ? target->SaveChanges(0) : hr;
}

}  // namespace

Binary NewGlobalObjectId() {
    // Layout: the 16-byte head, 4 bytes of occurrence date, 8 of the current FILETIME, 8 reserved,
    // a 4-byte GUID size, then the GUID itself. With a 16-byte GUID that is 56 bytes, and the GUID
    // keeps two ids made at the same moment apart.
    Binary id(std::begin(kGlobalObjectIdClass), std::end(kGlobalObjectIdClass));
    PutLittleEndian(0, 4, &id);  // no occurrence date: the whole meeting
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    PutLittleEndian(win::FileTimeToUInt64(now), 8, &id);
    PutLittleEndian(0, 8, &id);  // reserved
    win::GUID unique = win::NewGuid();
    PutLittleEndian(sizeof unique, 4, &id);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&unique);
    id.insert(id.end(), bytes, bytes + sizeof unique);
    return id;
}

HRESULT SendMeetingMessage(IMsgStore* store, IMessage* appointment) {
    if (store == nullptr || appointment == nullptr) return MAPI_E_INVALID_PARAMETER;
    ULONG stateTag = 0;
    Property state;
    HRESULT hr =
        NamedTag(appointment, PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG, &stateTag);
    // An appointment with no state flags counts as 0, which is not a meeting, so it is refused
    // below.
    if (SUCCEEDED(hr) && FAILED(GetProperty(appointment, stateTag, &state)))
        state = {stateTag, std::int32_t{0}};
    const auto* flags = std::get_if<std::int32_t>(&state.value);
    // Only the organiser sends: an attendee's copy (kReceivedFlag) goes nowhere.
    if (SUCCEEDED(hr) &&
        (flags == nullptr || (*flags & kMeetingFlag) == 0 || (*flags & kReceivedFlag) != 0))
        return MAPI_E_NO_SUPPORT;
    ComPtr<IMAPIFolder> outbox;
    ComPtr<IMessage> request;
    // Each step runs only once the one before it has succeeded. The appointment is saved, kept
    // open for writing, before it is copied into the new Outbox message.
    if (SUCCEEDED(hr)) hr = EnsureGlobalObjectId(appointment);
    if (SUCCEEDED(hr)) hr = appointment->SaveChanges(KEEP_OPEN_READWRITE);
    if (SUCCEEDED(hr)) hr = OpenOutbox(store, &outbox);
    if (SUCCEEDED(hr)) hr = outbox->CreateMessage(nullptr, 0, request.Put());
    if (SUCCEEDED(hr))
        hr = appointment->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), request.Get(),
                                 0, nullptr);
    // kCanceledFlag in the state picks the cancellation class, otherwise the request class. Either
    // one replaces whatever class the copy brought.
    const char16_t* requestClass =
        (SUCCEEDED(hr) && (*flags & kCanceledFlag)) ? kMeetingCanceledClass : kMeetingRequestClass;
    if (SUCCEEDED(hr))
        hr = SetProperty(request.Get(), {PR_MESSAGE_CLASS_W, std::u16string(requestClass)});
    return SUCCEEDED(hr) ? request->SubmitMessage(0) : hr;
}

HRESULT ProcessMeetingMessage(const std::shared_ptr<StoreFile>& store, IMessage* delivered) {
    Property messageClass, id;
    // A class that is missing or not a string has neither prefix, so the message is skipped with
    // S_OK. Matching is by prefix, so longer classes that start with these also count.
    GetProperty(delivered, PR_MESSAGE_CLASS_W, &messageClass);
    const bool request = StartsWith(messageClass, kMeetingRequestClass);
    const bool canceled = StartsWith(messageClass, kMeetingCanceledClass);
    if (!request && !canceled) return S_OK;
    ULONG idTag = 0, stateTag = 0;
    HRESULT hr = NamedTag(delivered, PSETID_Meeting, PidLidGlobalObjectId, PT_BINARY, &idTag);
    if (SUCCEEDED(hr))
        hr = NamedTag(delivered, PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG,
                      &stateTag);
    if (FAILED(hr)) return hr;
    const StoreFile::Key calendar = store->DefaultFolderKey(DefaultFolder::kCalendar);
    StoreFile::Key existing = 0;
    LONG state = 0;
    // A message without a global object id finds nothing. A request then always becomes a new
    // copy, and a cancellation does nothing.
    if (SUCCEEDED(GetProperty(delivered, idTag, &id)))
        hr = FindMeeting(*store, calendar, idTag, stateTag, std::get<Binary>(id.value), &existing,
                         &state);
    if (FAILED(hr)) return hr;
    // The organiser's own appointment (the organiser among the attendees) stays as it is.
    if (existing != 0 && (state & kReceivedFlag) == 0) return S_OK;
    if (canceled) return existing != 0 ? store->DeleteMessage(existing) : S_OK;
    ComPtr<IMessage> copy;
    // The found key (0 when none) goes to MakeMessage, and WriteReceivedCopy then replaces
    // everything the opened message holds.
    hr = MakeMessage(store, calendar, existing, true, copy.Put());
    return SUCCEEDED(hr) ? WriteReceivedCopy(delivered, copy.Get()) : hr;
}

}  // namespace mapi
