// Calling automation objects of other programs (desk's Application, explorers, command bars)
// by member name, and receiving their events. A failed call raises HostError with the
// HRESULT as its number, so a procedure's one error handler reports it with its line label.
//
// User-interface thread only (the host's single-threaded apartment): events arrive there,
// through the apartment's queue, and run inside Qt's event loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "com/automation.h"
#include "com/connection.h"
#include "com/unknown.h"
#include "com/variant.h"

namespace plenara {

// A new object of the class registered under `progId` (in-process or a local server, as
// the registry says); throws HostError when it cannot be made.
com::ComPtr<com::IDispatch> CreateObject(std::u16string_view progId);

// Property read, property write and method call; all throw HostError on failure.
com::Variant GetProperty(com::IDispatch* object, std::u16string_view name,
                         std::vector<com::Variant> args = {});
void PutProperty(com::IDispatch* object, std::u16string_view name, com::Variant value);
com::Variant CallMethod(com::IDispatch* object, std::u16string_view name,
                        std::vector<com::Variant> args = {});

// The object a result holds; null for "Nothing" or a value that is no object.
com::ComPtr<com::IDispatch> ObjectOf(const com::Variant& value);
// A result as text ("" when it is none) and as a number (0 when it is none).
std::string TextOf(const com::Variant& value);
long LongOf(const com::Variant& value);

// One event connection: `handler` receives each event of `source` that `object` fires,
// with its arguments (last argument first, as DISPPARAMS keeps them). Unadvised when the
// connection goes; a handler may drop its own connection. Exceptions of the handler stay
// in the host.
class EventConnection {
  public:
    using Handler = std::function<void(com::DISPID id, com::DISPPARAMS& params)>;
    // Throws HostError when the object offers no such source.
    EventConnection(com::IDispatch* object, const com::IID& source, Handler handler);
    ~EventConnection();
    EventConnection(const EventConnection&) = delete;
    EventConnection& operator=(const EventConnection&) = delete;

  private:
    class Sink;
    com::ComPtr<com::IConnectionPoint> point_;
    com::ComPtr<Sink> sink_;
    com::DWORD cookie_ = 0;
};

}  // namespace plenara
