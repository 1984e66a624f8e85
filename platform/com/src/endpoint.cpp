// The process's endpoint: the listening socket, the I/O thread that serves every
// connection, the table of exported objects and the workers for calls into the MTA.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <systemd/sd-id128.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "apartment_internal.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/remote.h"
#include "win/root.h"
#include "wire.h"

namespace com::wire {

using detail::Apartment;

namespace {

constexpr size_t kMaxWorkers = 32;

// sd-bus addresses escape every byte outside [A-Za-z0-9_/.\-].
std::string EscapeAddress(const std::string& path) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("_/.\\-", c) != nullptr) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// The folder of the sockets: the user's alone.
HRESULT PrivateFolder(std::filesystem::path* folder) {
    std::error_code error;
    std::filesystem::path root;
    try {
        root = win::PlatformRoot();
    } catch (const std::filesystem::filesystem_error&) {
        return E_ACCESSDENIED;
    }
    *folder = root / "com";
    if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return E_ACCESSDENIED;
    struct stat info {};
    if (lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return E_ACCESSDENIED;
    if ((info.st_mode & 077) != 0 && chmod(folder->c_str(), 0700) != 0) return E_ACCESSDENIED;
    return S_OK;
}

}  // namespace

namespace {
std::atomic<bool> g_endpointMade{false};  // set once the endpoint exists
}

Endpoint& Endpoint::Get() {
    static Endpoint endpoint;
    g_endpointMade.store(true, std::memory_order_release);
    return endpoint;
}

bool Endpoint::Exists() {
    return g_endpointMade.load(std::memory_order_acquire);
}

std::vector<ConnectionPtr> Endpoint::Connections() {
    std::vector<ConnectionPtr> all;
    ConnectionsInto(&all);
    return all;
}

void Endpoint::ConnectionsInto(std::vector<ConnectionPtr>* all) {
    all->clear();
    std::lock_guard lock(mutex_);
    for (auto& [name, connection] : byName_)
        all->push_back(connection);
}

HRESULT Endpoint::ServeApartment(Apartment& apartment, win::HANDLE stop) {
    // The apartment's thread reads the connections itself while it is idle, so a call
    // for it runs without a hand-over from the I/O thread. While it sleeps in poll() the
    // I/O thread leaves their input to it (it only writes what they have queued), and
    // takes them up again shortly after this thread got something to do (HandBack): a
    // call that runs longer, or one that calls out, leaves the connections read by the
    // I/O thread meanwhile. The stop handle is watched by a helper thread that turns it
    // into a descriptor.
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0 || wakeFd < 0) {
        if (stopFd >= 0) close(stopFd);
        if (wakeFd >= 0) close(wakeFd);
        return E_OUTOFMEMORY;
    }
    std::thread watcher([stop, stopFd] {
        win::WaitForSingleObject(stop, win::INFINITE);
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(stopFd, &one, sizeof one);
    });
    int previous = apartment.SetPollWake(wakeFd);
    std::vector<pollfd> fds;
    std::vector<ConnectionPtr> connections;  // kept across turns: no allocation per call
    for (;;) {
        apartment.RunPending();
        ConnectionsInto(&connections);
        fds.assign({{stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}});
        // A held-back peer is left to the I/O thread, which writes its replies out.
        bool ioReads = false;
        for (const auto& connection : connections) {
            bool read = connection->alive() && !connection->held_back();
            fds.push_back({read ? connection->fd() : -1, POLLIN, 0});
            if (read) connection->BeginRead();
            ioReads = ioReads || (read && connection->read_by_io());
        }
        // The I/O thread took up connections while this thread ran calls: it lets go of
        // them when it looks again (otherwise it would go on reading calls for this
        // apartment and queuing them, each a hand-over).
        if (ioReads) Wake();
        int ready = poll(fds.data(), fds.size(), -1);
        const std::uint64_t now = NowUsec();
        bool last = false;  // this thread was the last reader of some connection
        for (size_t i = 0; i < connections.size(); ++i)
            if (fds[i + 2].fd >= 0) last = connections[i]->EndRead(now) || last;
        if (last) HandBack();
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = read(wakeFd, &count, sizeof count);
        }
        for (size_t i = 0; i < connections.size(); ++i)
            if (fds[i + 2].revents != 0 && connections[i]->ProcessOne() < 0) Drop(connections[i]);
    }
    apartment.SetPollWake(previous);
    watcher.join();
    close(stopFd);
    close(wakeFd);
    apartment.RunPending();
    return S_OK;
}

Endpoint::Endpoint()
    : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      handBackFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    ioThread_ = new std::thread([this] { Loop(); });
}

