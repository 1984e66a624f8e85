// Helpers MAPI clients use: one property of an object, every row of a table, copies of a
// notification batch that outlive the sink call, and sinks called on the subscriber's thread.
#pragma once

#include <string>

#include "mapi/mapiinterfaces.h"
#include "mapi/property.h"

namespace mapi {

// The property `tag` of `object` in MAPI memory; MAPI_E_NOT_FOUND when it has none.
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value);

// One property of an object as a value; MAPI_E_NOT_FOUND when it has none.
HRESULT GetProperty(IMAPIProp* object, ULONG tag, Property* value);
HRESULT SetProperty(IMAPIProp* object, const Property& value);
// The tag of a named property of `object` (its id created when missing) with `type`.
HRESULT NamedTag(IMAPIProp* object, const GUID& set, LONG id, ULONG type, ULONG* tag);
HRESULT NamedTag(IMAPIProp* object, const GUID& set, const std::u16string& name, ULONG type,
                 ULONG* tag);

// Every row of a table (from the beginning), with optional columns and restriction;
// MAPI_E_TABLE_TOO_BIG when more than `maxRows` (0: no limit). Free with FreeProws.
HRESULT HrQueryAllRows(IMAPITable* table, SPropTagArray* columns, SRestriction* restriction,
                       SSortOrderSet* sort, LONG maxRows, SRowSet** rows);

// The bytes a flat copy of `count` notifications needs, and the copy itself: one block
// holding the notifications and everything they point to, valid after OnNotify returns.
SCODE ScCountNotifications(int count, const NOTIFICATION* notifications, ULONG* bytes);
SCODE ScCopyNotifications(int count, const NOTIFICATION* source, void* buffer, ULONG* bytes);

// A sink whose OnNotify runs on the calling thread: when it is in a single-threaded
// apartment, notifications are queued for it and run when it pumps; otherwise the sink
// itself is handed back.
HRESULT HrThisThreadAdviseSink(IMAPIAdviseSink* sink, IMAPIAdviseSink** wrapped);

inline constexpr HRESULT MAPI_E_TABLE_TOO_BIG = MakeHresult(0x80040403);

}  // namespace mapi
