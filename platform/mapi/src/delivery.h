// Local delivery: there is no mail transport, so a submitted message goes straight into the
// mailboxes of this machine that its recipients are addressed to.
//
// A mailbox of this machine is a mailbox store (kind 3) listed in any profile of the
// platform's registry; it receives mail for the address kept as its owner's
// (StoreFile::SetOwner), compared without regard to case with a recipient's
// PR_EMAIL_ADDRESS. A recipient no mailbox answers for, or one whose mailbox cannot take
// the message, comes back to the sender as a non-delivery report in the sender's Inbox.
#pragma once

#include <memory>

#include "message_parts.h"

namespace mapi {

// Puts a copy of `message` (submitted from `sender`, with `recipients` its recipient rows)
// into the Inbox of each addressed mailbox, once per mailbox, and processes it there as a
// calendar client would (ProcessMeetingMessage). Each store is written in its own
// transactions, so a client of that store in another process sees the new items through the
// store's journal. Fails only when the report for undelivered recipients cannot be saved.
HRESULT DeliverLocally(const std::shared_ptr<StoreFile>& sender, IMessage* message,
                       const PropertyRows& recipients);

// What happens to a meeting's message in the attendee's mailbox `store` once delivered: a
// request puts the meeting into the default calendar as received (tentatively accepted), or
// replaces the copy there of the same meeting (same global object id) with the new one; a
// cancellation removes that copy. The organiser's own appointment (no kReceivedFlag) is never
// touched. Other messages are left as they are.
HRESULT ProcessMeetingMessage(const std::shared_ptr<StoreFile>& store, IMessage* delivered);

}  // namespace mapi
