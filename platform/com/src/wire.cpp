#include "wire.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-id128.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "apartment_internal.h"

namespace com::wire {

using detail::Apartment;

namespace {

constexpr std::uint64_t kNoTimeout = UINT64_MAX;

// The limit for the next call the thread makes, in microseconds (0: none); see CallTimeLimit.
thread_local std::uint64_t t_callLimitUsec = 0;

// A socket that never carries anything: put in place of a held-back peer's input, sd-bus
// finds nothing to read there. Both ends stay open for the process's lifetime (a closed
// other end would read as the peer's end of file).
int NothingToRead() {
    static const int fd = [] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
            return -1;
        return pair[0];
    }();
    return fd;
}

// True when the peer of `fd` hung up or the socket failed.
bool HungUp(int fd) {
    pollfd probe{fd, 0, 0};
    return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::uint64_t NowUsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000);
}

std::uint64_t PollWaitUsec(std::uint64_t deadlineUsec) {
    if (deadlineUsec == UINT64_MAX) return UINT64_MAX;
    const std::uint64_t now = NowUsec();
    return deadlineUsec <= now ? 0 : std::min<std::uint64_t>(deadlineUsec - now, 60000000);
}

int PollTimeout(std::uint64_t deadlineUsec) {
    const std::uint64_t wait = PollWaitUsec(deadlineUsec);
    return wait == UINT64_MAX ? -1 : static_cast<int>((wait + 999) / 1000);
}

CallTimeLimit::CallTimeLimit(std::chrono::milliseconds limit) : previous_(t_callLimitUsec) {
    t_callLimitUsec = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 1)) * 1000;
}

CallTimeLimit::~CallTimeLimit() {
    t_callLimitUsec = previous_;
}

// One outgoing call; the caller waits for `done`; whoever reads the reply (the caller
// itself or the I/O thread) completes it.
struct Connection::Pending {
    // Set by the caller before the call is sent, read-only afterwards.
    const std::function<HRESULT(sd_bus_message*, HRESULT)>* parse = nullptr;
    std::uint64_t cookie = 0;
    std::uint64_t deadline = 0;  // NowUsec() after which no answer is a time-out (0: none)
    std::thread::id waiter;      // the thread that waits for the answer

    std::mutex mutex;  // guards done, result and wakeFd
    bool done = false;
    // `done`, readable without the mutex (set after it, under the mutex): the waiter's checks.
    std::atomic<bool> answered{false};
    HRESULT result = RPC_E_DISCONNECTED;
    int wakeFd = -1;  // the caller's eventfd, written on completion (-1 once it gave up)

    void Complete(HRESULT hr) {
        // The caller returns (and its thread may end, closing wakeFd) only after it sees
        // `done` under the mutex, so the wake is written under it too.
        std::lock_guard lock(mutex);
        result = hr;
        done = true;
        answered.store(true, std::memory_order_release);
        // The waiter that read its own answer looks at `done` before it sleeps again; a
        // write would only leave its descriptor readable for its next wait.
        if (wakeFd >= 0 && std::this_thread::get_id() != waiter) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(wakeFd, &one, sizeof one);
        }
    }
    bool IsDone() const { return answered.load(std::memory_order_acquire); }
};

