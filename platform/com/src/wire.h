// The wire between processes: D-Bus connections (sd-bus, peer to peer), the process's
// endpoint with its I/O thread, and the table of objects handed out to other processes.
//
// Threads: every connection's sd_bus object, and every sd-bus message reference count, is
// touched only under that connection's `busMutex`. The I/O thread reads and dispatches
// (sd_bus_process), and so do a caller waiting for its answer and an STA idle in
// Endpoint::ServeApartment; callers build their messages without the lock and take it to
// create and send them, so calls and replies leave from the thread that makes them.
// Incoming calls are parsed by the reading thread and queued for the apartment that owns
// their object (never run inside sd_bus_process). While another thread reads a connection
// the I/O thread only writes to it; when the last such reader leaves, the I/O thread takes
// the connection up again after kHandBackDelay (a call arriving meanwhile waits that long
// at most, unless a reader comes back first).
//
// A peer is read only while its backlog is small: once the replies queued for it or the
// calls it made that are not answered yet reach kHoldBackAt, this process stops reading
// it (the calls wait in the socket, and the peer's writes block) and only writes until
// the backlog falls to kReadAgainAt. Nothing is lost, a peer that does not read its
// replies is only slowed down; its answers to this process's own calls are always read.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "com/automation.h"
#include "win/kernel.h"

namespace com::detail {
class Apartment;
}

namespace com::wire {

inline constexpr const char* kPath = "/com";
inline constexpr const char* kInterface = "org.standin.Com1";

// Object references on the wire, signature "(yt)": who owns the object, and its number in
// the owner's table.
enum class RefKind : std::uint8_t { kNull = 0, kSenders = 1, kReceivers = 2 };

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The reply of one outgoing call is read by `parse` on the I/O thread while the caller waits.
using MessageWriter = std::function<HRESULT(sd_bus_message*)>;
using MessageReader = std::function<HRESULT(sd_bus_message*)>;

// A proxy's hook for the connection: the proxies of this connection by object number.
class ProxyBase;

// The backlog of a peer at which its input is no longer read, and the one at which it is
// read again: replies queued for it, or calls read from it and not answered yet.
inline constexpr std::uint64_t kHoldBackAt = 64;
inline constexpr std::uint64_t kReadAgainAt = 16;

// How long after a thread stopped reading a connection the I/O thread reads it again: the
// longest an incoming call waits when it arrives just after a call on its connection ended
// (or while an STA that read the connections runs a call).
inline constexpr std::chrono::microseconds kHandBackDelay{2000};

// CLOCK_MONOTONIC in microseconds, the clock of sd-bus's deadlines.
std::uint64_t NowUsec();
// The wait until `deadlineUsec` in microseconds (UINT64_MAX: none), at most a minute.
std::uint64_t PollWaitUsec(std::uint64_t deadlineUsec);
// poll()'s timeout until `deadlineUsec` (UINT64_MAX: none, -1), at most a minute.
int PollTimeout(std::uint64_t deadlineUsec);

// While one lives, each call to another process that the calling thread makes waits at most
// `limit` for its answer and then fails with RPC_E_TIMEOUT (an answer that comes later is
// dropped). Calls the thread serves while it waits, and the calls they make, have no limit.
class CallTimeLimit {
  public:
    explicit CallTimeLimit(std::chrono::milliseconds limit);
    ~CallTimeLimit();
    CallTimeLimit(const CallTimeLimit&) = delete;
    CallTimeLimit& operator=(const CallTimeLimit&) = delete;

