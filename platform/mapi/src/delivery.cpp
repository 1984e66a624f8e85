/*
 * Delivers a submitted message into mailbox stores on this machine. DeliverLocally first builds a
 * map from each mailbox's lower-case owner address to its open store (LocalMailboxes). It then
 * looks up each recipient row's lower-cased PR_EMAIL_ADDRESS in that map and hands each store
 * found to DeliverTo once. Rows with no mailbox, or whose delivery failed, are gathered and
 * returned to the sender in a single report from ReportUndelivered, saved in the sender's Inbox.
 */
#include "delivery.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "com/bstr.h"
#include "mapi/mapi.h"
#include "mapi/util.h"
#include "objects.h"
#include "win/debug.h"
#include "win/time.h"

namespace mapi {

namespace {

constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG PR_SENDER_NAME_W = PROP_TAG(PT_UNICODE, 0x0C1A);
constexpr ULONG PR_SENDER_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x0C1F);
constexpr ULONG PR_MESSAGE_DELIVERY_TIME = PROP_TAG(PT_SYSTIME, 0x0E06);

// Folds only ASCII A to Z; other characters, including non-ASCII capitals, stay as they are.
std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

// The current time as a FILETIME packed into one 64-bit number, the form a PT_SYSTIME property
// holds.
std::int64_t Now() {
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>(win::FileTimeToUInt64(now));
}

// The code is printed as 0x and eight upper-case hex digits after the name of the step that
// failed.
void Trace(const std::string& what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    win::OutputDebugString("mapi: delivery: " + what + " failed (" + code + ")\n");
}

// Empty when the row lacks the tag or holds it as something other than a UTF-16 string.
std::u16string Text(const std::vector<Property>& row, ULONG tag) {
    const Property* p = FindProperty(row, tag);
    const auto* text = p ? std::get_if<std::u16string>(&p->value) : nullptr;
    return text ? *text : std::u16string();
}

// The mailboxes of this machine by owner address (lower case): every mailbox store of every
// profile, each file once. The sender's own store is used as it is open already.
std::map<std::u16string, std::shared_ptr<StoreFile>> LocalMailboxes(
    const std::shared_ptr<StoreFile>& sender) {
    // emplace never replaces, so when two stores share an owner address the first one found
    // receives that address's mail.
    std::map<std::u16string, std::shared_ptr<StoreFile>> mailboxes;
    std::vector<std::string> profiles, seen;
    ListProfiles(&profiles);
    for (const std::string& profile : profiles) {
        std::vector<StoreRef> stores;
        ProfileStores(profile, &stores);
        for (const StoreRef& ref : stores) {
            // Skips stores of other kinds and paths already handled, so a file listed in several
            // profiles is opened once.
            if (ref.kind != kStoreKindMailbox ||
                std::find(seen.begin(), seen.end(), ref.path) != seen.end())
                continue;
            seen.push_back(ref.path);
            std::shared_ptr<StoreFile> store = ref.path == sender->path() ? sender : nullptr;
            HRESULT hr = store ? S_OK : StoreFile::Open(ref.path, &store);
            // A store that cannot be opened is traced and left out; recipients addressed to its
            // owner then count as having no mailbox.
            if (FAILED(hr)) {
                Trace("opening mailbox " + ref.path, hr);
                continue;
            }
            std::u16string address = Lower(store->owner().address);
            // A store without an owner address is not put in the map and can receive nothing.
            if (!address.empty()) mailboxes.emplace(address, std::move(store));
        }
    }
    return mailboxes;
}

// A copy of `message` in the Inbox of `store`, unread, with its delivery time and sender.
HRESULT DeliverTo(const std::shared_ptr<StoreFile>& store, IMessage* message,
                  const StoreFile::Owner& from) {
    ComPtr<IMessage> copy;
    HRESULT hr =
        MakeMessage(store, store->DefaultFolderKey(DefaultFolder::kInbox), 0, true, copy.Put());
    // Each later step runs only while hr is still a success, so the first failure becomes the
    // result.
    if (SUCCEEDED(hr))
        hr = message->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), copy.Get(), 0,
                             nullptr);
    Property sender;
    // Checked on the copy, so a sender copied from the original is kept; the sending store's owner
    // is filled in only when there is none.
    bool hasSender = SUCCEEDED(GetProperty(copy.Get(), PR_SENDER_NAME_W, &sender));
    // Flags of 0 clear every flag, which leaves the copy unread.
    if (SUCCEEDED(hr)) hr = SetProperty(copy.Get(), {PR_MESSAGE_FLAGS, std::int32_t{0}});
    if (SUCCEEDED(hr)) hr = SetProperty(copy.Get(), {PR_MESSAGE_DELIVERY_TIME, Now()});
    if (SUCCEEDED(hr) && !hasSender && !from.address.empty()) {
        hr = SetProperty(copy.Get(), {PR_SENDER_NAME_W, from.name});
        if (SUCCEEDED(hr)) hr = SetProperty(copy.Get(), {PR_SENDER_EMAIL_ADDRESS_W, from.address});
    }
    // KEEP_OPEN_READWRITE keeps the saved copy open for ProcessMeetingMessage on the next line.
    if (SUCCEEDED(hr)) hr = copy->SaveChanges(KEEP_OPEN_READWRITE);
    // A failure here makes DeliverLocally report the recipient as undelivered, although the copy
    // is already saved in the Inbox.
    if (SUCCEEDED(hr)) hr = ProcessMeetingMessage(store, copy.Get());
    return hr;
}