Endpoint::~Endpoint() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Wake();
    ioThread_->join();
    delete ioThread_;
    {
        std::lock_guard lock(workMutex_);
        workStopping_ = true;
    }
    workReady_.notify_all();
    for (auto& worker : workers_)
        worker.join();
    for (auto& [name, connection] : byName_)
        connection->Disconnect();
    byName_.clear();
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(socket_.c_str());
    }
    close(wakeFd_);
    if (handBackFd_ >= 0) close(handBackFd_);
}

void Endpoint::Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

void Endpoint::HandBack() {
    if (handBackFd_ < 0) return Wake();
    if (handBackArmed_.exchange(true)) return;  // the I/O thread looks again soon anyway
    itimerspec due{};
    due.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kHandBackDelay).count();
    if (timerfd_settime(handBackFd_, 0, &due, nullptr) != 0) {
        handBackArmed_ = false;
        Wake();
    }
}

HRESULT Endpoint::Connect(const std::string& socket, ConnectionPtr* connection) {
    std::lock_guard lock(mutex_);
    auto it = byName_.find(socket);
    if (it != byName_.end() && it->second->alive()) {
        *connection = it->second;
        return S_OK;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return E_OUTOFMEMORY;
    std::string address = "unix:path=" + EscapeAddress(socket);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    auto made = std::make_shared<Connection>(bus, socket, sd_bus_get_fd(bus));
    byName_[socket] = made;
    *connection = made;
    Wake();
    return S_OK;
}

HRESULT Endpoint::Listen(std::string* socket) {
    std::filesystem::path folder;
    HRESULT hr = PrivateFolder(&folder);
    if (FAILED(hr)) return hr;
    std::string path = (folder / (std::to_string(getpid()) + ".sock")).string();
    std::lock_guard lock(mutex_);
    // Listening already in this platform root. A socket of an earlier root is replaced: the
    // notes of this root must name one that lives here (what was connected stays so).
    if (listenFd_ >= 0 && socket_ == path) {
        *socket = socket_;
        return S_OK;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return E_INVALIDARG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return E_OUTOFMEMORY;
    unlink(path.c_str());  // left by an earlier process of this number
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0) {
        close(fd);
        return E_ACCESSDENIED;
    }
    if (listenFd_ >= 0) {
        close(listenFd_);  // the I/O thread, woken below, polls the new one from its next round
        unlink(socket_.c_str());
    }
    listenFd_ = fd;
    socket_ = path;
    *socket = path;
    Wake();
    return S_OK;
}

void Endpoint::Drop(const ConnectionPtr& connection) {
    connection->Disconnect();
    std::lock_guard lock(mutex_);
    auto it = byName_.find(connection->name());
    if (it != byName_.end() && it->second == connection) byName_.erase(it);
}

void Endpoint::Accept() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
        close(fd);
        return;
    }
    // sd-bus reads from a descriptor of its own, so that a peer with too large a backlog
    // can be left unread while its replies are still written (see Connection).
    int input = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    sd_bus* bus = nullptr;
    sd_id128_t id{};
    if (input < 0 || sd_bus_new(&bus) < 0) {
        if (input >= 0) close(input);
        close(fd);
        return;
    }
    sd_id128_randomize(&id);
    if (sd_bus_set_fd(bus, input, fd) < 0) {
        sd_bus_unref(bus);
        close(input);
        close(fd);
        return;
    }
    if (sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);  // closes both descriptors
        return;
    }
    // The peer's process in the name: what a report about the connection names.
    std::string name = "#peer" + std::to_string(++lastServerConnection_) + " (process " +
                       std::to_string(peer.pid) + ")";
    byName_[name] = std::make_shared<Connection>(bus, name, fd, input);
}