  private:
    std::uint64_t previous_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // `fd` is the connection's socket. `inputFd`, when not -1, is a second descriptor of
    // it that sd-bus reads from (both owned by `bus`): the peer can then be held back.
    Connection(sd_bus* bus, std::string name, int fd, int inputFd = -1);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    bool alive() const { return !dead_.load(); }
    // True while another thread reads the connection: a caller waiting in Wait, or an STA
    // idle in Endpoint::ServeApartment (the I/O thread leaves its input alone).
    bool read_by_caller() const { return readers_.load() > 0; }
    // An idle STA starts or stops reading the connection (Endpoint::ServeApartment); after
    // the last one stops, the I/O thread takes it up again (Endpoint::HandBack). `nowUsec`
    // is NowUsec() when the reader stops.
    void BeginRead() { readers_.fetch_add(1); }
    // True when this was the last reader.
    bool EndRead(std::uint64_t nowUsec) {
        leftUsec_.store(nowUsec);  // before the count: a poller that sees none sees this
        return readers_.fetch_sub(1) == 1;
    }
    // When the I/O thread may read the connection again (0: at once): kHandBackDelay after
    // its last reader stopped. Meaningful while read_by_caller() is false.
    std::uint64_t hand_back_due() const {
        const std::uint64_t left = leftUsec_.load();
        return left == 0 ? 0 : left + static_cast<std::uint64_t>(kHandBackDelay.count());
    }
    // True while the I/O thread polls the connection's input (set by the I/O thread).
    bool read_by_io() const { return readByIo_.load(); }
    void SetReadByIo(bool reads) { readByIo_.store(reads); }
    // True while the peer's input is left unread (its backlog is too large).
    bool held_back() const { return heldBack_.load(); }

    // Sends a call of `member` whose arguments `fill` appends and waits for the reply,
    // serving the caller's STA meanwhile. The reply starts with the callee's HRESULT;
    // `parse` reads the rest when it is a success or carries more (it is given the
    // message positioned after the HRESULT, and the HRESULT through `*result`).
    HRESULT Call(const char* member, const MessageWriter& fill,
                 const std::function<HRESULT(sd_bus_message*, HRESULT)>& parse);
    // Replies to `call` (a message this connection received and referenced) with `result`
    // and what `fill` appends; drops the reference to `call`.
    void Reply(sd_bus_message* call, HRESULT result, const MessageWriter& fill);

    // Object references. Write: any thread, without the lock. Read: I/O thread, under the
    // lock; the result is AddRef-ed, an IDispatch* when `type` is VT_DISPATCH.
    HRESULT WriteObject(sd_bus_message* m, IUnknown* object);
    HRESULT ReadObject(sd_bus_message* m, VARTYPE type, IUnknown** object);

    // Proxies: one per object of the peer. A proxy that goes returns the references it
    // received, in a batch the I/O thread sends.
    void ForgetProxy(ProxyBase* proxy, std::uint64_t id);

    // I/O thread.
    void SendQueuedReleases();  // the batch of ForgetProxy, without reading
    int Process() { return ProcessUntil(nullptr, false); }  // < 0: the connection is gone
    // As Process, for a thread that polls the connection again before it sleeps (an idle
    // STA): returns after one message once that is safe (see ProcessUntil).
    int ProcessOne() { return ProcessUntil(nullptr, true); }
    int Events(int* fd, std::uint64_t* timeoutUsec);
    void Disconnect();
    // A reference to a call being served: it counts as unanswered until Reply.
    sd_bus_message* Ref(sd_bus_message* m);  // under the lock

