#include "com/connection.h"

#include <algorithm>
#include <mutex>

#include "com/enumerator.h"
#include "com/remote.h"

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

HRESULT HandOutHeld(const HeldConnection& stored, CONNECTDATA* out) {
    *out = CONNECTDATA{stored.sink.Get(), stored.cookie};
    stored.sink->AddRef();
    return S_OK;
}

using PointEnum = SnapshotEnumerator<IEnumConnectionPoints, IConnectionPoint*,
                                     ComPtr<IConnectionPoint>, &HandOutPoint>;
using ConnectionEnum =
    SnapshotEnumerator<IEnumConnections, CONNECTDATA, HeldConnection, &HandOutHeld>;

}  // namespace

// One connection point; it lives inside its container and shares the container's count.
class ConnectionPoints::Point final : public IConnectionPoint {
  public:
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
        ComPtr<IUnknown> connected;
        if (FAILED(sink->QueryInterface(source_, connected.PutVoid())))
            return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(mutex_);
        *cookie = ++lastCookie_;
        sinks_.push_back({connected, *cookie});
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        ComPtr<IUnknown> gone;  // released after the lock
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

  private:
    struct Sink {
        ComPtr<IUnknown> sink;
        DWORD cookie;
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

}  // namespace com