namespace {

// What busctl shows of an endpoint: the members of org.standin.Com1 (see remote_stub.cpp
// and remote_activation.cpp for what they carry; the "a(qv)" of Invoke and of its reply is
// there only when some value needs it).
constexpr const char* kIntrospection =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.standin.Com1">
  <method name="CreateInstance"><arg direction="in" type="ay"/><arg direction="in" type="ay"/><arg direction="out" type="i"/><arg direction="out" type="(yt)"/></method>
  <method name="GetActiveObject"><arg direction="in" type="ay"/><arg direction="in" type="ay"/><arg direction="out" type="i"/><arg direction="out" type="(yt)"/></method>
  <method name="QueryInterface"><arg direction="in" type="t"/><arg direction="in" type="ay"/><arg direction="out" type="i"/></method>
  <method name="GetIDsOfNames"><arg direction="in" type="t"/><arg direction="in" type="aaq"/><arg direction="in" type="u"/><arg direction="out" type="i"/><arg direction="out" type="ai"/></method>
  <method name="Invoke"><arg direction="in" type="t"/><arg direction="in" type="ay"/><arg direction="in" type="a(qv)"/><arg direction="out" type="i"/><arg direction="out" type="ay"/><arg direction="out" type="a(qv)"/></method>
  <method name="Release"><arg direction="in" type="a(tu)"/></method>
 </interface>
</node>
)xml";

// The calling thread's eventfd for answers and queued calls while it waits.
int ThreadWakeFd() {
    struct Owned {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~Owned() { close(fd); }
    };
    thread_local Owned owned;
    return owned.fd;
}

}  // namespace

Connection::Connection(sd_bus* bus, std::string name, int fd, int inputFd)
    : name_(std::move(name)), bus_(bus), fd_(fd), inputFd_(inputFd) {
    sd_bus_add_object(bus_, nullptr, kPath, &Connection::OnCall, this);
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/DBus", &Connection::OnHello, this);
}

// busctl and other bus clients greet the bus first; a peer answers with a name of its own.
int Connection::OnHello(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "Hello")) return 0;
    return sd_bus_reply_method_return(m, "s", ":1.1");
}

Connection::~Connection() {
    {
        std::lock_guard lock(busMutex_);
        sd_bus_close_unref(bus_);
    }
    // What the peer's traffic took goes back to the system instead of staying with the
    // process (glibc keeps freed heap pages otherwise); connections end seldom enough.
    malloc_trim(0);
}

HRESULT Connection::Call(const char* member, const MessageWriter& fill,
                         const std::function<HRESULT(sd_bus_message*, HRESULT)>& parse) {
    if (dead_) return RPC_E_DISCONNECTED;
    sd_bus_message* m = nullptr;
    {
        std::lock_guard lock(busMutex_);
        if (sd_bus_message_new_method_call(bus_, &m, nullptr, kPath, kInterface, member) < 0)
            return E_OUTOFMEMORY;
    }
    HRESULT hr = fill(m);
    // This call takes the thread's limit; the calls served while it waits have none.
    const std::uint64_t limit = std::exchange(t_callLimitUsec, 0);
    struct RestoreLimit {
        std::uint64_t limit;
        ~RestoreLimit() { t_callLimitUsec = limit; }
    } restore{limit};
    bool outputLeft = false;
    auto pending = std::make_shared<Pending>();
    pending->parse = &parse;
    pending->wakeFd = ThreadWakeFd();
    pending->waiter = std::this_thread::get_id();
    if (limit != 0) pending->deadline = NowUsec() + limit;
    {
        std::lock_guard lock(busMutex_);
        if (SUCCEEDED(hr) && dead_) hr = RPC_E_DISCONNECTED;
        if (SUCCEEDED(hr)) {
            // sd-bus answers a call that outlives its time-out with a NO_REPLY error.
            int r = sd_bus_call_async(bus_, nullptr, m, &Connection::OnReply, this,
                                      limit != 0 ? limit : kNoTimeout);
            if (r >= 0) r = sd_bus_message_get_cookie(m, &pending->cookie);
            if (r < 0)
                hr = RPC_E_DISCONNECTED;
            else
                pending_[pending->cookie] = pending;
            outputLeft = r >= 0 && OutputLeftLocked();
        }
        sd_bus_message_unref(m);
    }
    if (FAILED(hr)) return hr;
    // What the socket did not take at once is written by the I/O thread.
    if (outputLeft) Endpoint::Get().Wake();
    Wait(*pending);
    std::lock_guard lock(pending->mutex);
    return pending->result;
}