  private:
    struct Pending;
    void Wait(Pending& pending);
    // Process, but returning as soon as `answered` (when given) is complete, or after one
    // message when `oneMessage`, rather than reading on until the socket is empty; only once
    // the connection is settled (below), else it reads until the socket is empty.
    int ProcessUntil(Pending* answered, bool oneMessage);
    void Abandon(Pending& pending);  // the caller stops waiting: RPC_E_CALL_CANCELED
    static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static void RefuseUnknownCall(sd_bus_message* m, const char* member);
    static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnHello(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void SendReleasesLocked();
    // sd-bus holds output the socket did not take yet (under the lock).
    bool OutputLeftLocked();
    // Holds the peer back, or reads it again, as its backlog says; true while held back.
    bool HoldBackLocked();

    const std::string name_;
    std::atomic<bool> dead_{false};
    std::atomic<int> readers_{0};  // callers waiting in Wait, idle STAs reading it
    std::atomic<std::uint64_t> leftUsec_{0};  // NowUsec() when a reader last stopped (0: never)
    std::atomic<bool> readByIo_{false};

    // Guards bus_, pending_, unanswered_, the swap of inputFd_ (heldBack_ is written under
    // it), every sd-bus call and message count. Recursive: handlers that run inside
    // sd_bus_process (I/O thread, lock held) may reply at once.
    std::recursive_mutex busMutex_;
    sd_bus* bus_;
    const int fd_;  // the connection's socket (owned by bus_)
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
    const int inputFd_;             // what sd-bus reads from (-1: fd_, never held back)
    std::uint64_t unanswered_ = 0;  // calls of the peer referenced and not answered yet
    // Set once sd-bus, running, found nothing more to read: the greedy reads of the
    // handshake may leave whole messages in its buffer, where no poll sees them; after that
    // it reads one message per read, so what follows a message is still in the socket.
    bool settled_ = false;
    // Written under busMutex_ (with the swap of inputFd_), read by pollers without it.
    std::atomic<bool> heldBack_{false};

    std::mutex proxiesMutex_;  // guards proxies_ (taken after busMutex_ when both are)
    std::map<std::uint64_t, ProxyBase*> proxies_;

    std::mutex releasesMutex_;  // guards releases_ (taken alone)
    std::vector<std::pair<std::uint64_t, std::uint32_t>> releases_;
    // !releases_.empty(), written under releasesMutex_, read without it.
    std::atomic<bool> releasesQueued_{false};
};

// What a proxy of an object of another process shares with the connection.
class ProxyBase {
  public:
    ProxyBase(ConnectionPtr connection, std::uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    virtual ~ProxyBase() = default;

    const ConnectionPtr& connection() const { return connection_; }
    std::uint64_t id() const { return id_; }

    // Under the connection's proxies lock.
    bool TryAddRef();            // false when the proxy is already going
    std::uint32_t received = 1;  // references the peer counted for this proxy

  protected:
    std::atomic<ULONG> refs_{1};
    ConnectionPtr connection_;
    const std::uint64_t id_;
};

// Makes the proxy for an object of the peer (defined with the proxy class).
ProxyBase* MakeProxy(const ConnectionPtr& connection, std::uint64_t id);
// The proxy behind `object`, when it is one (not referenced).
ProxyBase* AsProxy(IUnknown* object);
// Hands `object`, a proxy, out as the interface `type` asks for (AddRef-ed).
IUnknown* ProxyInterface(ProxyBase* proxy, VARTYPE type);
// Runs an incoming call (I/O thread, under the connection's lock); false for an unknown
// member.
bool DispatchCall(const ConnectionPtr& connection, const char* member, sd_bus_message* m);

// The objects this process handed to other processes, by number.
struct Export {
    ComPtr<IUnknown> identity;
    ComPtr<IDispatch> dispatch;  // null when the object has no IDispatch
    std::shared_ptr<detail::Apartment> owner;
    std::map<const Connection*, std::uint32_t> refs;  // references each peer holds
};

// The process's endpoint: listening socket, connections, I/O thread, exported objects and
// the workers that run calls for objects of the MTA.
class Endpoint {
  public:
    static Endpoint& Get();
    static bool Exists();  // Get() was called (without making the endpoint)
    ~Endpoint();

    // Serves `apartment` (the calling thread's STA) until `stop` is signalled, reading the
    // process's connections on this thread while it is idle.
    HRESULT ServeApartment(detail::Apartment& apartment, win::HANDLE stop);
    std::vector<ConnectionPtr> Connections();
    void ConnectionsInto(std::vector<ConnectionPtr>* all);  // as Connections, into `*all`

