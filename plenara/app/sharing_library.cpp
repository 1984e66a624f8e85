// The application object's side of the sharing library: the logon (start-up step 7) and the
// registration of every folder of the merge database (AddFoldersToKorrel).
#include <QString>
#include <cstdio>

#include "app/appl.h"
#include "app/automation.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/system.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "merge/engine.h"
#include "merge/lib_addin.h"
#include "merge/library_engine.h"
#include "merge/merge_claims.h"
#include "merge/merge_context.h"
#include "merge/store_event_engine.h"
#include "ui/program_dialogs.h"
#include "app/frm_main.h"
#include "merge/m_plenara.h"
#include "merge/merge_sql.h"

namespace plenara {

namespace {

// The description gets the HRESULT in hexadecimal: what + " (0x80004005)" for that code, with the
// code itself as the number.
[[noreturn]] void Raise(com::HRESULT hr, const std::string& what, const char* source, long line) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
    throw HostError(ErrorInfo{static_cast<long>(hr), what + " (" + number + ")", source, line});
}

void Check(com::HRESULT hr, const std::string& what, long line) {
    // Only failure codes raise; any success code, including S_FALSE, passes.
    if (com::FAILED(hr)) Raise(hr, what, "korrel3.Library", line);
}

}  // namespace

// The merge context holds pointers to objects CAppl owns (claims, dialogs, the form's timers, the
// sharing session), so they must stay alive as long as the context does.
void CAppl::MakeMergeContext() {
    merge_ = std::make_unique<MergeContext>(host_, *database_);
    merge_->session = session_.Get();
    // The claims object is made once and kept, so a second call reuses it while the context and
    // dialogs are built again.
    if (!claims_)
        claims_ = std::make_unique<MergeClaims>(host_, GetProfileName());
    merge_->claims = claims_.get();
    dialogs_ = std::make_unique<ProgramDialogs>(host_, *database_, session_.Get(), &form_,
                                                [this](bool startedFromPanel) {
                                                    context_.windows.ShowWizardModal(startedFromPanel);
                                                });
    merge_->dialogs = dialogs_.get();
    merge_->timerManageItems = &form_.TimerManageItems;
    merge_->timerManageItemsEx = &form_.TimerManageItemsEX;
    merge_->timerSync = &form_.TimerSync;
    merge_->mergeTimers = {&form_.TimerManageItems, &form_.TimerManageItemsEX, &form_.TimerSync};
    // Both callbacks capture `this` and read the current state when called, so they see engines
    // created after the context was built.
    merge_->outlookAttached = [this] { return static_cast<bool>(context_.outlook); };
    merge_->stopEvents = [this] {
        if (plenara_) plenara_->StopEvents();
        if (plenaraEx_) plenaraEx_->StopEvents();
    };
    merge_->registerFolders = [this] { AddFoldersToKorrel(); };
}

void CAppl::LogonSharingLibrary() {
    const std::string profile = GetProfileName();
    MakeMergeContext();
    LibAddinLinks links;
    // The profile is captured by value, so the callback keeps its own copy after this method
    // returns.
    links.databasePath = [this, profile] { return KorrelDatabasePath(host_, profile); };
    // A fresh engine for each deletion: it has no folders and no event source.
    links.deleteItem = [this](const std::string& entryId, const std::string&, const std::string&) {
        // A temporary engine handles each deletion; nothing happens until a merge context exists.
        if (merge_) CPlenara(*merge_).OnDeleteItem(entryId);
    };
    // A resent item goes to the library-driven engine; without it (no folder is served by
    // it) the callback logs the missing object.
    links.modifiedItem = [this](korrel3::IItem* item) {
        if (!plenaraEx_)
            throw HostError(ErrorInfo{91, "Object variable or With block variable not set", "Plenara", 20});
        plenaraEx_->ModifiedItem(item);
    };
    libAddin_ = com::MakeObject<CLibAddin>(host_, std::move(links));
    library_ = com::QueryTo<korrel3::ILibrary>(CreateObject(u"korrel3.Library").Get());
    // A missing object, or one that does not offer ILibrary, gives error 13 with line label 70.
    if (!library_) throw HostError(ErrorInfo{13, "Type mismatch", "Plenara", 70});
    library_->Logon(libAddin_.Get(), korrelSession_.Put());  // a failure is answered below
    // An empty session means the first logon failed. The library's database is checked for this
    // profile, then the logon is tried once more, and a second failure raises with the HRESULT and
    // the database path.
    if (!korrelSession_) {
        CheckKorrelDB(host_, profile);
        Check(library_->Logon(libAddin_.Get(), korrelSession_.Put()),
              "The logon to the sharing library failed; its database is " +
                  KorrelDatabasePath(host_, profile),
              70);
    }
    // The context gets the session only after a logon has produced one.
    merge_->korrelSession = korrelSession_.Get();
}

