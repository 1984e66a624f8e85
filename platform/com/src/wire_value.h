// Automation values on the wire. A VARIANT is "(qv)": its VARTYPE and a D-Bus variant with
// the value: integers, doubles and booleans as D-Bus's own types, strings as "(baq)"
// (null flag and UTF-16 units, so any BSTR crosses unchanged), objects as "(yt)" (see
// wire.h), one-dimensional arrays as "(uiav)" (count, lower bound, elements), VT_VARIANT
// as a nested "(qv)". A by-reference VARIANT carries the value it points to.
//
// Lists of values (an Invoke's arguments, its result with the by-reference arguments) are
// "ay", followed by "a(qv)" only when some value needs it. The byte array starts with what
// the message puts before the values (an Invoke's fixed fields, say), then one byte, 1 when
// the "a(qv)" follows and 0 when not, then one record per value, in order; the "a(qv)" holds
// the values a record cannot hold, in the same order. A record is the VARTYPE as sent (2
// bytes) and, for scalars and strings, the value: 1, 2, 4 or 8 bytes as the type says, a
// string as its length in UTF-16 units (4 bytes, 0xFFFFFFFF for a null BSTR) and the units.
// Objects, arrays and by-reference VARIANTs have no value in their record: theirs is the
// next "(qv)" of the list, which must carry the same VARTYPE. Numbers are in the host's byte
// order (both ends run on the same machine) and records are not aligned. A list of scalars
// and strings is thus one field that sd-bus copies in one piece.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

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

// The values of one list, by pointer: a few without an allocation.
class ValueRefs {
  public:
    void Add(const VARIANT* value);
    std::span<const VARIANT* const> values() const {
        return more_.empty() ? std::span<const VARIANT* const>(few_, size_)
                             : std::span<const VARIANT* const>(more_);
    }

  private:
    static constexpr size_t kFew = 8;
    const VARIANT* few_[kFew] = {};
    size_t size_ = 0;
    std::vector<const VARIANT*> more_;  // all of them, once there are more than kFew
};

// Appends `values` as "ay" (and "a(qv)" when some value needs it), the byte array starting
// with the bytes of `head` (any thread).
HRESULT WriteValues(Connection& connection, sd_bus_message* m,
                    std::span<const VARIANT* const> values,
                    std::initializer_list<std::span<const std::uint8_t>> head = {});

// What an Invoke's byte array starts with (before the DISPIDs of its named arguments, then
// the records); both ends are of one build, so it crosses as it lies in memory.
struct InvokeHead {
    DISPID member = 0;
    LCID locale = 0;
    std::uint32_t named = 0;  // named arguments: their DISPIDs follow
    WORD flags = 0;
    std::uint8_t wantResult = 0;  // 0 or 1
    std::uint8_t unused = 0;  // 0; anything else is refused (kept for a later mark)
};
static_assert(sizeof(InvokeHead) == 16, "no padding crosses the wire");

// Reads a list written by WriteValues one value at a time (I/O thread, under the
// connection's lock). The message must outlive the reader: records are read in place.
class ValuesReader {
  public:
    ValuesReader(Connection& connection, sd_bus_message* m) : connection_(connection), m_(m) {}
    HRESULT Open();  // reads the byte array
    // The next `size` bytes of the head (after Open, before Start), or null when fewer are
    // left.
    const std::uint8_t* Head(size_t size);
    // After the head: reads whether the list of other values follows and enters it.
    HRESULT Start();
    bool AtEnd() const { return at_ == end_; }
    // The next value into `*value` (VT_EMPTY before); `*sent` as ReadVariant says.
    HRESULT Next(VARIANT* value, VARTYPE* sent);
    // After the last value: every record and every other value was read.
    HRESULT Close();

  private:
    Connection& connection_;
    sd_bus_message* const m_;
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    bool others_ = false;  // the list of other values follows the byte array
};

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