void Connection::Wait(Pending& pending) {
    // The waiting thread reads the connection itself, so the answer needs no hand-over
    // from the I/O thread; an STA caller also runs the calls queued for its apartment.
    // While it does, the I/O thread leaves the connection alone, so a nested wait (a call
    // made while serving one that came in) reads the connections of the outer ones too.
    // An STA whose host has an event loop waits in that loop (its modal wait), so the host
    // keeps drawing, serving and reacting while the answer is out.
    thread_local std::vector<Connection*> reading;
    auto apartment = Apartment::Current();
    if (apartment && apartment->kind() != Apartment::Kind::kSingle) apartment.reset();
    // A copy: the host may change its modal wait from inside it.
    const ModalWait modal = apartment ? apartment->modalWait() : ModalWait();
    int previous = apartment ? apartment->SetPollWake(pending.wakeFd) : -1;
    readers_.fetch_add(1);
    reading.push_back(this);
    // The poll set of each nesting level is kept for the thread's next call at that level
    // (no allocation per call); a deque, so that a nested wait does not move an outer one's.
    thread_local std::deque<std::vector<pollfd>> pollSets;
    if (pollSets.size() < reading.size()) pollSets.resize(reading.size());
    std::vector<pollfd>& fds = pollSets[reading.size() - 1];
    bool cancelled = false;
    // The first look at the connection reads rather than polls: on a busy machine the callee
    // often answered before this thread got back here, and the read then spares the poll
    // (when it did not, the read finds the socket empty).
    bool readFirst = true;
    while (!pending.IsDone()) {
        if (apartment) apartment->RunPending();
        if (pending.IsDone()) break;
        if (std::exchange(readFirst, false)) {
            if (ProcessUntil(&pending, false) < 0) Disconnect();
            continue;
        }
        fds.assign(1, {pending.wakeFd, POLLIN, 0});
        std::uint64_t deadline = UINT64_MAX;  // the first time-out sd-bus has to notice
        for (Connection* connection : reading) {
            int fd = -1;
            std::uint64_t until = UINT64_MAX;
            // A dropped connection completes every call it carried; until then the wake.
            int events = connection->dead_ ? -1 : connection->Events(&fd, &until);
            fds.push_back({events < 0 ? -1 : connection->fd_, static_cast<short>(events), 0});
            if (events >= 0) deadline = std::min(deadline, until);
        }
        int timeout = PollTimeout(deadline);
        if (modal) {
            if (!modal(fds, timeout)) {
                cancelled = true;
                break;
            }
            timeout = 0;  // what is ready is polled for below
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = read(pending.wakeFd, &count, sizeof count);
        }
        // Nothing ready: a time-out may be due, which sd-bus notices when it processes.
        for (size_t i = 0; i < reading.size(); ++i)
            if ((ready == 0 || fds[i + 1].revents != 0) && fds[i + 1].fd >= 0 &&
                reading[i]->ProcessUntil(reading[i] == this ? &pending : nullptr, false) < 0)
                reading[i]->Disconnect();
    }
    reading.pop_back();
    // The caller's next call is likely to come before the I/O thread would be back.
    if (EndRead(NowUsec())) Endpoint::Get().HandBack();
    if (apartment) apartment->SetPollWake(previous);
    if (cancelled) Abandon(pending);
}

void Connection::Abandon(Pending& pending) {
    {
        std::lock_guard lock(busMutex_);
        pending_.erase(pending.cookie);  // a late answer finds no caller
    }
    // An answer that came in meanwhile stands.
    std::lock_guard lock(pending.mutex);
    pending.wakeFd = -1;
    if (!pending.done) {
        pending.done = true;
        pending.result = RPC_E_CALL_CANCELED;
        pending.answered.store(true, std::memory_order_release);
    }
}

