// MAPI memory: a buffer from MAPIAllocateBuffer owns the blocks later tied to it with
// MAPIAllocateMore, and MAPIFreeBuffer of the first frees them all.
#pragma once

#include <memory>

#include "mapi/mapidefs.h"

namespace mapi {

SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
ULONG MAPIFreeBuffer(void* buffer);

// Frees a MAPI buffer when it goes.
struct MapiFree {
    void operator()(void* buffer) const { MAPIFreeBuffer(buffer); }
};
template <class T>
using MapiPtr = std::unique_ptr<T, MapiFree>;

}  // namespace mapi
