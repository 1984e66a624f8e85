// The store-event merge's costs. CopyItems of a member's calendar of 2 000 appointments into
// a new Plenara folder (copy, mark, save, the library's records, the pairing) beside the
// floor: the same items copied through platform/mapi directly (CreateMessage, CopyTo,
// SaveChanges), in the same run. The creation wizard's first copy of three members (calendars
// in a mailbox, a public-folder store and a personal store, 2 000 appointments each) into one
// new Plenara folder. And one changed source item with ten memberships: the work after the
// quiet period (queue, classify, ten copies replaced, folders registered again).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/prompt.h"
#include "app/system.h"
#include "app/vb_timer.h"
#include "bench_library.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "com/activation.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/store_event_engine.h"
#include "outlook/rdo.h"
#include "ui/wizard_copy.h"

namespace {

using com::ComPtr;
const int kItems = bench::Sized(2000, 20);

class SilentPrompt : public plenara::Prompt {
  public:
    plenara::PromptAnswer Ask(const plenara::PromptRequest&) override {
        return plenara::PromptAnswer::kOk;
    }
};

// The profile's stores besides the mailbox, as the demo makes them: public folders and a
// personal store.
std::vector<mapi::StoreRef> MoreStores() {
    const auto& root = bench::BenchRoot("plenara-bench");
    return {{(root / "public.store").string(), "Public Folders", mapi::kStoreKindPublicFolders},
            {(root / "personal.store").string(), "Personal Folders", 0}};
}

// One run's world: the library logged on to a mailbox whose calendar holds 2 000
// appointments (and to the stores above), the Redemption-style session on the same profile,
// the merge database.
struct World {
    World()
        : library(bench::BenchRoot("plenara-bench"), "plenara", false, MoreStores()),
          host(prompt, std::make_unique<plenara::CLibVelmora>("/nonexistent/", "libNone.so")) {
        library.ok = library.ok && Fill(library.calendar.Get());
        void* server = dlopen(REDEMPTION_LIBRARY, RTLD_NOW);
        auto registerServer =
            server ? reinterpret_cast<com::HRESULT (*)()>(dlsym(server, "DllRegisterServer")) : nullptr;
        if (registerServer) registerServer();
        com::CLSID clsid{};
        com::CLSIDFromProgID(u"Redemption.RDOSession", &clsid);
        com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, rdo::IRDOSession::kIid,
                              session.PutVoid());
        com::Variant profile("plenara");
        com::Variant missing = com::Variant::Missing();
        const com::VARIANT& m = missing.get();
        if (session) session->Logon(profile.get(), m, m, m, m, m);
        database = std::make_unique<plenara::CDatabase>(host, "plenara");
        database->UpgradeDB();
        context = std::make_unique<plenara::MergeContext>(host, *database);
        context->session = session.Get();
        context->korrelSession = library.session.Get();
        context->timerManageItems = &timer;
        // The identifiers as the Redemption-style layer spells them (the merge database's).
        ComPtr<rdo::IRDOFolder> calendar;
        if (session) session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put());
        sourceId = plenara::FolderText(calendar.Get(), &rdo::IRDOFolder::get_EntryID);
        storeId = plenara::FolderText(calendar.Get(), &rdo::IRDOFolder::get_StoreID);
    }
    // Saves kItems appointments into `calendar`.
    static bool Fill(mapi::IMAPIFolder* calendar) {
        bool ok = true;
        for (int i = 0; i < kItems && ok; ++i) {
            ComPtr<mapi::IMessage> message;
            ok = calendar->CreateMessage(nullptr, 0, message.Put()) == com::S_OK &&
                 bench::SetAppointmentText(message.Get(), i, u"Agenda") == com::S_OK &&
                 SetClass(message.Get()) && message->SaveChanges(0) == com::S_OK;
        }
        return ok;
    }
    static bool SetClass(mapi::IMessage* message) {
        mapi::SPropValue value{};
        value.ulPropTag = mapi::PR_MESSAGE_CLASS_W;
        value.Value.lpszW = const_cast<char16_t*>(u"IPM.Appointment");
        return message->SetProps(1, &value, nullptr) == com::S_OK;
    }
    // A new folder under the calendar, registered with the library, as a Plenara folder.
    std::string NewPlenaraFolder(const std::string& name, ComPtr<mapi::IMAPIFolder>* made = nullptr) {
        ComPtr<mapi::IMAPIFolder> folder;
        if (library.calendar->CreateFolder(mapi::FOLDER_GENERIC, com::Utf8ToUtf16(name).data(),
                                           nullptr, nullptr, mapi::MAPI_UNICODE,
                                           folder.Put()) != com::S_OK)
            return "";
        const std::string entryId = bench::HexProp(folder.Get(), mapi::PR_ENTRYID);
        ComPtr<korrel3::IFolders> folders;
        ComPtr<korrel3::IFolder> registered;
        library.session->get_Folders(folders.Put());
        folders->Add(com::Bstr(entryId).get(), com::Bstr(storeId).get(),
                     com::Variant(plenara::NewGUID().c_str()).get(), com::Variant::Missing().get(),
                     registered.Put());
        database->AddGroup(entryId, storeId, plenara::kSchemaMyColors);
        if (made) *made = folder;
        return entryId;
    }
    plenara::CUser Member(const std::string& groupId) const {
        plenara::CUser user;
        user.UserName = "Carol";
        user.UserType = plenara::kMemberUser;
        user.Color = 3;
        user.FolderID = sourceId;
        user.fStoreID = storeId;
        user.GroupID = groupId;
        user.gStoreID = storeId;
        return user;
    }

    // A member whose source folder is the calendar of the profile's store of kind `kind` (its
    // identifiers as the Redemption-style layer spells them), filled with kItems appointments
    // unless it is the mailbox's; an empty member when it is missing. No Plenara folder yet.
    plenara::CUser MemberFrom(com::LONG kind, const char* name, short type) {
        plenara::CUser user = Member("");
        user.UserName = name;
        user.UserType = type;
        ComPtr<rdo::IRDOStores> stores;
        com::LONG count = 0;
        if (com::FAILED(session->get_Stores(stores.Put())) ||
            com::FAILED(stores->get_Count(&count)))
            return {};
        for (com::LONG i = 1; i <= count; ++i) {
            ComPtr<rdo::IRDOStore> store;
            ComPtr<rdo::IRDOFolder> calendar;
            com::LONG storeKind = 0;
            if (com::FAILED(stores->Item(com::Variant(i).get(), store.Put())) ||
                com::FAILED(store->get_StoreKind(&storeKind)) || storeKind != kind ||
                com::FAILED(store->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put())))
                continue;
            user.FolderID = plenara::FolderText(calendar.Get(), &rdo::IRDOFolder::get_EntryID);
            user.fStoreID = plenara::FolderText(calendar.Get(), &rdo::IRDOFolder::get_StoreID);
            if (kind == mapi::kStoreKindMailbox || FillMapiCalendar(user.fStoreID)) return user;
        }
        return {};
    }
    // Fills the calendar of the store `memberStore` through the library's MAPI session.
    bool FillMapiCalendar(const std::string& memberStore) {
        const auto id = mapi::BinFromHex(memberStore);
        ComPtr<mapi::IMsgStore> store;
        if (!id || library.session->mapiSession()->OpenMsgStore(
                       0, static_cast<mapi::ULONG>(id->size()),
                       reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(id->data())),
                       nullptr, mapi::MDB_WRITE, store.Put()) != com::S_OK)
            return false;
        const auto calendarId =
            mapi::BinFromHex(bench::HexProp(store.Get(), mapi::PR_IPM_APPOINTMENT_ENTRYID));
        ComPtr<mapi::IUnknown> opened;
        mapi::ULONG type = 0;
        if (!calendarId ||
            store->OpenEntry(
                static_cast<mapi::ULONG>(calendarId->size()),
                reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(calendarId->data())),
                nullptr, mapi::MAPI_MODIFY, &type, opened.Put()) != com::S_OK)
            return false;
        auto calendar = com::QueryTo<mapi::IMAPIFolder>(opened.Get());
        return calendar && Fill(calendar.Get());
    }

    bench::LoggedOnLibrary library;
    SilentPrompt prompt;
    plenara::Host host;
    ComPtr<rdo::IRDOSession> session;
    std::unique_ptr<plenara::CDatabase> database;
    plenara::VbTimer timer;
    std::unique_ptr<plenara::MergeContext> context;
    std::string sourceId, storeId;
};

