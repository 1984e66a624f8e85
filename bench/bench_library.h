// A library logged on to a mailbox profile of its own (the store and the library database in
// the run's root) with the mailbox's calendar open, for a benchmark's whole run; the client
// lives in this thread's apartment.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench_calendar.h"
#include "com/apartment.h"
#include "library.h"
#include "library_schema.h"
#include "module.h"
#include "session.h"
#include "test_client.h"

namespace bench {

struct LoggedOnLibrary {
    // `name` names the profile and the store's file; with `listeners` false the session's
    // "NoListeners" option is set, so registered folders are not watched. `moreStores` are
    // made and put into the profile after the mailbox (whose calendar stays the first).
    LoggedOnLibrary(const std::filesystem::path& root, const std::string& name, bool listeners,
                    const std::vector<mapi::StoreRef>& moreStores = {}) {
        using namespace mapi;
        const std::string storePath = (root / (name + ".store")).string();
        const std::u16string display = u"Mailbox - " + com::Utf8ToUtf16(name);
        CreateStore(storePath, display, kStoreKindMailbox);
        CreateProfile(name);
        AddProfileStore(name, {storePath, com::Utf16ToUtf8(display), kStoreKindMailbox});
        for (const StoreRef& more : moreStores) {
            CreateStore(more.path, com::Utf8ToUtf16(more.displayName), more.kind);
            AddProfileStore(name, more);
        }
        SetDefaultProfile(name);
        const std::string database = (root / "korrel.mdb").string();
        jetdb::CreateLibraryDatabase(database);
        com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
        library = com::MakeObject<korrel::Library>(korrel::Module());
        client = com::MakeObject<korrel_test::TestClient>(database);
        com::ComPtr<korrel3::ISession2> logged;
        if (library->Logon(client.Get(), logged.Put()) != com::S_OK) return;
        session = static_cast<korrel::Session2*>(logged.Get());
        if (!listeners) {
            com::ComPtr<korrel3::IOptions> options;
            session->get_Options(options.Put());
            com::Variant option;
            options->get_Item(com::Variant("NoListeners").get(), option.Put());
            com::QueryTo<korrel3::IOption>(option.get().punkVal)
                ->put_Value(com::Variant(true).get());
        }
        ok = OpenFirstCalendar(session->mapiSession(), &store, &calendar) == com::S_OK;
    }
    // Registers the calendar under `folderId` (into `folder`).
    bool RegisterCalendar(const char* folderId) {
        using namespace mapi;
        com::ComPtr<korrel3::IFolders> folders;
        ok = ok && session->get_Folders(folders.Put()) == com::S_OK &&
             folders->Add(com::Bstr(HexProp(calendar.Get(), PR_ENTRYID)).get(),
                          com::Bstr(HexProp(store.Get(), PR_STORE_ENTRYID)).get(),
                          com::Variant(folderId).get(), com::Variant::Missing().get(),
                          folder.Put()) == com::S_OK;
        return ok;
    }

    com::ComPtr<korrel::Library> library;
    com::ComPtr<korrel_test::TestClient> client;
    com::ComPtr<korrel::Session2> session;
    com::ComPtr<mapi::IMsgStore> store;
    com::ComPtr<mapi::IMAPIFolder> calendar;
    com::ComPtr<korrel3::IFolder> folder;
    bool ok = false;
};

}  // namespace bench
