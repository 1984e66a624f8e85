// Applying a received package of 1 000 appointments (a subject and a 5 KB body each) into a
// registered calendar: the whole receive job (open, offer each item to the client, create
// the message, stamp, fingerprint, record, destroy the element, delete the file), beside
// the floor: saving the same 1 000 messages into the same calendar directly through
// platform/mapi (create, copy, save). Every run writes new items (new IDs), so both grow the
// calendar alike. Reported as items per second; the CPU column is the whole process's CPU time
// (the job's threads and the client's apartment included), which the disk's syncs do not
// blur as they blur the wall time. Run with scripts/bench receive.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_library.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "item.h"
#include "storage/storage.h"
#include "storage_file.h"
#include "win/guid.h"

namespace {

namespace fs = std::filesystem;
using namespace mapi;

const int kItems = bench::Sized(1000, 20);
constexpr com::DWORD kCreate = com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;

// A library logged on to a mailbox of its own, its calendar registered as "{RECEIVE}"
// (without listening), and the 1 000 messages in memory, for the whole run.
struct Receiver {
    Receiver() : library(bench::BenchRoot("receive-bench"), "Receive", false) {
        library.RegisterCalendar("{RECEIVE}");
        const std::u16string body(2500, u'x');
        for (int i = 0; i < kItems; ++i) {
            com::ComPtr<com::ILockBytes> bytes;
            com::ComPtr<com::IStorage> image;
            com::ComPtr<IMessage> message;
            storage::CreateILockBytesOnHGlobal(nullptr, com::TRUE, bytes.Put());
            storage::StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, image.Put());
            OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, image.Get(),
                           nullptr, 0, 0, message.Put());
            bench::SetAppointmentText(message.Get(), i, body);
            message->SaveChanges(KEEP_OPEN_READWRITE);
            messages.push_back(message);
        }
    }
    // A package of the 1 000 messages under new IDs, as a peer writes it.
    std::string WritePackage(int run) {
        const std::string path = (bench::BenchRoot("receive-bench") /
                                  ("in" + std::to_string(run) + ".krl")).string();
        com::ComPtr<com::IStorage> root, version, items;
        storage::StgCreateDocfile(path.c_str(), kCreate, 0, root.Put());
        root->CreateStorage(u"1.0", kCreate, 0, 0, version.Put());
        version->CreateStorage(u"Items", kCreate, 0, 0, items.Put());
        for (const auto& message : messages) {
            auto item = com::MakeObject<korrel::Item>(korrel::Module(), library.session.Get());
            const std::string id = win::GuidToString(win::NewGuid());
            item->put_ID(com::Bstr(id).get());
            item->setFolderId(com::Bstr("{RECEIVE}"));
            item->put_Raw(message.Get());
            com::ComPtr<com::IStorage> element;
            items->CreateStorage(korrel::PackageElementName(id).c_str(), kCreate, 0, 0,
                                 element.Put());
            item->SaveIntoStorage(element.Get());
        }
        return path;
    }

    bench::LoggedOnLibrary library;
    std::vector<com::ComPtr<IMessage>> messages;
};

Receiver& Shared() {
    static Receiver* receiver = new Receiver;  // lives as long as the run
    return *receiver;
}

void ApplyPackage1000(benchmark::State& state) {
    Receiver& receiver = Shared();
    if (!receiver.library.ok) return state.SkipWithError("logon failed");
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = receiver.WritePackage(++run);
        state.ResumeTiming();
        receiver.library.session->ProcessStorageFile(com::Bstr(path).get(), com::Bstr("bench").get());
        receiver.library.session->receivePool().WaitIdle();
        if (fs::exists(path)) state.SkipWithError("the package did not apply wholly");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void DirectSave1000(benchmark::State& state) {
    Receiver& receiver = Shared();
    if (!receiver.library.ok) return state.SkipWithError("logon failed");
    for (auto _ : state) {
        for (const auto& message : receiver.messages) {
            com::ComPtr<IMessage> saved;
            receiver.library.calendar->CreateMessage(nullptr, 0, saved.Put());
            message->CopyTo(0, nullptr, nullptr, 0, nullptr, &IMessage::kIid, saved.Get(), 0,
                            nullptr);
            saved->SaveChanges(KEEP_OPEN_READWRITE);
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

BENCHMARK(DirectSave1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(3, 1))
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(ApplyPackage1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(3, 1))
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK_MAIN();