World& TheWorld() {
    static World world;
    return world;
}

void CopyItems2000(benchmark::State& state) {
    World& world = TheWorld();
    if (!world.library.ok || !world.session) return state.SkipWithError("set-up failed");
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string group = world.NewPlenaraFolder("Copy " + std::to_string(run++));
        state.ResumeTiming();
        plenara::CopyItems(*world.context, world.Member(group));
    }
    state.counters["appointments/s"] =
        benchmark::Counter(static_cast<double>(kItems) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void MapiCopy2000(benchmark::State& state) {
    World& world = TheWorld();
    if (!world.library.ok) return state.SkipWithError("set-up failed");
    std::vector<mapi::Binary> ids;
    bench::EntryIds(world.library.calendar.Get(), &ids);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ComPtr<mapi::IMAPIFolder> target;
        world.NewPlenaraFolder("Floor " + std::to_string(run++), &target);
        state.ResumeTiming();
        for (const mapi::Binary& id : ids) {
            ComPtr<mapi::IUnknown> opened;
            mapi::ULONG type = 0;
            world.library.store->OpenEntry(static_cast<mapi::ULONG>(id.size()),
                                           reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(id.data())),
                                           nullptr, 0, &type, opened.Put());
            auto source = com::QueryTo<mapi::IMessage>(opened.Get());
            ComPtr<mapi::IMessage> copy;
            if (!source || target->CreateMessage(nullptr, 0, copy.Put()) != com::S_OK ||
                source->CopyTo(0, nullptr, nullptr, 0, nullptr, &com::IidOf<mapi::IMessage>(), copy.Get(), 0,
                               nullptr) != com::S_OK ||
                copy->SaveChanges(0) != com::S_OK)
                return state.SkipWithError("copy failed");
        }
    }
    state.counters["appointments/s"] =
        benchmark::Counter(static_cast<double>(kItems) * static_cast<double>(state.iterations()),
                       benchmark::Counter::kIsRate);
}

