// Resend all of a folder of 10 000 messages into one package file: the whole job (change
// finder, a record and a callback per item, the item packed, the fingerprint, one save),
// with the 100 microsecond pauses between items taken out, and for comparison with them
// in. Reported as time per item. Run with scripts/bench resend.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_calendar.h"
#include "bench_root.h"
#include "com/apartment.h"
#include "folder.h"
#include "library.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "module.h"
#include "resend_job.h"
#include "session.h"
#include "storage_file.h"
#include "test_client.h"

namespace {

namespace fs = std::filesystem;
using namespace mapi;

constexpr int kMessages = 10000;
constexpr const char* kRecipients = "bench@example.com";

// A profile whose calendar holds 10 000 appointments (subject and a short body), a library
// logged on to it with the calendar registered (without listening), for the whole run.
struct Folder10k {
    Folder10k() {
        const fs::path& root = bench::BenchRoot("resend-bench");
        const std::string storePath = (root / "resend.store").string();
        CreateStore(storePath, u"Mailbox - Resend", kStoreKindMailbox);
        CreateProfile("Resend");
        AddProfileStore("Resend", {storePath, "Mailbox - Resend", kStoreKindMailbox});
        SetDefaultProfile("Resend");
        const std::string database = (root / "korrel.mdb").string();
        jetdb::CreateLibraryDatabase(database);
        com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
        library = com::MakeObject<korrel::Library>(korrel::Module());
        client = com::MakeObject<korrel_test::TestClient>(database);
        com::ComPtr<korrel3::ISession2> logged;
        if (library->Logon(client.Get(), logged.Put()) != com::S_OK) return;
        session = static_cast<korrel::Session2*>(logged.Get());
        com::ComPtr<korrel3::IOptions> options;
        session->get_Options(options.Put());
        com::Variant option;
        options->get_Item(com::Variant("NoListeners").get(), option.Put());
        com::QueryTo<korrel3::IOption>(option.get().punkVal)->put_Value(com::Variant(true).get());
        com::ComPtr<IMsgStore> msgStore;
        com::ComPtr<IMAPIFolder> calendar;
        bench::OpenFirstCalendar(session->mapiSession(), &msgStore, &calendar);
        const std::u16string body(200, u'x');
        for (int i = 0; i < kMessages; ++i) {
            com::ComPtr<IMessage> message;
            calendar->CreateMessage(nullptr, 0, message.Put());
            bench::SetAppointmentText(message.Get(), i, body);
            message->SaveChanges(KEEP_OPEN_READWRITE);
        }
        com::ComPtr<korrel3::IFolders> folders;
        session->get_Folders(folders.Put());
        folders->Add(com::Bstr(bench::HexProp(calendar.Get(), PR_ENTRYID)).get(),
                     com::Bstr(bench::HexProp(msgStore.Get(), PR_STORE_ENTRYID)).get(),
                     com::Variant("{RESEND}").get(), com::Variant::Missing().get(), folder.Put());
        store = msgStore;
    }
    com::ComPtr<korrel::Library> library;
    com::ComPtr<korrel_test::TestClient> client;
    com::ComPtr<korrel::Session2> session;
    com::ComPtr<korrel3::IFolder> folder;
    com::ComPtr<IMsgStore> store;
};

// state.range(0): 1 keeps the pauses between items, 0 takes them out. The job runs on this
// thread (its pool would run it on one of its own); the package file goes after each run.
void ResendAll10k(benchmark::State& state) {
    static Folder10k folder;
    if (!folder.folder) {
        state.SkipWithError("setting up the folder failed");
        return;
    }
    const bool pauses = state.range(0) != 0;
    win::UniqueHandle stop(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    double seconds = 0;
    for (auto _ : state) {
        korrel::ResendRequest request;
        request.recipients = u"bench@example.com";
        request.jobId = u"BENCH";
        request.resendAll = true;
        std::unique_ptr<korrel::ResendJob> job;
        korrel::ResendJob::Create(folder.session.Get(),
                                  *static_cast<korrel::Folder*>(folder.folder.Get()), folder.store,
                                  std::move(request), &job);
        if (!pauses) job->setPause([](std::int64_t) {});
        const auto start = std::chrono::steady_clock::now();
        job->Run(stop.get());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        com::ComPtr<korrel3::IStorageFiles> files;
        folder.session->get_StorageFiles(files.Put());
        com::Variant file;
        if (files->get_Item(com::Variant(kRecipients).get(), file.Put()) == com::S_OK) {
            com::Bstr path;
            com::QueryTo<korrel3::IStorageFile>(file.get().punkVal)->get_Path(path.Put());
            state.counters["file_MB"] = static_cast<double>(fs::file_size(path.utf8())) / 1e6;
            files->Remove(com::Variant(kRecipients).get());
            fs::remove(path.utf8());
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["us_per_item"] =
        seconds * 1e6 / static_cast<double>(state.iterations() * kMessages);
}

}  // namespace

BENCHMARK(ResendAll10k)->ArgName("pauses")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
