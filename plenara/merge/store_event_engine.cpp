/*
 * Merges the appointments of registered folders from their stores' created and modified events.
 * Each event for an item in a registered folder queues it once in queue_ and restarts
 * timerManageItems. On the tick, ManageItems takes the whole queue and hands each appointment to
 * MergeProcedures as new or known, while changes are suppressed, so the engine's own writes are
 * not queued again. OnDeleteItem removes a source item and every copy of it, and leaves alone any
 * item already in Deleted Items.
 */
#include "merge/store_event_engine.h"

#include <QString>
#include <algorithm>

#include "app/automation.h"
#include "app/debug_log.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/system.h"
#include "app/vb_timer.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_procedures.h"
#include "merge/merge_sql.h"

namespace plenara {

namespace {

constexpr int kQuietPeriodMs = 1000;
constexpr rdo::LONG kDeletedItems = rdo::olFolderDeletedItems;

// Whether `folder` is the Deleted Items folder of its store.
bool IsDeletedItems(rdo::IRDOFolder* folder) {
    // Any failed lookup answers false, so an item whose store or Deleted Items folder cannot be
    // read is treated as live and still deleted.
    com::ComPtr<rdo::IRDOStore> store;
    com::ComPtr<rdo::IRDOFolder> deleted;
    if (folder == nullptr || com::FAILED(folder->get_Store(store.Put())) || !store ||
        com::FAILED(store->GetDefaultFolder(kDeletedItems, deleted.Put())) || !deleted)
        return false;
    return FolderText(deleted.Get(), &rdo::IRDOFolder::get_EntryID) ==
           FolderText(folder, &rdo::IRDOFolder::get_EntryID);
}

}  // namespace

CPlenara::CPlenara(MergeContext& context) : context_(context) {}

CPlenara::~CPlenara() = default;

void CPlenara::AddFolder(const std::string& entryId, const std::string& storeId) {
    if (entryId.empty() || storeId.empty()) return;
    auto folder = OpenFolder(context_, entryId, storeId);
    if (!folder) return;
    folders_.emplace(entryId, storeId);
    Attach(storeId, folder.Get());
}

// One event source per store of a registered folder.
void CPlenara::Attach(const std::string& storeId, rdo::IRDOFolder* folder) {
    // A second folder of the same store reuses that store's connection; the handler then filters
    // items by folders_, not by connection.
    if (sources_.count(storeId) != 0) return;
    com::ComPtr<rdo::IRDOStore> store;
    if (com::FAILED(folder->get_Store(store.Put())) || !store) return;
    auto handler = [this, storeId](com::DISPID id, com::DISPPARAMS& params) {
        // Only events that carry the item's entry ID as a BSTR first argument are handled; any
        // DISPID other than message-created is logged as modified.
        if (params.cArgs < 1 || params.rgvarg[0].vt != com::VT_BSTR) return;
        const std::string entryId = com::Utf16ToUtf8(com::BstrView(params.rgvarg[0].bstrVal));
        OnStoreEvent(entryId, storeId,
                     id == rdo::IRDOStoreEvents::kOnMessageCreated
                         ? "CPlenara_oStore_OnMessageCreated()"
                         : "CPlenara_oStore_OnMessageModified()");
    };
    sources_[storeId] =
        std::make_unique<EventConnection>(store.Get(), rdo::IRDOStoreEvents::kIid, handler);
}

void CPlenara::RemoveFolder(const std::string& entryId) {
    folders_.erase(entryId);
    // Removing one folder keeps its store's connection, and that folder's items are then dropped
    // in OnStoreEvent by the folders_ lookup; only the last folder ends every connection.
    if (folders_.empty()) sources_.clear();
}

void CPlenara::StopEvents() {
    sources_.clear();
    folders_.clear();
}

void CPlenara::OnStoreEvent(const std::string& entryId, const std::string& storeId,
                            const char* procedure) {
    auto item = OpenItem(context_, entryId, storeId);
    auto folder = ParentOf(item.Get());
    if (!folder || folders_.count(FolderText(folder.Get(), &rdo::IRDOFolder::get_EntryID)) == 0)
        return;  // an unregistered folder's item leaves the timer alone
    long line = 10;
    try {
        // The timer is switched off first and back on with kQuietPeriodMs after queueing, so every
        // event pushes the tick back and a burst of saves yields one batch.
        context_.timerManageItems->SetEnabled(false);
        line = 20;
        // Returning here leaves the timer off: an event raised while changes are ignored neither
        // queues its item nor schedules a run.
        if (context_.IgnoringChanges()) return;
        line = 30;
        const std::string itemId = ItemText(item.Get(), &rdo::IRDOMail::get_EntryID);
        const bool waiting = std::any_of(queue_.begin(), queue_.end(),
                                         [&](const Queued& q) { return q.fItemID == itemId; });
        if (!waiting)
            queue_.push_back({itemId, FolderText(folder.Get(), &rdo::IRDOFolder::get_StoreID)});
        line = 40;
        context_.timerManageItems->SetInterval(kQuietPeriodMs);
        context_.timerManageItems->SetEnabled(true);
    } catch (const std::exception& error) {
        context_.host.LogException(error, procedure, line, "Line = " + std::to_string(line));
    }
}

// The whole batch is one level of suppression: the engine's writes never come back as
// events, and the folders are registered again once, after the last item.
void CPlenara::ManageItems() {
    if (queue_.empty()) return;
    std::vector<Queued> batch;
    // Swapping empties queue_ before any processing, so events that reach OnStoreEvent during the
    // batch form the next batch instead of changing this vector.
    batch.swap(queue_);
    IgnoreChangesON(context_, true);
    for (const Queued& entry : batch) {
        try {
            auto item = OpenItem(context_, entry.fItemID, entry.fStoreID);
            if (!item) continue;
            auto rows = context_.database.OpenRecordset(sql::SelectIdentityOfItem(entry.fItemID));
            // An item with an identity row is known and goes as a change; an item without one goes
            // as an addition.
            Dispatch(item.Get(), rows && !rows->eof());
        } catch (const std::exception& error) {
            context_.host.LogException(error, "CPlenara_ManageItems()", 30, LineComment(30));
        }
    }
    // Pending messages are pumped while suppression still holds, so events raised by the batch's
    // own saves are ignored rather than queued.
    DoEvents();
    IgnoreChangesON(context_, false);
}

// ItemAdd and ItemChange. The suppression is lifted whatever happened inside.
void CPlenara::Dispatch(rdo::IRDOMail* item, bool known) {
    const auto [entryId, folderId, storeId] = PlaceOf(item);
    if (entryId.empty() || folderId.empty() || storeId.empty()) return;
    const char* procedure = known ? "CPlenara_ItemChange()" : "CPlenara_ItemAdd()";
    DebugLog(context_.host, 2, known ? "ItemChange" : "ItemAdd");
    auto fresh = OpenItem(context_, entryId, storeId);
    if (!fresh || !IsAppointment(fresh.Get())) return;
    IgnoreChangesON(context_, true);
    MergeProcedures(context_, Driver::kStoreEvents).Route(fresh.Get(), known, procedure);
    DoEvents();
    IgnoreChangesON(context_, false);
}

// Every copy of the source goes, in the Plenara folders of every store: a copy left in
// another store than the first pairing's would stay with a source that is gone.
void CPlenara::OnDeleteItem(const std::string& itemId) {
    long line = 10;
    try {
        // The same ID is given for both lookups, as it may name a source item or a copy.
        std::optional<CItem> record = context_.database.GetItem(itemId, itemId);
        if (!record) return;
        line = 20;
        auto source = OpenItem(context_, record->fItemID, record->fStoreID);
        auto sourceFolder = ParentOf(source.Get());
        // A source already in its store's Deleted Items stays there; only its copies are then
        // removed.
        if (source && !IsDeletedItems(sourceFolder.Get())) {
            line = 30;
            if (context_.outlookAttached && context_.outlookAttached() && MeetingStatusOf(source.Get()) != 0) {
                source->put_MeetingStatus(5);
                source->put_Importance(2);
                source->Send();
            }
            DeleteItemByID(context_, record->fItemID,
                           FolderText(sourceFolder.Get(), &rdo::IRDOFolder::get_StoreID));
        }
        line = 40;
        struct Copy {
            std::string gItemID, gStoreID;
        };
        std::vector<Copy> copies;
        // The copies are read into a vector first, so items and rows are not deleted while the
        // recordset is being walked.
        auto rows = context_.database.OpenRecordset(sql::SelectCopiesOfSourceItem(record->fItemID));
        for (; rows && !rows->eof(); rows->MoveNext())
            copies.push_back({FieldText(*rows, 0), FieldText(*rows, 1)});
        for (const Copy& copy : copies) {
            auto item = OpenItem(context_, copy.gItemID, copy.gStoreID);
            auto folder = ParentOf(item.Get());
            if (item && !IsDeletedItems(folder.Get()))
                DeleteItemByID(context_, copy.gItemID,
                               FolderText(folder.Get(), &rdo::IRDOFolder::get_StoreID));
            // The copy's row goes even when its item could not be opened or sits in Deleted Items,
            // so no pairing outlives its source.
            context_.database.Execute(sql::DeleteCopyInStore(copy.gItemID, copy.gStoreID));
        }
    } catch (const std::exception& error) {
        context_.host.LogException(error, "CPlenara_DeleteItem()", line, LineComment(line));
    }
}

}  // namespace plenara
