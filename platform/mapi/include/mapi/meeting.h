// Meetings between mailboxes: what the organiser's client sends, and what delivery does with a
// request or a cancellation in an attendee's mailbox.
//
// A meeting is identified by its global object id (PidLidGlobalObjectId, in PSETID_Meeting),
// which the organiser's appointment, every request and cancellation, and each attendee's copy
// carry. The meeting status is PidLidAppointmentStateFlags: kMeetingFlag on every meeting,
// kReceivedFlag on an attendee's copy, kCanceledFlag once the organiser cancelled it.
#pragma once

#include "mapi/mapiinterfaces.h"
#include "mapi/property.h"

namespace mapi {

inline constexpr LONG kMeetingFlag = 0x1;
inline constexpr LONG kReceivedFlag = 0x2;
inline constexpr LONG kCanceledFlag = 0x4;

// Outlook's message classes of a meeting's messages.
inline constexpr const char16_t* kMeetingRequestClass = u"IPM.Schedule.Meeting.Request";
inline constexpr const char16_t* kMeetingCanceledClass = u"IPM.Schedule.Meeting.Canceled";

// A new global object id in Outlook's layout: the fixed 16-byte class id, no occurrence date,
// the creation time, 8 reserved bytes, and 16 random bytes with their length before them.
Binary NewGlobalObjectId();

// Sends the meeting `appointment` (a message of `store`) to its recipients: the request, or
// the cancellation when its status has kCanceledFlag, is a message of its own built in the
// Outbox from the appointment and submitted; the appointment stays where it is. An
// appointment without a global object id is given one (and saved) first, so that a later
// update or cancellation finds the attendees' copies. MAPI_E_NO_SUPPORT when the appointment
// is no meeting (no kMeetingFlag) or an attendee's copy (kReceivedFlag: only the organiser
// sends), MAPI_E_NO_RECIPIENTS when it has no attendees.
HRESULT SendMeetingMessage(IMsgStore* store, IMessage* appointment);

}  // namespace mapi