int Connection::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Connection*>(userdata);
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(m, &cookie) < 0) return 0;
    auto it = self->pending_.find(cookie);
    if (it == self->pending_.end()) return 0;
    auto pending = std::move(it->second);
    self->pending_.erase(it);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(m);
        bool noReply = error && sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY);
        bool gone = noReply || (error && sd_bus_error_has_name(error, SD_BUS_ERROR_DISCONNECTED));
        // sd-bus's own answer to a call whose time-out passed (after our deadline, by when
        // it was sent) rather than to one whose connection went.
        bool late = noReply && pending->deadline != 0 && NowUsec() >= pending->deadline;
        pending->Complete(late ? RPC_E_TIMEOUT : gone ? RPC_E_DISCONNECTED : RPC_E_SERVERFAULT);
        return 0;
    }
    HRESULT result = E_FAIL;
    if (sd_bus_message_read_basic(m, 'i', &result) < 0) {
        pending->Complete(RPC_E_INVALID_DATA);
        return 0;
    }
    pending->Complete((*pending->parse)(m, result));
    return 0;
}

int Connection::OnCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Connection*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr) return 0;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect"))
        return sd_bus_reply_method_return(m, "s", kIntrospection);
    if (std::strcmp(member, "Release") == 0) {
        // A batch of references the peer gives back: a(tu).
        if (sd_bus_message_enter_container(m, 'a', "(tu)") < 0) return 1;
        std::uint64_t id = 0;
        std::uint32_t count = 0;
        while (sd_bus_message_read(m, "(tu)", &id, &count) > 0)
            Endpoint::Get().ReleaseExport(*self, id, count);
        return 1;
    }
    if (DispatchCall(self->shared_from_this(), member, m)) return 1;
    RefuseUnknownCall(m, member);
    return 1;
}

// A call nobody served: a member this endpoint does not have, or one of its members with
// arguments it cannot read; the answer says which, with the signature the call carried.
void Connection::RefuseUnknownCall(sd_bus_message* m, const char* member) {
    static constexpr const char* kMembers[] = {
        "CreateInstance", "GetActiveObject", "QueryInterface", "GetIDsOfNames", "Invoke",
        "Release",        "FindConnectionPoint", "GetConnectionInterface", "Advise",
        "Unadvise",       "Next", "Skip", "Reset", "Clone"};
    const bool known = std::any_of(std::begin(kMembers), std::end(kMembers),
                                   [member](const char* name) { return std::strcmp(name, member) == 0; });
    if (!known) {
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "No member %s", member);
        return;
    }
    const char* signature = sd_bus_message_get_signature(m, 1);
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                               "%s cannot take arguments of signature \"%s\" (the introspection "
                               "of %s lists what each member takes)",
                               member, signature ? signature : "", kPath);
}

void Connection::Reply(sd_bus_message* call, HRESULT result, const MessageWriter& fill) {
    sd_bus_message* reply = nullptr;
    bool readAgain = false;
    bool outputLeft = false;
    {
        std::lock_guard lock(busMutex_);
        if (dead_ || sd_bus_message_new_method_return(call, &reply) < 0) {
            sd_bus_message_unref(call);
            --unanswered_;
            return;
        }
    }
    HRESULT filled = S_OK;
    if (sd_bus_message_append_basic(reply, 'i', &result) < 0)
        filled = E_OUTOFMEMORY;
    else if (fill)
        filled = fill(reply);
    {
        std::lock_guard lock(busMutex_);
        if (FAILED(filled)) {
            // Whatever was appended goes; the caller learns why.
            sd_bus_message_unref(reply);
            reply = nullptr;
            if (sd_bus_message_new_method_return(call, &reply) >= 0)
                sd_bus_message_append_basic(reply, 'i', &filled);
        }
        if (reply && !dead_) sd_bus_send(bus_, reply, nullptr);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        --unanswered_;
        readAgain = heldBack_ && !HoldBackLocked();
        // What the socket did not take at once is written by the I/O thread.
        outputLeft = !dead_ && OutputLeftLocked();
    }
    // The I/O thread polls a held-back peer for output only: it learns here to read again.
    if (readAgain || outputLeft) Endpoint::Get().Wake();
}