// Registers the user folders first and then the group folders. An empty user table gives true
// without reading the groups. A missing group recordset, or an empty group table, gives false even
// after user folders were registered. Any exception is logged with the folder being handled and
// also gives false.
bool CAppl::AddFoldersToKorrel() {
    std::string folderName;
    long line = 10;
    try {
        if (!database_ || !korrelSession_)
            throw HostError(ErrorInfo{91, "Object variable or With block variable not set",
                                      "Plenara", line});
        auto users = database_->OpenRecordset(sql::kSelectUserIdentities);
        if (!users) return false;
        if (users->eof()) return true;
        line = 20;
        for (; !users->eof(); users->MoveNext())
            RegisterFolder(FieldText(*users, 0), FieldText(*users, 1), FieldText(*users, 2),
                           false, &folderName, &line);
        line = 30;
        auto groups = database_->OpenRecordset(sql::kSelectGroupIdentities);
        if (!groups || groups->eof()) return false;
        line = 40;
        for (; !groups->eof(); groups->MoveNext())
            RegisterFolder(FieldText(*groups, 0), FieldText(*groups, 1), FieldText(*groups, 2),
                           true, &folderName, &line);
        return true;
    } catch (const std::exception& error) {
        host_.LogException(error, "CAppl_AddFoldersToKorrel()", line,
                           " FolderName = " + folderName + LineComment(line));
        return false;
    }
}

// Line labels count up from 20 for user folders and from 40 for group folders: 21 reading the
// library's folders, 22 adding one, 23 reading the store, 24 setting IgnoreEvents.
void CAppl::RegisterFolder(const std::string& entryId, const std::string& storeId, std::string id,
                           bool plenaraFolder, std::string* folderName, long* line) {
    *line = plenaraFolder ? 40 : 20;
    // Cleared first, so a folder that cannot be opened is reported with an empty name.
    folderName->clear();
    com::ComPtr<rdo::IRDOFolder> folder = OpenRegisteredFolder(entryId, storeId, plenaraFolder);
    if (!folder) return;
    *folderName = FolderText(folder.Get(), &rdo::IRDOFolder::get_Name);
    const std::string folderId = FolderText(folder.Get(), &rdo::IRDOFolder::get_EntryID);
    const std::string folderStore = FolderText(folder.Get(), &rdo::IRDOFolder::get_StoreID);
    // A row without an id gets a new GUID, stored in the database row that matches the folder's
    // entry id, before the folder is registered under that id.
    if (id.empty()) {
        id = NewGUID();
        database_->Execute(plenaraFolder ? sql::UpdateGroupIdentity(id, folderId)
                                         : sql::UpdateUserIdentity(id, folderId));
    }
    com::ComPtr<korrel3::IFolders> folders;
    ++*line;
    Check(korrelSession_->get_Folders(folders.Put()), "The library's folders cannot be read", *line);
    com::ComPtr<korrel3::IFolder> known;
    // A folder is found by its id, entry id and store id; when none matches, `known` stays empty.
    folders->Find(com::Variant(id.c_str()).get(), com::Variant(folderId.c_str()).get(),
                  com::Variant(folderStore.c_str()).get(), known.Put());  // not found: added below
    ++*line;
    if (!known)
        Check(folders->Add(com::Bstr(folderId).get(), com::Bstr(folderStore).get(),
                           com::Variant(id.c_str()).get(), com::Variant::Missing().get(), known.Put()),
              "The folder cannot be registered with the sharing library", *line);
    ++*line;
    com::ComPtr<rdo::IRDOStore> store;
    com::LONG kind = 0;
    if (com::FAILED(folder->get_Store(store.Put())) || !store ||
        com::FAILED(store->get_StoreKind(&kind)))
        throw HostError(ErrorInfo{5, "The folder's store cannot be read", "Plenara", *line});
    // The store's kind decides two things: whether the library's own events for the folder are
    // ignored, and which engine serves the folder.
    const bool libraryDriven = ServedByLibraryEngine(kind);
    ++*line;
    Check(known->put_IgnoreEvents(libraryDriven ? com::VARIANT_TRUE : com::VARIANT_FALSE),
          "IgnoreEvents cannot be set", *line);
    EngineFor(kind).AddFolder(folderId, folderStore);
}

com::ComPtr<rdo::IRDOFolder> CAppl::OpenRegisteredFolder(const std::string& entryId,
                                                        const std::string& storeId,
                                                        bool plenaraFolder) {
    com::ComPtr<rdo::IRDOFolder> folder;
    // Three outcomes: the folder opens; it is gone from a store that is in the profile, and its
    // database rows are deleted; or the store is absent or does not answer, and the rows are kept
    // and the failure is logged.
    com::HRESULT hr = session_->GetFolderFromID(com::Bstr(entryId).get(),
                                                com::Variant(storeId.c_str()).get(), folder.Put());
    if (com::SUCCEEDED(hr) && folder) return folder;
    if (hr == com::MAPI_E_NOT_FOUND && StoreInProfile(session_.Get(), storeId)) {
        if (plenaraFolder)
            RemovePlenaraFolder(*database_, entryId, storeId);
        else
            RemoveUserFolder(*database_, entryId, storeId);
        return {};
    }
    // The store is not in the profile right now, or did not answer: nothing is forgotten.
    const long line = plenaraFolder ? 40 : 20;
    host_.Log(ErrorInfo{static_cast<long>(hr),
                        "The folder cannot be reached now; its rows are kept: " + entryId,
                        "Redemption.RDOSession", line},
              "CAppl_AddFoldersToKorrel()", line, LineComment(line));
    return {};
}

// Each engine is created the first time a folder of its kind is added and reused after that, on
// the merge context current at that moment.
MergeEngine& CAppl::EngineFor(long storeKind) {
    if (ServedByLibraryEngine(storeKind)) {
        if (!plenaraEx_) plenaraEx_ = std::make_unique<CPlenaraEx>(*merge_);
        return *plenaraEx_;
    }
    if (!plenara_) plenara_ = std::make_unique<CPlenara>(*merge_);
    return *plenara_;
}

}  // namespace plenara
