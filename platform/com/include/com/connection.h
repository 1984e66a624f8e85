// Connection points: how an object offers a source (event) interface, and a small
// implementation of a container with one connection point per source interface.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "com/automation.h"

namespace com {

struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
    using Base = IUnknown;
    struct CONNECTDATA {
        IUnknown* pUnk;
        DWORD dwCookie;
    };
    virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** copy) = 0;

  protected:
    ~IEnumConnections() = default;
};
using CONNECTDATA = IEnumConnections::CONNECTDATA;

struct IConnectionPoint : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
    using Base = IUnknown;
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

  protected:
    ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");
    using Base = IUnknown;
    virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
    using Base = IUnknown;
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};

inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHresult(0x80040200);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHresult(0x80040202);

// How long an event call to a sink of another process may wait for its answer before the
// sink is dropped; the environment variable STANDIN_EVENT_CALL_LIMIT_MS (milliseconds, read
// once per process) sets another.
inline constexpr std::chrono::milliseconds kEventCallLimit{5000};
std::chrono::milliseconds EventCallLimit();

// Offers the given source interfaces from an object (the owner answers
// IConnectionPointContainer by handing out this object). Sinks are kept until Unadvise;
// Fire calls them (outside any lock of the caller), Sinks() gives the current ones.
class ConnectionPoints {
  public:
    // `owner` is the container object; it is not referenced (the points live inside it).
    ConnectionPoints(IConnectionPointContainer* owner, std::vector<IID> sources);
    ~ConnectionPoints();
    ConnectionPoints(const ConnectionPoints&) = delete;
    ConnectionPoints& operator=(const ConnectionPoints&) = delete;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points);
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point);
    std::vector<ComPtr<IUnknown>> Sinks(REFIID source) const;
    // Calls member `id` of every sink of `source` as a method with `params` (source
    // interfaces are dispatch interfaces). A sink of another process that gives no answer
    // within EventCallLimit() is dropped as by Unadvise, with a line on standard error, and
    // the others still hear the event; any other failure ends the firing and is returned.
    HRESULT Fire(REFIID source, DISPID id, DISPPARAMS* params);

  private:
    class Point;
    std::vector<std::unique_ptr<Point>> points_;
};

}  // namespace com