sd_bus_message* Connection::Ref(sd_bus_message* m) {
    std::lock_guard lock(busMutex_);
    ++unanswered_;
    return sd_bus_message_ref(m);
}

bool Connection::HoldBackLocked() {
    // Once sd-bus has closed the connection its descriptors are gone (their numbers may be
    // another file's by now): nothing to swap any more.
    if (inputFd_ < 0 || sd_bus_is_open(bus_) <= 0) return heldBack_;
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus_, &queued) < 0) queued = 0;
    const std::uint64_t backlog = std::max(queued, unanswered_);
    // While this process waits for the peer's answers, they must get through.
    const bool hold =
        pending_.empty() && (heldBack_ ? backlog > kReadAgainAt : backlog >= kHoldBackAt);
    if (hold == heldBack_) return hold;
    // sd-bus reads from inputFd_ and writes to fd_: the input is swapped, the socket stays.
    if (dup3(hold ? NothingToRead() : fd_, inputFd_, O_CLOEXEC) < 0) return heldBack_;
    heldBack_ = hold;
    return hold;
}

bool Connection::OutputLeftLocked() {
    const int events = sd_bus_get_events(bus_);
    return events > 0 && (events & POLLOUT) != 0;
}

HRESULT Connection::WriteObject(sd_bus_message* m, IUnknown* object) {
    RefKind kind = RefKind::kNull;
    std::uint64_t id = 0;
    if (object != nullptr) {
        ProxyBase* proxy = AsProxy(object);
        if (proxy != nullptr && proxy->connection().get() == this) {
            kind = RefKind::kReceivers;
            id = proxy->id();
        } else {
            HRESULT hr = Endpoint::Get().ExportObject(*this, object, &id);
            if (FAILED(hr)) return hr;
            kind = RefKind::kSenders;
        }
    }
    int r = sd_bus_message_append(m, "(yt)", static_cast<std::uint8_t>(kind), id);
    return CheckBus(r);
}

HRESULT Connection::ReadObject(sd_bus_message* m, VARTYPE type, IUnknown** object) {
    *object = nullptr;
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    int r = sd_bus_message_read(m, "(yt)", &kind, &id);
    if (r <= 0) return RPC_E_INVALID_DATA;
    switch (static_cast<RefKind>(kind)) {
        case RefKind::kNull:
            return S_OK;
        case RefKind::kReceivers:
            // One of our own objects coming home.
            *object = Endpoint::Get().FindExport(id, type);
            return *object ? S_OK : RPC_E_INVALID_DATA;
        case RefKind::kSenders: {
            ProxyBase* proxy = nullptr;
            {
                std::lock_guard lock(proxiesMutex_);
                auto it = proxies_.find(id);
                if (it != proxies_.end() && it->second->TryAddRef()) {
                    proxy = it->second;
                    ++proxy->received;
                }
            }
            if (proxy == nullptr) {
                proxy = MakeProxy(shared_from_this(), id);
                std::lock_guard lock(proxiesMutex_);
                proxies_[id] = proxy;  // replaces one that is going
            }
            *object = ProxyInterface(proxy, type);
            return S_OK;
        }
    }
    return RPC_E_INVALID_DATA;
}

void Connection::ForgetProxy(ProxyBase* proxy, std::uint64_t id) {
    std::uint32_t count = 0;
    {
        std::lock_guard lock(proxiesMutex_);
        auto it = proxies_.find(id);
        if (it != proxies_.end() && it->second == proxy) proxies_.erase(it);
        count = proxy->received;
    }
    if (dead_) return;
    {
        std::lock_guard lock(releasesMutex_);
        releases_.emplace_back(id, count);
        releasesQueued_.store(true);
    }
    Endpoint::Get().Wake();
}

