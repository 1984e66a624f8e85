// Automation values on the wire. A VARIANT is "(qv)": its VARTYPE and a D-Bus variant with
// the value: integers, doubles and booleans as D-Bus's own types, strings as "(baq)"
// (null flag and UTF-16 units, so any BSTR crosses unchanged), objects as "(yt)" (see
// wire.h), one-dimensional arrays as "(uiav)" (count, lower bound, elements), VT_VARIANT
// as a nested "(qv)". A by-reference VARIANT carries the value it points to.
#pragma once

#include "com/bstr.h"
#include "wire.h"

namespace com::wire {

// The type a by-reference VARTYPE points to.
constexpr VARTYPE WithoutByRef(VARTYPE vt) {
    return static_cast<VARTYPE>(vt & ~VT_BYREF);
}

// Appends `value` (writer side: any thread).
HRESULT WriteVariant(Connection& connection, sd_bus_message* m, const VARIANT& value);
// Reads one VARIANT into `*value` (VT_EMPTY before); `*sent` is the type it was sent as. A
// by-reference argument arrives as the value it pointed to (VT_BYREF set in `*sent`).
// I/O thread, under the connection's lock.
HRESULT ReadVariant(Connection& connection, sd_bus_message* m, VARIANT* value, VARTYPE* sent);

// Strings as "(baq)".
HRESULT WriteBstr(sd_bus_message* m, BSTR text);
HRESULT ReadBstr(sd_bus_message* m, BSTR* text);

// EXCEPINFO as "(q(baq)(baq)(baq)ui)".
HRESULT WriteExcepInfo(sd_bus_message* m, const EXCEPINFO& info);
HRESULT ReadExcepInfo(sd_bus_message* m, EXCEPINFO* info);

// The calling thread's error information, taken (GetErrorInfo) and written as
// "(b(baq)(baq)(baq)uay)"; reading sets it as the calling thread's error information later.
class ErrorRecord {
  public:
    void Take();  // after a failed call, on the callee's thread
    HRESULT Write(sd_bus_message* m) const;
    HRESULT Read(sd_bus_message* m);
    void Restore() const;  // on the caller's thread
    bool present() const { return present_; }

  private:
    bool present_ = false;
    Bstr source_, description_, helpFile_;
    DWORD helpContext_ = 0;
    GUID guid_{};
};

}  // namespace com::wire
