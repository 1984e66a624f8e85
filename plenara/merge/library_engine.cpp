#include "merge/library_engine.h"

#include <algorithm>

#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/vb_timer.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_claims.h"
#include "merge/merge_procedures.h"
#include "merge/merge_sql.h"

namespace plenara {

namespace {

constexpr int kQuietPeriodMs = 1000;

// The library's folder object of a registered folder; null when it has none.
com::ComPtr<korrel3::IFolder> FindLibraryFolder(korrel3::ISession2* library, const std::string& entryId,
                                                const std::string& storeId) {
    com::ComPtr<korrel3::IFolders> folders;
    com::ComPtr<korrel3::IFolder> folder;
    if (library == nullptr || com::FAILED(library->get_Folders(folders.Put())) ||
        com::FAILED(folders->Find(com::Variant::Missing().get(), com::Variant(entryId.c_str()).get(),
                                  com::Variant(storeId.c_str()).get(), folder.Put())))
        return {};
    return folder;
}

}  // namespace

void CPlenaraEx::AddFolder(const std::string& entryId, const std::string& storeId) {
    if (entryId.empty() || storeId.empty() || !OpenFolder(context_, entryId, storeId)) return;
    const auto folder = std::make_pair(entryId, storeId);
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
    if (context_.timerSync && !context_.timerSync->Enabled()) context_.timerSync->SetEnabled(true);
}

void CPlenaraEx::Synchronize() {
    if (folders_.empty()) return;
    const long line = 20;
    try {
        // A copy: a report that arrives during a resend may register the folders again.
        const auto folders = folders_;
        for (const auto& [entryId, storeId] : folders) {
            // Every pass asks for the claims of the Plenara folders on a server, so they are
            // held (renewed) while this program runs, also when nothing changes.
            if (context_.claims && context_.database.IsGroupFolder(entryId, storeId))
                context_.claims->MayMergeInto(entryId, storeId);
            auto folder = FindLibraryFolder(context_.korrelSession, entryId, storeId);
            if (!folder) continue;
            folder->Resend(com::Bstr("").get(), com::Variant::Missing().get(),
                           com::Variant(false).get(), com::Variant::Missing().get());
        }
    } catch (const std::exception& error) {
        context_.host.LogException(error, "CPlenaraEx_Synchronize()", line, LineComment(line));
    }
}

void CPlenaraEx::ModifiedItem(korrel3::IItem* item) {
    if (item == nullptr) return;
    com::Bstr entryId, storeId;
    com::ComPtr<korrel3::IFolder> folder;
    if (com::FAILED(item->get_EntryID(entryId.Put())) || com::FAILED(item->get_Folder(folder.Put())) ||
        !folder || com::FAILED(folder->get_StoreID(storeId.Put())))
        return;
    auto opened = OpenItem(context_, entryId.utf8(), storeId.utf8());
    if (!opened || !IsAppointment(opened.Get())) return;
    const std::string id = entryId.utf8();
    if (std::none_of(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.entryId == id; }))
        queue_.push_back({id, storeId.utf8()});
    VbTimer* timer = context_.timerManageItemsEx;
    if (timer == nullptr) return;
    timer->SetEnabled(false);
    timer->SetInterval(kQuietPeriodMs);
    timer->SetEnabled(true);
}

// The whole batch is one level of suppression, lifted whatever happened. Each item is
// opened afresh, so it is merged as it is now, not as it was reported; one still as the
// merge wrote it (OwnWrites) was reported by a resend that ran while it was written, and is
// no change.
void CPlenaraEx::ManageItems() {
    if (queue_.empty()) return;
    std::vector<Queued> batch;
    batch.swap(queue_);
    IgnoreChangesON(context_, true);
    MergeProcedures procedures(context_, Driver::kLibrary);
    for (const Queued& entry : batch) {
        try {
            auto item = OpenItem(context_, entry.entryId, entry.storeId);
            if (!item) continue;
            // Reported by a resend that read the folder while the engine wrote the item.
            if (context_.ownWrites.StillAsWritten(entry.entryId, WrittenStateOf(item.Get()))) continue;
            auto rows = context_.database.OpenRecordset(sql::SelectIdentityOfItem(entry.entryId));
            const bool known = rows && !rows->eof();
            procedures.Route(item.Get(), known, known ? "CLibAddin_ItemChange()" : "CLibAddin_ItemAdd()");
        } catch (const std::exception& error) {
            context_.host.LogException(error, "CPlenaraEx_ManageItems()", 30, LineComment(30));
        }
    }
    DoEvents();
    IgnoreChangesON(context_, false);
}

}  // namespace plenara
