/*
 * Implements connection points through which an object fires events at its sinks. ConnectionPoints
 * holds one Point per source interface given to its constructor; each Point keeps the sinks
 * attached by Advise, each under a cookie of its own, and counts its references on the owning
 * container. Enumerators of points and of connections are snapshots taken when they are asked for.
 * Fire calls Invoke with DISPATCH_METHOD on each sink still advised; a sink of another process
 * that does not answer within EventCallLimit is unadvised and reported on standard error, and any
 * other failure ends the firing.
 */
#include "com/connection.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "com/enumerator.h"
#include "com/remote.h"
#include "win/guid.h"
#include "wire.h"

namespace com {

namespace {

HRESULT HandOutPoint(const ComPtr<IConnectionPoint>& point, IConnectionPoint** out) {
    return point.CopyTo(out);
}

// A connection as an enumerator keeps it: the sink with a reference of its own.
struct HeldConnection {
    ComPtr<IUnknown> sink;
    DWORD cookie;
};

// The caller receives pUnk with a reference of its own to release; the snapshot keeps its own
// reference.
HRESULT HandOutHeld(const HeldConnection& stored, CONNECTDATA* out) {
    *out = CONNECTDATA{stored.sink.Get(), stored.cookie};
    stored.sink->AddRef();
    return S_OK;
}

// One line on standard error (a single write, so lines of threads do not mix): which sink
// went, and why.
void ReportDroppedSink(REFIID source, DWORD cookie, IUnknown* sink,
                       std::chrono::milliseconds limit) {
    // Names the proxy's connection when the sink is a proxy; any other sink is shown as "?".
    const wire::ProxyBase* proxy = wire::AsProxy(sink);
    char line[256];
    int length = std::snprintf(
        line, sizeof line,
        "com: dropped event sink %lu of %s on connection %s: no answer to an event call within "
        "%lld ms\n",
        static_cast<unsigned long>(cookie), win::GuidToString(source).c_str(),
        proxy ? proxy->connection()->name().c_str() : "?", static_cast<long long>(limit.count()));
    // A negative length is an encoding error; a length of sizeof line or more means the text was
    // cut, so at most 255 characters are written.
    if (length <= 0) return;
    [[maybe_unused]] auto written = ::write(
        STDERR_FILENO, line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

using PointEnum = SnapshotEnumerator<IEnumConnectionPoints, IConnectionPoint*,
                                     ComPtr<IConnectionPoint>, &HandOutPoint>;
using ConnectionEnum =
    SnapshotEnumerator<IEnumConnections, CONNECTDATA, HeldConnection, &HandOutHeld>;

}  // namespace

// One connection point; it lives inside its container and shares the container's count.
class ConnectionPoints::Point final : public IConnectionPoint {
  public:
    // owner_ holds no reference: the Point lives inside its container and goes with it.
    Point(IConnectionPointContainer* owner, IID source) : owner_(owner), source_(source) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid != IUnknown::kIid && iid != IConnectionPoint::kIid) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    // Both counts go to the container, so a held connection point keeps its whole container alive.
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }

