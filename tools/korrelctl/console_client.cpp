/*
 * Implements korrelctl's client callbacks. Each library callback either prints one line to the
 * configured stream or, when a ReceiveReport is set, hands received folders and items to that
 * report, which counts them and may decline late arrivals. The answer to ignoreEvent comes from
 * the settings, except in receive mode, where onItemReceived returns the report's verdict. Signal
 * handling only raises a flag. ServeApartmentUntil keeps the calling thread pumping COM calls
 * until the caller's condition holds, so callbacks can arrive while a command waits.
 */
#include "console_client.h"

#include <csignal>

#include "com/apartment.h"

namespace korrelctl {

namespace {

std::string Text(com::BSTR text) {
    return com::Utf16ToUtf8(com::BstrView(text));
}

std::string ItemId(korrel3::IItem* item) {
    com::Bstr id;
    // A null item or an unreadable ID prints as "?" rather than failing the callback.
    if (item == nullptr || com::FAILED(item->get_ID(id.Put()))) return "?";
    return id.utf8();
}

// The entry identifier and subject of the item's message, when it still has one.
std::string EntryAndSubject(korrel3::IItem* item) {
    com::Bstr entry;
    // Without an EntryID the detail is empty, so ItemEvent prints no separating space.
    if (item == nullptr || com::FAILED(item->get_EntryID(entry.Put()))) return "";
    std::string text = "entry=" + entry.utf8();
    com::Variant subject;
    constexpr com::LONG kSubject = 0x0037001F;  // PR_SUBJECT_W
    // The subject is appended only when the property reads as a string; any other type leaves just
    // the entry part.
    if (com::SUCCEEDED(item->GetProperty(com::Variant(kSubject).get(), subject.Put())) &&
        subject.type() == com::VT_BSTR)
        text += " subject=\"" + Text(subject.get().bstrVal) + "\"";
    return text;
}

// The subject of a received item's message, quoted, or empty when it has none.
std::string QuotedSubject(korrel3::IItem* item) {
    com::Variant subject;
    constexpr com::LONG kSubject = 0x0037001F;  // PR_SUBJECT_W
    if (com::FAILED(item->GetProperty(com::Variant(kSubject).get(), subject.Put())) ||
        subject.type() != com::VT_BSTR)
        return "";
    // The leading space lets callers append this directly after the ID; Item skips it with +1 when
    // the subject stands alone.
    return " \"" + Text(subject.get().bstrVal) + "\"";
}

// A volatile sig_atomic_t is the kind of object a signal handler may write, so OnInterrupt touches
// nothing else.
volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
    interrupted = 1;
}

}  // namespace

const char* ActionName(korrel3::kr_Action action) {
    switch (action) {
        case korrel3::kr_ac_Added:
            return "added";
        case korrel3::kr_ac_Modified:
            return "modified";
        case korrel3::kr_ac_Deleted:
            return "deleted";
        default:
            return "none";
    }
}

void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() {
    return interrupted != 0;
}

void ReceiveReport::Folder(korrel3::IFolder* folder) {
    com::Bstr id;
    if (folder == nullptr || com::FAILED(folder->get_ID(id.Put()))) id = com::Bstr("?");
    ++folders_;
    std::fprintf(out_, "received folder %s\n", id.utf8().c_str());
    std::fflush(out_);
}

bool ReceiveReport::Item(korrel3::IItem* item) {
    korrel3::kr_Action action = korrel3::kr_ac_NoAction;
    // If get_Action fails or the item is null, action stays kr_ac_NoAction and the line shows
    // "none".
    if (item) item->get_Action(&action);
    ++items_;
    {
        std::lock_guard lock(mutex_);
        // An item without a readable ID is recorded as "?", so Received("?") can be true for any
        // of them.
        receivedIds_.insert(ItemId(item));
    }
    // Deletions are counted whether or not the item is later declined.
    if (action == korrel3::kr_ac_Deleted) ++deletions_;
    const std::string subject = item ? QuotedSubject(item) : "";
    std::fprintf(out_, "received item %s%s %s\n", ItemId(item).c_str(), subject.c_str(),
                 ActionName(action));
    const std::optional<std::string> reason =
        item && arrivals_ ? arrivals_->Judge(item) : std::nullopt;
    if (reason) {
        ++declined_;
        std::fprintf(out_, "declined %s: %s\n",
                     subject.empty() ? ItemId(item).c_str() : subject.c_str() + 1, reason->c_str());
    }
    std::fflush(out_);
    return reason.has_value();
}