void Endpoint::Loop() {
    for (;;) {
        std::vector<ConnectionPtr> connections;
        int listenFd = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (auto& [name, connection] : byName_)
                connections.push_back(connection);
            listenFd = listenFd_;
        }
        // The connections follow the wake, the listener and the hand-back timer.
        constexpr size_t kFirst = 3;
        std::vector<pollfd> fds{
            {wakeFd_, POLLIN, 0}, {listenFd, POLLIN, 0}, {handBackFd_, POLLIN, 0}};
        std::uint64_t deadline = UINT64_MAX;
        // Cleared before the readers are looked at: a reader that stops after this look
        // finds it cleared and arms the timer (HandBack); set again below while a
        // connection's hand-back is due at this round's deadline.
        handBackArmed_ = false;
        const std::uint64_t now = NowUsec();
        std::uint64_t handBackDue = UINT64_MAX;
        for (const auto& connection : connections) {
            int fd = -1;
            std::uint64_t until = UINT64_MAX;
            // Releases leave from here whoever reads the connection: a waiting caller
            // sends them only when its own traffic wakes it, which may never come.
            connection->SendQueuedReleases();
            int events = connection->Events(&fd, &until);
            // Said before looking whether another thread reads it, which says it the other
            // way round: an idle STA then either is seen here or sees this (ServeApartment).
            connection->SetReadByIo(true);
            bool leave = connection->read_by_caller();
            if (!leave) {
                // Its last reader stopped less than kHandBackDelay ago: it is likely back
                // before then (the next call of a caller, an STA done with its call).
                const std::uint64_t due = connection->hand_back_due();
                leave = due > now;
                if (leave) handBackDue = std::min(handBackDue, due);
            }
            if (leave) {
                // Another thread reads it (and hands it back when it is done), or has just
                // stopped; we only write out what is left in its queue.
                connection->SetReadByIo(false);
                events = events > 0 && (events & POLLOUT) != 0 ? POLLOUT : 0;
                fds.push_back({events != 0 ? fd : -1, static_cast<short>(events), 0});
                continue;
            }
            fds.push_back({fd, static_cast<short>(events < 0 ? 0 : events), 0});
            deadline = std::min(deadline, until);
        }
        if (handBackDue != UINT64_MAX) {
            // This round's deadline looks again: a reader stopping meanwhile needs no timer.
            handBackArmed_ = true;
            deadline = std::min(deadline, handBackDue);
        }
        // To the microsecond: a hand-back is due kHandBackDelay after its reader stopped, not
        // at the next whole millisecond.
        const std::uint64_t wait = PollWaitUsec(deadline);
        const timespec waitFor{static_cast<time_t>(wait / 1000000),
                               static_cast<long>(wait % 1000000) * 1000};
        const bool timeout = wait != 0;  // false: something is due now
        const timespec* until = wait == UINT64_MAX ? nullptr : &waitFor;
        if (ppoll(fds.data(), fds.size(), until, nullptr) < 0 && errno != EINTR) continue;
        bool woken = (fds[0].revents & POLLIN) != 0;
        if (woken) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
        }
        if ((fds[2].revents & POLLIN) != 0) {
            // Fired: the next round sees which connections nobody else reads now.
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(handBackFd_, &count, sizeof count);
        }
        if (listenFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            std::lock_guard lock(mutex_);
            if (listenFd_ == listenFd) Accept();
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            if (fds[i + kFirst].fd < 0) continue;
            if (!woken && fds[i + kFirst].revents == 0 && timeout) continue;
            // Nothing came for it, and a thread that reads it now processes it when
            // something does: looking here would only take calls from that thread.
            if (fds[i + kFirst].revents == 0 && connections[i]->read_by_caller()) continue;
            if (connections[i]->Process() < 0) Drop(connections[i]);
        }
    }
}

HRESULT Endpoint::ExportObject(const Connection& connection, IUnknown* object, std::uint64_t* id) {
    ComPtr<IUnknown> identity = QueryTo<IUnknown>(object);
    if (!identity) return E_NOINTERFACE;
    {
        std::lock_guard lock(exportsMutex_);
        auto it = exportIds_.find(identity.Get());
        if (it != exportIds_.end()) {
            ++exports_[it->second].refs[&connection];
            ++remoteRefs_;
            *id = it->second;
            return S_OK;
        }
    }
    Export entry;
    entry.identity = identity;
    entry.dispatch = QueryTo<IDispatch>(object);
    entry.owner = Apartment::Current();
    std::lock_guard lock(exportsMutex_);
    auto it = exportIds_.find(identity.Get());  // another thread may have been first
    *id = it != exportIds_.end() ? it->second : ++lastExport_;
    if (it == exportIds_.end()) {
        exportIds_[identity.Get()] = *id;
        exports_[*id] = std::move(entry);
    }
    ++exports_[*id].refs[&connection];
    ++remoteRefs_;
    return S_OK;
}