// The report of the recipients that were not reached, in the sender's Inbox: the message's
// class with "REPORT." before and ".NDR" after it, the subject after "Undeliverable: ", the
// recipients as they were, and their names and addresses in the body.
HRESULT ReportUndelivered(StoreFile& sender, IMessage* message, const PropertyRows& undelivered) {
    Property subject, messageClass;
    // The results are not checked; the get_if calls below accept only a string value and fall back
    // to defaults otherwise.
    GetProperty(message, PR_SUBJECT_W, &subject);
    GetProperty(message, PR_MESSAGE_CLASS_W, &messageClass);
    const auto* subjectText = std::get_if<std::u16string>(&subject.value);
    const auto* classText = std::get_if<std::u16string>(&messageClass.value);
    std::u16string body =
        u"Your message did not reach these recipients: no mailbox on this "
        u"machine has their address, or theirs could not take it.\r\n";
    for (const auto& row : undelivered)
        body +=
            u"\r\n" + Text(row, PR_DISPLAY_NAME_W) + u" <" + Text(row, PR_EMAIL_ADDRESS_W) + u">";
    MessageContent report;
    // For class IPM.Note and subject Lunch this gives class REPORT.IPM.Note.NDR and subject
    // "Undeliverable: Lunch"; without a class, IPM.Note is used.
    report.props = {
        {PR_MESSAGE_CLASS_W,
         u"REPORT." + (classText ? *classText : std::u16string(u"IPM.Note")) + u".NDR"},
        {PR_SUBJECT_W, u"Undeliverable: " + (subjectText ? *subjectText : std::u16string())},
        {PR_BODY_W, body},
        {PR_SENDER_NAME_W, std::u16string(u"Mail Delivery System")},
        {PR_MESSAGE_FLAGS, std::int32_t{0}},
        {PR_MESSAGE_DELIVERY_TIME, Now()},
    };
    report.recipients = undelivered;
    // Receives the saved report's key, which is not used.
    StoreFile::Key key = 0;
    return sender.SaveMessageContent(sender.DefaultFolderKey(DefaultFolder::kInbox), report, &key);
}

}  // namespace

HRESULT DeliverLocally(const std::shared_ptr<StoreFile>& sender, IMessage* message,
                       const PropertyRows& recipients) {
    // Every mailbox is opened, or reused, before any recipient is looked at.
    auto mailboxes = LocalMailboxes(sender);
    const StoreFile::Owner from = sender->owner();
    PropertyRows undelivered;
    std::vector<StoreFile*> reached;
    for (const auto& row : recipients) {
        std::u16string address = Lower(Text(row, PR_EMAIL_ADDRESS_W));
        auto found = mailboxes.find(address);
        if (found == mailboxes.end()) {
            win::OutputDebugString("mapi: delivery: no mailbox on this machine for \"" +
                                   com::Utf16ToUtf8(address) + "\"\n");
            undelivered.push_back(row);
            continue;
        }
        StoreFile* store = found->second.get();
        // Two recipients with the same mailbox get one copy; the second row is neither delivered
        // again nor reported.
        if (std::find(reached.begin(), reached.end(), store) != reached.end()) continue;
        HRESULT hr = DeliverTo(found->second, message, from);
        if (FAILED(hr)) {
            Trace("delivering to " + store->path(), hr);
            // A failed store is not added to reached, so a later row for the same mailbox tries it
            // again.
            undelivered.push_back(row);
            continue;
        }
        reached.push_back(store);
    }
    // S_OK when every row was delivered; otherwise whatever saving the report returns, so failed
    // deliveries alone never fail the call.
    return undelivered.empty() ? S_OK : ReportUndelivered(*sender, message, undelivered);
}

}  // namespace mapi