bool ReceiveReport::Received(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return receivedIds_.count(id) != 0;
}

void ServeApartmentUntil(const std::function<bool()>& done) {
    // A manual-reset event that is created unsignalled and never set, so each wait ends only by
    // its 100 ms timeout.
    win::UniqueHandle never(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    const win::HANDLE handle = never.get();
    while (!done()) {
        com::DWORD index = 0;
        // CoWaitForMultipleHandles dispatches calls that arrive for this apartment while it waits;
        // that is how callbacks reach the client between checks of done().
        com::CoWaitForMultipleHandles(0, 100, 1, &handle, &index);
    }
}

com::HRESULT ConsoleClient::ItemEvent(const char* name, korrel3::IItem* item,
                                      const std::string& detail, com::VARIANT_BOOL* ignoreEvent) {
    // Set before printing, so the caller gets the answer even if output fails.
    if (ignoreEvent) *ignoreEvent = settings_.ignoreEvents ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    std::fprintf(settings_.out, "%s %s%s%s ignore=%s\n", name, ItemId(item).c_str(),
                 detail.empty() ? "" : " ", detail.c_str(),
                 settings_.ignoreEvents ? "TRUE" : "FALSE");
    std::fflush(settings_.out);
    return com::S_OK;
}

com::HRESULT ConsoleClient::onItemResend(korrel3::IItem* item, com::BSTR jobId,
                                         com::VARIANT_BOOL* ignoreEvent) {
    if (!settings_.itemLines) {
        // Without item lines the answer is still the configured one; only the print is skipped.
        if (ignoreEvent)
            *ignoreEvent = settings_.ignoreEvents ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        return com::S_OK;
    }
    return ItemEvent("onItemResend", item, "job=" + Text(jobId), ignoreEvent);
}

com::HRESULT ConsoleClient::onFolderReceived(korrel3::IFolder* folder, com::BSTR tag) {
    if (settings_.receive) {
        settings_.receive->Folder(folder);
        return com::S_OK;
    }
    com::Bstr id;
    if (folder == nullptr || com::FAILED(folder->get_ID(id.Put()))) id = com::Bstr("?");
    std::fprintf(settings_.out, "onFolderReceived %s tag=%s\n", id.utf8().c_str(),
                 Text(tag).c_str());
    std::fflush(settings_.out);
    return com::S_OK;
}

com::HRESULT ConsoleClient::onItemAdded(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) {
    return ItemEvent("onItemAdded", item, EntryAndSubject(item), ignoreEvent);
}

com::HRESULT ConsoleClient::onItemChanged(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) {
    return ItemEvent("onItemChanged", item, EntryAndSubject(item), ignoreEvent);
}

com::HRESULT ConsoleClient::onItemDeleted(korrel3::IItem* item, com::VARIANT_BOOL* ignoreEvent) {
    return ItemEvent("onItemDeleted", item, EntryAndSubject(item), ignoreEvent);
}

com::HRESULT ConsoleClient::onItemReceived(korrel3::IItem* item, com::BSTR tag,
                                           com::VARIANT_BOOL* ignoreEvent) {
    if (settings_.receive) {
        // In receive mode the report's decline verdict replaces settings_.ignoreEvents, so only
        // declined items are ignored.
        const bool declined = settings_.receive->Item(item);
        if (ignoreEvent) *ignoreEvent = declined ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        return com::S_OK;
    }
    return ItemEvent("onItemReceived", item, "tag=" + Text(tag), ignoreEvent);
}

com::HRESULT ConsoleClient::onPostprocess(com::BSTR itemId, com::BSTR storeId) {
    if (settings_.receive) {
        // Each onPostprocess counts as one item written; nothing is printed for it.
        settings_.receive->Written();
        return com::S_OK;
    }
    std::fprintf(settings_.out, "onPostprocess %s store=%s\n", Text(itemId).c_str(),
                 Text(storeId).c_str());
    std::fflush(settings_.out);
    return com::S_OK;
}

com::HRESULT ConsoleClient::get_DatabasePath(com::BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::Bstr(settings_.databasePath).Detach();
    return com::S_OK;
}

com::HRESULT ConsoleClient::get_ProductCode(com::BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::Bstr(settings_.productCode).Detach();
    return com::S_OK;
}

}  // namespace korrelctl
