// Messages on storages: an IMessage whose properties, recipients, attachments and embedded
// messages live in a compound-file storage in the Outlook item file layout (.msg), the way
// packages and byte streams carry messages between mailboxes.
#pragma once

#include "com/objidl.h"
#include "mapi/mapiinterfaces.h"

namespace mapi {

using com::IMalloc;
using com::IStorage;

// MAPI's allocation functions, as OpenIMsgOnIStg takes them.
using AllocateBufferFn = SCODE(ULONG size, void** buffer);
using AllocateMoreFn = SCODE(ULONG size, void* parent, void** buffer);
using FreeBufferFn = ULONG(void* buffer);
// Called with the caller's value when a message opened by OpenIMsgOnIStg goes.
using MsgCallReleaseFn = void(ULONG callerData, IMessage* message);

// An IMessage session: messages opened in it; closing it leaves them usable (each holds its
// storage).
struct MessageSession;

// How deep embedded messages may nest in a message on a storage (a message attached to a
// message counts one level); deeper ones do not read.
inline constexpr int kMostEmbeddedMessages = 16;
// The storage of an attachment that holds an embedded message.
inline constexpr char16_t kEmbeddedMessageStorage[] = u"__substg1.0_3701000D";

// Do not commit the storage on SaveChanges (the caller commits it).
inline constexpr ULONG IMSG_NO_ISTG_COMMIT = 0x00000001;

// The process's default allocator (malloc/free); the same object every time.
IMalloc* MAPIGetDefaultMalloc();
SCODE OpenIMsgSession(IMalloc* malloc, ULONG flags, MessageSession** session);
void CloseIMsgSession(MessageSession* session);

// A message on `storage`: an empty storage gives an empty message, one holding a message
// gives that message (MAPI_E_CORRUPT_DATA when its layout does not hold together). Changes
// reach the storage with SaveChanges, which writes the whole message and commits the
// storage (unless IMSG_NO_ISTG_COMMIT). `session`, the allocation functions, `malloc` and
// `support` may be null; the service's own allocation is used.
SCODE OpenIMsgOnIStg(MessageSession* session, AllocateBufferFn* allocateBuffer,
                     AllocateMoreFn* allocateMore, FreeBufferFn* freeBuffer, IMalloc* malloc,
                     void* support, IStorage* storage, MsgCallReleaseFn* callRelease,
                     ULONG callerData, ULONG flags, IMessage** message);

}  // namespace mapi