    // The connection to the process listening on `socket` (made when there is none).
    HRESULT Connect(const std::string& socket, ConnectionPtr* connection);
    // Listens in the current platform root (once per root: a socket of an earlier root is
    // closed); `*socket` is its path.
    HRESULT Listen(std::string* socket);

    // Exports: a reference for `connection` to `object` (numbered once per object).
    HRESULT ExportObject(const Connection& connection, IUnknown* object, std::uint64_t* id);
    // The exported object `id` as `type` asks for (AddRef-ed), or null; `*owner`, when
    // given, is its owner apartment (null for an object of no apartment).
    IUnknown* FindExport(std::uint64_t id, VARTYPE type,
                         std::shared_ptr<detail::Apartment>* owner = nullptr);
    void ReleaseExport(const Connection& connection, std::uint64_t id, std::uint32_t count);
    void DropConnection(const Connection& connection);
    size_t RemoteReferences();
    void SetReleaseNotifier(std::shared_ptr<detail::Apartment> apartment,
                            std::function<void()> notifier);

    // Runs `task` in `owner` (queued for an STA, on a worker for the MTA or no apartment);
    // false when the apartment has ended.
    bool RunIn(const std::shared_ptr<detail::Apartment>& owner, std::function<void()> task);

    void Wake();  // the I/O thread looks at its connections again
    // A thread stopped reading a connection (read_by_caller): the I/O thread takes it up
    // again kHandBackDelay later (Connection::hand_back_due) rather than at once, so that a
    // thread that reads it again by then (the next call, an idle STA back in its poll) costs
    // the I/O thread no wake-up and shares no reply with it.
    void HandBack();

  private:
    Endpoint();
    void Loop();
    void Accept();
    void Drop(const ConnectionPtr& connection);  // a connection that is gone
    void Worker();
    void ReleaseEntry(Export entry);
    // Drops up to `count` references `connection` holds on export `only` (on every export
    // without it) and releases the objects nobody holds any more.
    void DropReferences(const Connection& connection, std::optional<std::uint64_t> only,
                        std::uint32_t count);

    int wakeFd_ = -1;
    // A one-shot timer the I/O thread polls: HandBack arms it unless the flag says the I/O
    // thread looks again within kHandBackDelay anyway (the timer is armed, or the I/O
    // thread's own deadline is a connection's hand-back). The I/O thread clears the flag at
    // the start of each round and sets it again when it leaves a connection whose reader
    // stopped less than kHandBackDelay ago; that round's deadline is then the hand-back.
    int handBackFd_ = -1;
    std::atomic<bool> handBackArmed_{false};
    std::thread* ioThread_ = nullptr;

    std::mutex mutex_;  // guards everything below
    bool stopping_ = false;
    int listenFd_ = -1;
    std::string socket_;
    std::map<std::string, ConnectionPtr> byName_;  // live connections (clients by socket)
    std::uint64_t lastServerConnection_ = 0;

    std::mutex exportsMutex_;  // guards the export table and the notifier
    std::map<std::uint64_t, Export> exports_;
    std::map<IUnknown*, std::uint64_t> exportIds_;
    std::uint64_t lastExport_ = 0;
    size_t remoteRefs_ = 0;
    std::shared_ptr<detail::Apartment> notifierApartment_;
    std::function<void()> notifier_;

    std::mutex workMutex_;  // guards the worker queue
    std::condition_variable workReady_;
    std::vector<std::function<void()>> work_;
    std::vector<std::thread> workers_;
    size_t idleWorkers_ = 0;
    bool workStopping_ = false;
};

// An sd-bus result as an HRESULT: a negative errno is a failure.
inline HRESULT CheckBus(int r) {
    return r >= 0 ? S_OK : r == -ENOMEM ? E_OUTOFMEMORY : RPC_E_INVALID_DATA;
}

// GUIDs as "ay".
int AppendGuid(sd_bus_message* m, const GUID& guid);
int ReadGuid(sd_bus_message* m, GUID* guid);

}  // namespace com::wire