IUnknown* Endpoint::FindExport(std::uint64_t id, VARTYPE type, std::shared_ptr<Apartment>* owner) {
    std::lock_guard lock(exportsMutex_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return nullptr;
    IUnknown* found = type == VT_DISPATCH ? static_cast<IUnknown*>(it->second.dispatch.Get())
                                          : it->second.identity.Get();
    if (found) found->AddRef();
    if (owner != nullptr) *owner = it->second.owner;
    return found;
}

void Endpoint::ReleaseEntry(Export entry) {
    auto owner = entry.owner;
    auto held = std::make_shared<Export>(std::move(entry));
    // The object goes in its own apartment; if that has ended, here.
    if (!owner || !RunIn(owner, [held] { held->dispatch.Reset(), held->identity.Reset(); })) {
        held->dispatch.Reset();
        held->identity.Reset();
    }
}

void Endpoint::ReleaseExport(const Connection& connection, std::uint64_t id, std::uint32_t count) {
    DropReferences(connection, id, count);
}

void Endpoint::DropConnection(const Connection& connection) {
    DropReferences(connection, std::nullopt, UINT32_MAX);
}

void Endpoint::DropReferences(const Connection& connection, std::optional<std::uint64_t> only,
                              std::uint32_t count) {
    std::vector<Export> gone;
    std::shared_ptr<Apartment> notifyIn;
    std::function<void()> notifier;
    {
        std::lock_guard lock(exportsMutex_);
        size_t before = remoteRefs_;
        auto dropFrom = [&](std::map<std::uint64_t, Export>::iterator it) {
            auto held = it->second.refs.find(&connection);
            if (held != it->second.refs.end()) {
                std::uint32_t dropped = std::min(count, held->second);
                held->second -= dropped;
                remoteRefs_ -= dropped;
                if (held->second == 0) it->second.refs.erase(held);
            }
            if (!it->second.refs.empty()) return std::next(it);
            exportIds_.erase(it->second.identity.Get());
            gone.push_back(std::move(it->second));
            return exports_.erase(it);
        };
        if (only) {
            auto it = exports_.find(*only);
            if (it != exports_.end()) dropFrom(it);
        } else {
            for (auto it = exports_.begin(); it != exports_.end();)
                it = dropFrom(it);
        }
        if (remoteRefs_ == 0 && before > 0) {
            notifyIn = notifierApartment_;
            notifier = notifier_;
        }
    }
    for (auto& entry : gone)
        ReleaseEntry(std::move(entry));
    if (notifier) RunIn(notifyIn, notifier);
}

size_t Endpoint::RemoteReferences() {
    std::lock_guard lock(exportsMutex_);
    return remoteRefs_;
}

void Endpoint::SetReleaseNotifier(std::shared_ptr<Apartment> apartment,
                                  std::function<void()> notifier) {
    std::lock_guard lock(exportsMutex_);
    notifierApartment_ = std::move(apartment);
    notifier_ = std::move(notifier);
}

bool Endpoint::RunIn(const std::shared_ptr<Apartment>& owner, std::function<void()> task) {
    // Queued even for the calling thread's own STA: the reader holds the connection's lock.
    if (owner && owner->kind() == Apartment::Kind::kSingle) return owner->Queue(std::move(task));
    std::lock_guard lock(workMutex_);
    if (workStopping_) return false;
    work_.push_back(std::move(task));
    if (idleWorkers_ == 0 && workers_.size() < kMaxWorkers)
        workers_.emplace_back([this] { Worker(); });
    else
        workReady_.notify_one();
    return true;
}

void Endpoint::Worker() {
    std::unique_lock lock(workMutex_);
    for (;;) {
        ++idleWorkers_;
        workReady_.wait(lock, [&] { return !work_.empty() || workStopping_; });
        --idleWorkers_;
        if (work_.empty()) return;
        auto task = std::move(work_.front());
        work_.erase(work_.begin());
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace com::wire

namespace com {

size_t CoRemoteReferenceCount() {
    return wire::Endpoint::Get().RemoteReferences();
}

size_t CoHeldBackPeers() {
    size_t held = 0;
    for (const auto& connection : wire::Endpoint::Get().Connections())
        if (connection->held_back()) ++held;
    return held;
}

HRESULT CoSetRemoteReleaseNotifier(std::function<void()> notifier) {
    auto apartment = detail::Apartment::Current();
    if (!apartment) return E_UNEXPECTED;
    wire::Endpoint::Get().SetReleaseNotifier(apartment, std::move(notifier));
    return S_OK;
}

HRESULT CoServeClassUntilReleased(REFCLSID clsid, IUnknown* factory) {
    win::UniqueHandle stop(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::HANDLE stopHandle = stop.get();
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                       &cookie);
    if (FAILED(hr)) return hr;
    hr = CoSetRemoteReleaseNotifier([stopHandle, &cookie] {
        if (CoRemoteReferenceCount() != 0 || cookie == 0) return;
        CoRevokeClassObject(std::exchange(cookie, 0));
        win::SetEvent(stopHandle);
    });
    if (SUCCEEDED(hr)) hr = CoRunApartmentLoop(stopHandle);
    CoSetRemoteReleaseNotifier(nullptr);
    if (cookie != 0) CoRevokeClassObject(cookie);
    return hr;
}

}  // namespace com