// The creation wizard's first copy: three members (a mailbox's calendar, a public-folder
// store's, a personal store's) into one new Plenara folder through the wizard's own copy
// (WizardCopy: per member a BulkCopy, the pairings a hundred per commit, the library's records
// finished, the Users row; then the Groups row). Registering the folders is not timed.
void ThreeMembersFirstCopy(benchmark::State& state) {
    World& world = TheWorld();
    if (!world.library.ok || !world.session) return state.SkipWithError("set-up failed");
    static const struct {
        com::LONG kind;
        const char* name;
        short type;
    } kMembers[] = {{mapi::kStoreKindMailbox, "Carol", plenara::kMemberUser},
                    {mapi::kStoreKindPublicFolders, "Team", plenara::kMemberResource},
                    {0, "Private", plenara::kMemberUser}};
    static const std::vector<plenara::WizardRow> rows = [&] {
        std::vector<plenara::WizardRow> made;
        int picture = 2;
        for (const auto& m : kMembers) {
            const plenara::CUser member = world.MemberFrom(m.kind, m.name, m.type);
            made.push_back({member.FolderID, m.name, m.name, m.type == plenara::kMemberUser ? "User" : "Resource",
                            member.fStoreID, picture++});
        }
        return made;
    }();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string groupId = world.NewPlenaraFolder("Wizard " + std::to_string(run++));
        plenara::WizardTarget target{plenara::OpenFolder(*world.context, groupId, world.storeId), groupId,
                                     world.storeId, false};
        plenara::WizardCopy copy(*world.context, target, [] { return true; });
        state.ResumeTiming();
        if (copy.CopyAll(rows, plenara::kSchemaMyColors, "User", {}, {}) != plenara::WizardCopy::Outcome::kDone)
            return state.SkipWithError("the copy failed");
        if (copy.copies().size() != 3u * static_cast<unsigned>(kItems))
            return state.SkipWithError("copies missing");
    }
    state.counters["appointments/s"] = benchmark::Counter(
        3.0 * kItems * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One changed source item of a member in ten Plenara folders: from the quiet period's end to
// the ten marked copies (the folders registered again after the batch, as the program does).
void ChangeTenMemberships(benchmark::State& state) {
    World& world = TheWorld();
    if (!world.library.ok || !world.session) return state.SkipWithError("set-up failed");
    static std::vector<std::string> groups;
    if (groups.empty()) {
        ComPtr<mapi::IMAPIFolder> source;
        const std::string sourceGroup = world.NewPlenaraFolder("Ten source", &source);
        for (int i = 0; i < 10; ++i) {
            groups.push_back(world.NewPlenaraFolder("Ten " + std::to_string(i)));
            plenara::CUser user = world.Member(groups.back());
            user.FolderID = world.sourceId;
            world.database->AddUser(user);
        }
    }
    plenara::CPlenara engine(*world.context);
    world.context->registerFolders = [&] {
        engine.AddFolder(world.sourceId, world.storeId);
        for (const std::string& group : groups) engine.AddFolder(group, world.storeId);
    };
    world.context->stopEvents = [&] { engine.StopEvents(); };
    std::vector<mapi::Binary> ids;
    bench::EntryIds(world.library.calendar.Get(), &ids);
    const std::string item = mapi::HexFromBin(ids[0].data(), ids[0].size());
    world.context->registerFolders();
    int change = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ComPtr<mapi::IUnknown> opened;
        mapi::ULONG type = 0;
        world.library.store->OpenEntry(static_cast<mapi::ULONG>(ids[0].size()),
                                       reinterpret_cast<mapi::ENTRYID*>(ids[0].data()), nullptr,
                                       mapi::MAPI_MODIFY, &type, opened.Put());
        auto message = com::QueryTo<mapi::IMessage>(opened.Get());
        bench::SetAppointmentText(message.Get(), ++change, u"Changed");
        message->SaveChanges(0);
        state.ResumeTiming();
        engine.OnStoreEvent(item, world.storeId, "bench");
        engine.ManageItems();
    }
    world.context->registerFolders = nullptr;
    world.context->stopEvents = nullptr;
    // Each Plenara folder holds the one marked copy.
    auto rows = world.database->OpenRecordset("SELECT COUNT(gItemID) FROM Items WHERE fItemID = '" + item + "'");
    state.counters["pairings"] = rows && !rows->eof() ? std::stod(plenara::FieldText(*rows, 0)) : 0;
}

BENCHMARK(MapiCopy2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(2, 1))
    ->UseRealTime();
BENCHMARK(CopyItems2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(2, 1))
    ->UseRealTime();
BENCHMARK(ThreeMembersFirstCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ChangeTenMemberships)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(10, 1))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
