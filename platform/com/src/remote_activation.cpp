// Local servers and running objects: the classes and active objects this process offers,
// the notes in com/classes and com/active that tell other processes where, and starting a
// class's LocalServer32 program when it does not run.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "apartment_internal.h"
#include "com/apartment.h"
#include "com/remote.h"
#include "remote_internal.h"
#include "win/guid.h"
#include "win/root.h"

namespace com {
namespace detail {
bool ReadClassesString(const std::string& key, const char* value, std::string* out);
}

namespace wire {

using detail::Apartment;

namespace {

// How long LaunchAndCreate keeps polling for a newly started server to answer.
constexpr auto kLaunchTimeout = std::chrono::seconds(20);

// An offer of a class factory or running object from this process; `remote` comes from
// CLSCTX_LOCAL_SERVER.
struct Offered {
    CLSID clsid{};
    ComPtr<IUnknown> object;  // class factory or active object
    std::shared_ptr<Apartment> owner;
    bool remote = false;  // offered to other processes
    bool singleUse = false;
    // Set once a single-use class has served a remote request, after which Find skips it for
    // remote requests.
    bool used = false;
};

// The classes and active objects of this process, by cookie; guarded by `mutex`.
struct Offers {
    std::mutex mutex;
    std::map<DWORD, Offered> classes;
    std::map<DWORD, Offered> active;
    DWORD lastCookie = 0;
};

Offers& Offered_() {
    static Offers* offers = new Offers();  // process-wide, as the tables of the system are
    return *offers;
}

// The note path is the platform root, then com, the kind, and the CLSID's string form.
std::filesystem::path NoteFile(const char* kind, REFCLSID clsid) {
    return win::PlatformRoot() / "com" / kind / win::GuidToString(clsid);
}

// The note is written to a file named with this process's id and renamed into place, so readers
// see either the old note or the whole new one. Errors are ignored.
void WriteNote(const char* kind, REFCLSID clsid, const std::string& socket) {
    std::error_code error;
    auto path = NoteFile(kind, clsid);
    std::filesystem::create_directories(path.parent_path(), error);
    auto temporary = path;
    temporary += "." + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << socket;
    }
    std::filesystem::rename(temporary, path, error);
}

// Gives an empty string when there is no note.
std::string ReadNote(const char* kind, REFCLSID clsid) {
    std::ifstream in(NoteFile(kind, clsid));
    std::string socket;
    std::getline(in, socket);
    return socket;
}

void RemoveNote(const char* kind, REFCLSID clsid, const std::string& socket) {
    std::error_code error;
    // The note is removed only while it still names `socket`, so a note that another server has
    // written since is left alone.
    if (ReadNote(kind, clsid) == socket) std::filesystem::remove(NoteFile(kind, clsid), error);
}

// Finds an offer of `clsid` in `table` (under the lock).
Offered* Find(std::map<DWORD, Offered>& table, REFCLSID clsid, bool remote) {
    // Local lookups take any matching offer. Remote lookups need an offer marked remote and skip
    // used single-use offers. The first match in cookie order wins.
    for (auto& [cookie, offer] : table)
        if (offer.clsid == clsid && (!remote || offer.remote) && !(remote && offer.used))
            return &offer;
    return nullptr;
}

// Asks the process that the note `kind` names for `clsid`: `member` with the CLSID (and
// `iid`), answered with an object.
HRESULT AskServer(const char* kind, const char* member, REFCLSID clsid, REFIID iid,
                  IUnknown** object) {
    std::string socket = ReadNote(kind, clsid);
    // No note means no server is running, which callers take as the cue to start one.
    if (socket.empty()) return REGDB_E_CLASSNOTREG;
    ConnectionPtr connection;
    if (FAILED(Endpoint::Get().Connect(socket, &connection))) return REGDB_E_CLASSNOTREG;
    // The request carries the CLSID and IID. A failed call's HRESULT is returned as it is, and
    // only a successful reply is read as an object.
    HRESULT hr = connection->Call(
        member,
        [&](sd_bus_message* m) {
            bool ok = AppendGuid(m, clsid) >= 0 && AppendGuid(m, iid) >= 0;
            return ok ? S_OK : E_OUTOFMEMORY;
        },
        [&](sd_bus_message* m, HRESULT called) -> HRESULT {
            if (FAILED(called)) return called;
            HRESULT read = connection->ReadObject(m, VT_UNKNOWN, object);
            return FAILED(read) ? read : called;
        });
    // A server that ended (its connection not yet seen to drop) runs no more.
    return hr == RPC_E_DISCONNECTED ? REGDB_E_CLASSNOTREG : hr;
}

// The program line under LocalServer32 split into words ("quoted words" allowed).
std::vector<std::string> CommandWords(const std::string& line) {
    // Spaces outside quotes split words, and quotes are dropped without being kept. For example,
    // "/opt/my app/srv" -x gives ["/opt/my app/srv", "-x"]. An empty "" still yields an empty word
    // because `any` is set.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// Starts `words` with "-Embedding", detached from this process (it outlives its client).
HRESULT StartServer(std::vector<std::string> words) {
    // -Embedding tells the started program it was launched for activation; IsEmbeddingLaunch
    // checks for it.
    words.push_back("-Embedding");
    // argv is built before fork, since the child may make only async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int report[2];
    // The write end closes on a successful exec, so the parent's read sees EOF. If exec fails, the
    // grandchild writes errno instead.
    if (pipe2(report, O_CLOEXEC) != 0) return E_OUTOFMEMORY;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return E_OUTOFMEMORY;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        setsid();
        // The first child exits at once and is reaped by the waitpid below. The grandchild runs
        // the server in its own session, so it is not left as a child of this process.
        if (fork() == 0) {
            execv(argv[0], argv.data());
            int failure = errno;
            [[maybe_unused]] auto w = write(report[1], &failure, sizeof failure);
            _exit(127);
        }
        _exit(0);
    }
    // The parent closes its write end so the read can reach EOF once the grandchild's copy is
    // gone.
    close(report[1]);
    waitpid(child, nullptr, 0);
    int failure = 0;
    ssize_t got = read(report[0], &failure, sizeof failure);  // EOF: exec went through
    close(report[0]);
    // A full int read means exec failed; EOF means the program started.
    return got == static_cast<ssize_t>(sizeof failure) ? CO_E_SERVER_EXEC_FAILURE : S_OK;
}

// Serializes starts of one class across processes, so that two clients start one server.
class LaunchLock {
  public:
    // Takes an exclusive flock on the class's note path plus ".lock"; closing the descriptor in
    // the destructor releases it. If the file cannot be opened, the launch proceeds unlocked.
    explicit LaunchLock(REFCLSID clsid) {
        auto path = NoteFile("classes", clsid);
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        path += ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~LaunchLock() {
        if (fd_ >= 0) close(fd_);
    }
    LaunchLock(const LaunchLock&) = delete;
    LaunchLock& operator=(const LaunchLock&) = delete;

  private:
    int fd_ = -1;
};

// Fails with REGDB_E_CLASSNOTREG when the class has no LocalServer32 line or that line has no
// words.
HRESULT LaunchAndCreate(REFCLSID clsid, REFIID iid, IUnknown** object) {
    std::string line;
    if (!detail::ReadClassesString("CLSID\\" + win::GuidToString(clsid) + "\\LocalServer32", "",
                                   &line))
        return REGDB_E_CLASSNOTREG;
    auto words = CommandWords(line);
    if (words.empty()) return REGDB_E_CLASSNOTREG;
    // The lock is held through start and polling, so a second client waits here and then finds the
    // running server through its first AskServer.
    LaunchLock lock(clsid);
    HRESULT hr = AskServer("classes", "CreateInstance", clsid, iid, object);
    if (hr != REGDB_E_CLASSNOTREG) return hr;  // another client started it meanwhile
    hr = StartServer(words);
    if (FAILED(hr)) return hr;
    const auto deadline = std::chrono::steady_clock::now() + kLaunchTimeout;
    // Polls every 10 ms until the server's note appears and it answers, or the 20-second limit
    // passes. CoRunPendingCalls lets this thread's apartment keep serving calls while it waits.
    while (std::chrono::steady_clock::now() < deadline) {
        hr = AskServer("classes", "CreateInstance", clsid, iid, object);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
        CoRunPendingCalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

// The class object other processes' clients get: CreateInstance reaches the server.
class LocalServerFactory final : public ComObject<LocalServerFactory, IClassFactory> {
  public:
    explicit LocalServerFactory(REFCLSID clsid) : clsid_(clsid) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // A server may end just as it answers (its last client had gone): try again, which
        // starts a new one.
        HRESULT hr = RPC_E_DISCONNECTED;
        // Up to three attempts, repeated only while the answer is RPC_E_DISCONNECTED. A missing
        // server is launched, and a success with no object becomes E_NOINTERFACE.
        for (int attempt = 0; attempt < 3 && hr == RPC_E_DISCONNECTED; ++attempt) {
            ComPtr<IUnknown> created;
            hr = AskServer("classes", "CreateInstance", clsid_, iid, created.Put());
            if (hr == REGDB_E_CLASSNOTREG) hr = LaunchAndCreate(clsid_, iid, created.Put());
            if (SUCCEEDED(hr)) hr = created ? created->QueryInterface(iid, object) : E_NOINTERFACE;
        }
        return hr;
    }
    // Does nothing and always succeeds.
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    const CLSID clsid_;
};

// True while `object` (a class factory or an active object, as `table` says) is still offered
// for `clsid` to other processes.
bool StillOffered(std::map<DWORD, Offered> Offers::*table, REFCLSID clsid, IUnknown* object) {
    auto& offers = Offered_();
    std::lock_guard lock(offers.mutex);
    for (const auto& [cookie, offer] : offers.*table)
        if (offer.clsid == clsid && offer.remote && offer.object.Get() == object) return true;
    return false;
}

// Answers `call` in `owner` with what `make` gives.
void AnswerIn(const ConnectionPtr& connection, sd_bus_message* m,
              const std::shared_ptr<Apartment>& owner,
              std::function<HRESULT(ComPtr<IUnknown>*)> make) {
    // Ref keeps the request message alive until the task in the owner apartment replies to it.
    sd_bus_message* call = connection->Ref(m);
    auto task = [connection, call, make = std::move(make)] {
        ComPtr<IUnknown> made;
        HRESULT hr = make(&made);
        connection->Reply(call, hr, [&](sd_bus_message* out) {
            return connection->WriteObject(out, made.Get());
        });
    };
    // If the owner apartment cannot take the task, the client gets CO_E_OBJNOTCONNECTED at once.
    if (!Endpoint::Get().RunIn(owner, task)) connection->Reply(call, CO_E_OBJNOTCONNECTED, nullptr);
}

}  // namespace

// Returns false for members other than CreateInstance and GetActiveObject, so the caller can hand
// them elsewhere. Returning true means a reply has been or will be sent.
bool DispatchActivation(const ConnectionPtr& connection, const char* member, sd_bus_message* m) {
    bool create = std::strcmp(member, "CreateInstance") == 0;
    if (!create && std::strcmp(member, "GetActiveObject") != 0) return false;
    CLSID clsid{};
    IID iid{};
    if (ReadGuid(m, &clsid) < 0 || ReadGuid(m, &iid) < 0) {
        connection->Reply(connection->Ref(m), RPC_E_INVALID_DATA, nullptr);
        return true;
    }
    ComPtr<IUnknown> object;
    std::shared_ptr<Apartment> owner;
    {
        auto& offers = Offered_();
        std::lock_guard lock(offers.mutex);
        // CreateInstance searches class offers with remote rules, skipping used single-use ones.
        // GetActiveObject searches active objects with local rules.
        Offered* offer = Find(create ? offers.classes : offers.active, clsid, create);
        if (offer != nullptr) {
            object = offer->object;
            owner = offer->owner;
            // A single-use class is marked used under the same lock that picked it, so a
            // concurrent request cannot pick it too.
            if (offer->singleUse) offer->used = true;
        }
    }
    if (!object) {
        connection->Reply(connection->Ref(m), create ? REGDB_E_CLASSNOTREG : MK_E_UNAVAILABLE,
                          nullptr);
        return true;
    }
    // The object is created or queried inside the owner apartment.
    AnswerIn(connection, m, owner, [create, clsid, object, iid](ComPtr<IUnknown>* made) -> HRESULT {
        // Revoked while the request waited in the owner's queue (a server that is ending):
        // the client finds no running object, or starts another server.
        if (!create) {
            if (!StillOffered(&Offers::active, clsid, object.Get())) return MK_E_UNAVAILABLE;
            return object->QueryInterface(iid, made->PutVoid());
        }
        if (!StillOffered(&Offers::classes, clsid, object.Get())) return REGDB_E_CLASSNOTREG;
        auto factory = QueryTo<IClassFactory>(object.Get());
        if (!factory) return E_NOINTERFACE;
        return factory->CreateInstance(nullptr, iid, made->PutVoid());
    });
    return true;
}

HRESULT GetLocalServerClassObject(REFCLSID clsid, REFIID iid, void** object) {
    {
        auto& offers = Offered_();
        std::lock_guard lock(offers.mutex);
        // A class registered in this process is returned directly, whether or not it was offered
        // remotely.
        if (Offered* offer = Find(offers.classes, clsid, false))
            return offer->object->QueryInterface(iid, object);
    }
    std::string line;
    bool registered = detail::ReadClassesString(
        "CLSID\\" + win::GuidToString(clsid) + "\\LocalServer32", "", &line);
    // A class counts as available if it is registered with a LocalServer32 program or a running
    // server has left a note. The factory returned then reaches the server on each CreateInstance.
    if (!registered && ReadNote("classes", clsid).empty()) return REGDB_E_CLASSNOTREG;
    try {
        return MakeObject<LocalServerFactory>(clsid)->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace wire

using wire::Endpoint;
using wire::Offered;

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie) {
    if (factory == nullptr || cookie == nullptr) return E_INVALIDARG;
    auto owner = detail::Apartment::Current();
    if (!owner) return CO_E_NOTINITIALIZED;
    // REGCLS_SINGLEUSE must be the whole `flags` value; any other flag combination registers for
    // multiple use.
    Offered offer{clsid,
                  ComPtr<IUnknown>(factory),
                  owner,
                  (context & CLSCTX_LOCAL_SERVER) != 0,
                  flags == REGCLS_SINGLEUSE,
                  false};
    std::string socket;
    // Listening first means a failure leaves neither a table entry nor a note.
    if (offer.remote) {
        HRESULT hr = Endpoint::Get().Listen(&socket);
        if (FAILED(hr)) return hr;
    }
    {
        auto& offers = wire::Offered_();
        std::lock_guard lock(offers.mutex);
        *cookie = ++offers.lastCookie;
        offers.classes[*cookie] = std::move(offer);
    }
    // The note is written after the offer is in the table, so a request that arrives through the
    // note finds it.
    if (!socket.empty()) wire::WriteNote("classes", clsid, socket);
    return S_OK;
}

namespace {

// Removes the offer under the lock and checks whether another remote offer of the same CLSID
// remains. Used single-use offers do not count, because Find skips them. The note is removed only
// when none remains. `gone`, with its object, is destroyed at return, after the lock is released.
HRESULT Revoke(std::map<DWORD, Offered> wire::Offers::*table, const char* kind, DWORD cookie) {
    Offered gone;
    bool othersLeft = false;
    {
        auto& offers = wire::Offered_();
        std::lock_guard lock(offers.mutex);
        auto& entries = offers.*table;
        auto it = entries.find(cookie);
        if (it == entries.end()) return E_INVALIDARG;
        gone = std::move(it->second);
        entries.erase(it);
        othersLeft = wire::Find(entries, gone.clsid, true) != nullptr;
    }
    std::string socket;
    if (gone.remote && !othersLeft && SUCCEEDED(Endpoint::Get().Listen(&socket)))
        wire::RemoveNote(kind, gone.clsid, socket);
    return S_OK;
}

}  // namespace

HRESULT CoRevokeClassObject(DWORD cookie) {
    return Revoke(&wire::Offers::classes, "classes", cookie);
}

// Active objects are always offered to other processes and are never single-use. The stored
// pointer is the object's IUnknown. The note is rewritten per registration, so the latest process
// to register a CLSID is the one its note names.
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD, DWORD* registration) {
    if (object == nullptr || registration == nullptr) return E_INVALIDARG;
    auto owner = detail::Apartment::Current();
    if (!owner) return CO_E_NOTINITIALIZED;
    std::string socket;
    HRESULT hr = Endpoint::Get().Listen(&socket);
    if (FAILED(hr)) return hr;
    {
        auto& offers = wire::Offered_();
        std::lock_guard lock(offers.mutex);
        *registration = ++offers.lastCookie;
        offers.active[*registration] = Offered{clsid, QueryTo<IUnknown>(object), owner, true};
    }
    wire::WriteNote("active", clsid, socket);
    return S_OK;
}

HRESULT RevokeActiveObject(DWORD registration, void*) {
    return Revoke(&wire::Offers::active, "active", registration);
}

HRESULT GetActiveObject(REFCLSID clsid, void*, IUnknown** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
    {
        auto& offers = wire::Offered_();
        std::lock_guard lock(offers.mutex);
        // A running object of this process is returned directly without asking any server.
        if (Offered* offer = wire::Find(offers.active, clsid, false))
            return offer->object.CopyTo(object);
    }
    HRESULT hr = wire::AskServer("active", "GetActiveObject", clsid, IUnknown::kIid, object);
    // No note or no running server is reported as MK_E_UNAVAILABLE, as a missing local object
    // would be.
    return hr == REGDB_E_CLASSNOTREG ? MK_E_UNAVAILABLE : hr;
}

// Skips argv[0] and matches -Embedding or /Embedding in any letter case.
bool IsEmbeddingLaunch(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        for (auto& c : word)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "-embedding" || word == "/embedding") return true;
    }
    return false;
}

}  // namespace com