    HRESULT GetConnectionInterface(IID* iid) override {
        if (iid == nullptr) return E_POINTER;
        *iid = source_;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (container == nullptr) return E_POINTER;
        owner_->AddRef();
        *container = owner_;
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) return E_POINTER;
        ComPtr<IDispatch> connected;
        // The sink must answer the source interface itself; the pointer it returns is stored and
        // called as IDispatch, not the IUnknown passed in.
        if (FAILED(sink->QueryInterface(source_, connected.PutVoid())))
            return CONNECT_E_CANNOTCONNECT;
        const bool remote = wire::AsProxy(connected.Get()) != nullptr;
        std::lock_guard lock(mutex_);
        *cookie = ++lastCookie_;
        sinks_.push_back({connected, *cookie, remote});
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        // Declared before the lock, so it is destroyed after the lock is released: the sink's
        // Release then runs without mutex_ held, and a Release that calls back into this point
        // does not block on it.
        ComPtr<IDispatch> gone;  // released after the lock
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [&](const Sink& s) { return s.cookie == cookie; });
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        gone = it->sink;
        sinks_.erase(it);
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** connections) override {
        if (connections == nullptr) return E_POINTER;
        // Copied under the lock; the enumerator then works on its own list while sinks come and
        // go.
        std::vector<HeldConnection> items;
        {
            std::lock_guard lock(mutex_);
            for (const Sink& s : sinks_)
                items.push_back({s.sink, s.cookie});
        }
        *connections = MakeObject<ConnectionEnum>(std::move(items)).Detach();
        return S_OK;
    }

    const IID& source() const { return source_; }
    std::vector<ComPtr<IUnknown>> Sinks() const {
        std::lock_guard lock(mutex_);
        std::vector<ComPtr<IUnknown>> result;
        for (const Sink& s : sinks_)
            result.push_back(s.sink);
        return result;
    }

    HRESULT Fire(DISPID id, DISPPARAMS* params) {
        std::vector<Sink> sinks;
        {
            std::lock_guard lock(mutex_);
            // The sinks are called from this copy without the lock, so a sink may Advise or
            // Unadvise during its Invoke.
            sinks = sinks_;
        }
        const std::chrono::milliseconds limit = EventCallLimit();
        for (const Sink& s : sinks) {
            // One dropped while an earlier sink was called (by an event fired meanwhile) is
            // not waited for again.
            if (!Advised(s.cookie)) continue;
            std::optional<wire::CallTimeLimit> limited;  // the proxy's Invoke is the limited call
            // Only sinks of other processes are limited; a local sink's Invoke runs as long as it
            // takes.
            if (s.remote) limited.emplace(limit);
            HRESULT hr =
                s.sink->Invoke(id, IID{}, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr);
            // The limit ends here, before Unadvise and the report, and is not carried to the next
            // sink.
            limited.reset();
            // The report is written only when this call removed the sink, so one removed elsewhere
            // meanwhile is not reported twice.
            if (hr == RPC_E_TIMEOUT) {
                // A client that does not answer would hold every caller that fires.
                if (SUCCEEDED(Unadvise(s.cookie)))
                    ReportDroppedSink(source_, s.cookie, s.sink.Get(), limit);
                continue;
            }
            // Any other failure stops the event: later sinks are not called and the caller gets
            // hr.
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

  private:
    bool Advised(DWORD cookie) const {
        std::lock_guard lock(mutex_);
        return std::any_of(sinks_.begin(), sinks_.end(),
                           [&](const Sink& s) { return s.cookie == cookie; });
    }

    struct Sink {
        ComPtr<IDispatch> sink;  // what the sink answered for source_, a dispatch interface
        DWORD cookie;
        bool remote;  // a proxy of an object of another process
    };
    IConnectionPointContainer* owner_;
    IID source_;
    mutable std::mutex mutex_;  // guards sinks_ and lastCookie_
    std::vector<Sink> sinks_;
    DWORD lastCookie_ = 0;
};

ConnectionPoints::ConnectionPoints(IConnectionPointContainer* owner, std::vector<IID> sources) {
    for (const IID& source : sources) {
        // Source interfaces are dispatch interfaces: sinks of other processes answer them.
        detail::NoteDispatchInterface(source);
        // Points keep the order of `sources`; lookups by source take the first match.
        points_.push_back(std::make_unique<Point>(owner, source));
    }
}

ConnectionPoints::~ConnectionPoints() = default;

HRESULT ConnectionPoints::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points == nullptr) return E_POINTER;
    std::vector<ComPtr<IConnectionPoint>> items;
    for (const auto& point : points_)
        items.emplace_back(point.get());
    *points = MakeObject<PointEnum>(std::move(items)).Detach();
    return S_OK;
}

HRESULT ConnectionPoints::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    // Its AddRef counts on the container, like every Point's.
    for (const auto& candidate : points_) {
        if (candidate->source() == iid) {
            candidate->AddRef();
            *point = candidate.get();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

std::vector<ComPtr<IUnknown>> ConnectionPoints::Sinks(REFIID source) const {
    for (const auto& point : points_)
        if (point->source() == source) return point->Sinks();
    return {};
}

HRESULT ConnectionPoints::Fire(REFIID source, DISPID id, DISPPARAMS* params) {
    for (const auto& point : points_)
        if (point->source() == source) return point->Fire(id, params);
    return S_OK;
}

std::chrono::milliseconds EventCallLimit() {
    // Computed on first use as a function-local static, so changes to the environment afterwards
    // have no effect.
    static const std::chrono::milliseconds limit = [] {
        const char* text = std::getenv("STANDIN_EVENT_CALL_LIMIT_MS");
        // atoll gives 0 for text that is not a number, and zero or negative values fall back to
        // kEventCallLimit: "250" gives 250 ms, "abc" the default.
        long long value = text != nullptr ? std::atoll(text) : 0;
        return value > 0 ? std::chrono::milliseconds(value) : kEventCallLimit;
    }();
    return limit;
}

}  // namespace com