void Connection::SendReleasesLocked() {
    // Most rounds find nothing queued: that needs no lock (a release queued just after
    // this look wakes the I/O thread, which sends it).
    if (!releasesQueued_.load()) return;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> batch;
    {
        std::lock_guard lock(releasesMutex_);
        batch.swap(releases_);
        releasesQueued_.store(false);
    }
    if (batch.empty() || dead_) return;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, nullptr, kPath, kInterface, "Release") < 0) return;
    bool ok = sd_bus_message_set_expect_reply(m, 0) >= 0 &&
              sd_bus_message_open_container(m, 'a', "(tu)") >= 0;
    for (const auto& [id, count] : batch)
        ok = ok && sd_bus_message_append(m, "(tu)", id, count) >= 0;
    ok = ok && sd_bus_message_close_container(m) >= 0;
    if (ok) sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
    // What the socket did not take at once is written by whoever polls for output; the I/O
    // thread learns of it here when another thread (a waiting caller, an STA) sent it.
    if (OutputLeftLocked()) Endpoint::Get().Wake();
}

void Connection::SendQueuedReleases() {
    if (!releasesQueued_.load()) return;
    std::lock_guard lock(busMutex_);
    SendReleasesLocked();
}

int Connection::ProcessUntil(Pending* answered, bool oneMessage) {
    std::lock_guard lock(busMutex_);
    if (dead_) return -1;
    SendReleasesLocked();
    for (;;) {
        const bool held = HoldBackLocked();
        // Held back, sd-bus sees the peer's end only when a write fails: a peer that hung
        // up while nothing is queued for it is noticed here.
        if (held && HungUp(fd_)) return -1;
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return r;
        // A settled connection keeps what came after this message in the socket, where the
        // reader's next poll sees it: the read that would only find the socket empty is
        // spared (a caller whose answer is in, an idle STA with a call to run).
        if (r > 0 && settled_ && (oneMessage || (answered != nullptr && answered->IsDone())))
            break;
        // Done when nothing is left to do and the writes did not let the peer be read again.
        if (r == 0) {
            if (!settled_ && sd_bus_is_ready(bus_) > 0) settled_ = true;
            if (HoldBackLocked() == held) break;
        }
    }
    return sd_bus_is_open(bus_) > 0 ? 0 : -1;
}

int Connection::Events(int* fd, std::uint64_t* timeoutUsec) {
    std::lock_guard lock(busMutex_);
    *fd = fd_;
    if (sd_bus_get_timeout(bus_, timeoutUsec) < 0) *timeoutUsec = UINT64_MAX;
    int events = sd_bus_get_events(bus_);
    // A held-back peer is only written to (a hang-up shows whatever is asked for).
    if (events > 0 && HoldBackLocked()) events &= POLLOUT;
    return events;
}

void Connection::Disconnect() {
    std::map<std::uint64_t, std::shared_ptr<Pending>> failed;
    {
        std::lock_guard lock(busMutex_);
        if (dead_.exchange(true)) return;
        failed.swap(pending_);  // the socket stays open (unused) until the connection goes
    }
    for (auto& [cookie, pending] : failed)
        pending->Complete(RPC_E_DISCONNECTED);
    Endpoint::Get().DropConnection(*this);
}

bool ProxyBase::TryAddRef() {
    ULONG count = refs_.load();
    while (count != 0)
        if (refs_.compare_exchange_weak(count, count + 1)) return true;
    return false;
}

int AppendGuid(sd_bus_message* m, const GUID& guid) {
    return sd_bus_message_append_array(m, 'y', &guid, sizeof guid);
}

int ReadGuid(sd_bus_message* m, GUID* guid) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    if (size != sizeof *guid) return -EBADMSG;
    std::memcpy(guid, data, sizeof *guid);
    return 1;
}

}  // namespace com::wire
