// Stream, storage and persistence interfaces (declarations; structured storage implements
// them), and the task allocator their out-parameters use.
#pragma once

#include <cstdint>

#include "com/automation.h"
#include "win/time.h"

namespace com {

using win::FILETIME;
using LPOLESTR = OLECHAR*;
using SNB = OLECHAR**;  // a null-terminated list of element names

// Memory that these interfaces hand out through out-parameters, such as STATSTG::pwcsName, comes
// from CoTaskMemAlloc, and the receiver releases it with CoTaskMemFree.
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* memory);

// STGM flags.
inline constexpr DWORD STGM_READ = 0x00000000;
// The access mode sits in the low bits and the share mode in the 0x70 field, so a mode combines
// one value of each with |: STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE is 0x2 | 0x10 |
// 0x1000 = 0x1012. STGM_READ is zero, so it is the access of a mode with neither write bit set.
inline constexpr DWORD STGM_WRITE = 0x00000001;
inline constexpr DWORD STGM_READWRITE = 0x00000002;
// The share modes are values of one field, not separate bits. STGM_SHARE_DENY_READ (0x30) contains
// the bit of STGM_SHARE_DENY_WRITE (0x20), so compare `mode & 0x70` against a value instead of
// testing a single bit.
inline constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
inline constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
inline constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
inline constexpr DWORD STGM_PRIORITY = 0x00040000;
inline constexpr DWORD STGM_CREATE = 0x00001000;
inline constexpr DWORD STGM_CONVERT = 0x00020000;
// Zero, so `mode & STGM_FAILIFTHERE` is always 0. This value is what a mode means when neither
// STGM_CREATE nor STGM_CONVERT is set.
inline constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
// Zero as well: a mode is direct exactly when STGM_TRANSACTED is clear.
inline constexpr DWORD STGM_DIRECT = 0x00000000;
inline constexpr DWORD STGM_TRANSACTED = 0x00010000;
inline constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;

// Values of STATSTG::type, telling what kind of element an entry describes.
inline constexpr DWORD STGTY_STORAGE = 1;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STGTY_LOCKBYTES = 3;
inline constexpr DWORD STGTY_PROPERTY = 4;

// Values for the `origin` argument of IStream::Seek. The signed `move` is counted from the start,
// the current position or the end.
inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

// Values for the `flags` argument of Stat. With STATFLAG_NONAME no name is allocated, so the
// caller has nothing to free.
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;

// The only commit flag defined here, passed to IStream::Commit and IStorage::Commit.
inline constexpr DWORD STGC_DEFAULT = 0;

// Filled by the Stat methods of IStream, IStorage and ILockBytes, and by IEnumSTATSTG::Next for
// each element it returns. cbSize is 64-bit, so sizes above 4 GiB fit.
struct STATSTG {
    LPOLESTR pwcsName;  // CoTaskMemAlloc-ed unless STATFLAG_NONAME
    DWORD type;
    std::uint64_t cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

// An allocator object (OLE's task allocator has this interface).
struct IMalloc : IUnknown {
    // kIid and Base let ComObject's QueryInterface match this interface: InterfaceMatches compares
    // kIid, then walks Base up to IUnknown.
    static constexpr IID kIid = MakeGuid("00000002-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual void* Alloc(size_t size) = 0;
    virtual void* Realloc(void* memory, size_t size) = 0;
    virtual void Free(void* memory) = 0;
    virtual size_t GetSize(void* memory) = 0;
    virtual int DidAlloc(void* memory) = 0;
    virtual void HeapMinimize() = 0;

  protected:
    // Protected and non-virtual, so no one can delete an object through this interface; objects
    // end through Release.
    ~IMalloc() = default;
};

struct ISequentialStream : IUnknown {
    static constexpr IID kIid = MakeGuid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
    using Base = IUnknown;
    // `read` and `written` receive the byte counts actually transferred, which can be fewer than
    // `size`.
    virtual HRESULT Read(void* data, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;

  protected:
    ~ISequentialStream() = default;
};

// Because Base is ISequentialStream, a ComObject that lists IStream also answers a query for
// ISequentialStream::kIid: InterfaceMatches<IStream> misses its own IID, then recurses into
// ISequentialStream and matches.
struct IStream : ISequentialStream {
    static constexpr IID kIid = MakeGuid("0000000C-0000-0000-C000-000000000046");
    using Base = ISequentialStream;
    // `position` receives the new offset measured from the start of the stream.
    virtual HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* position) = 0;
    virtual HRESULT SetSize(std::uint64_t size) = 0;
    // Copies up to `size` bytes from the current position into `target`. `read` and `written`
    // report the two counts.
    virtual HRESULT CopyTo(IStream* target, std::uint64_t size, std::uint64_t* read,
                           std::uint64_t* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(std::uint64_t offset, std::uint64_t size, DWORD type) = 0;
    virtual HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t size, DWORD type) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Clone(IStream** copy) = 0;

  protected:
    ~IStream() = default;
};

struct IEnumSTATSTG : IUnknown {
    static constexpr IID kIid = MakeGuid("0000000D-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // Fills up to `count` entries of `items`. `fetched` receives how many were filled, and each
    // name in them is the caller's to free.
    virtual HRESULT Next(ULONG count, STATSTG* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATSTG** copy) = 0;

  protected:
    ~IEnumSTATSTG() = default;
};

struct IStorage : IUnknown {
    static constexpr IID kIid = MakeGuid("0000000B-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT CreateStream(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                 IStream** stream) = 0;
    virtual HRESULT OpenStream(LPCOLESTR name, void* reserved1, DWORD mode, DWORD reserved2,
                               IStream** stream) = 0;
    virtual HRESULT CreateStorage(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                  IStorage** storage) = 0;
    // `exclude` is an SNB, a list of element names ending in a null pointer.
    virtual HRESULT OpenStorage(LPCOLESTR name, IStorage* priority, DWORD mode, SNB exclude,
                                DWORD reserved, IStorage** storage) = 0;
    // Elements whose interface is in `excludeIids` (`excludeCount` of them) or whose name is in
    // `excludeNames` are left out of the copy.
    virtual HRESULT CopyTo(DWORD excludeCount, const IID* excludeIids, SNB excludeNames,
                           IStorage* target) = 0;
    virtual HRESULT MoveElementTo(LPCOLESTR name, IStorage* target, LPCOLESTR newName,
                                  DWORD flags) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                 IEnumSTATSTG** elements) = 0;
    virtual HRESULT DestroyElement(LPCOLESTR name) = 0;
    virtual HRESULT RenameElement(LPCOLESTR oldName, LPCOLESTR newName) = 0;
    virtual HRESULT SetElementTimes(LPCOLESTR name, const FILETIME* created,
                                    const FILETIME* accessed, const FILETIME* modified) = 0;
    virtual HRESULT SetClass(REFCLSID clsid) = 0;
    virtual HRESULT SetStateBits(DWORD bits, DWORD mask) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

  protected:
    ~IStorage() = default;
};

struct ILockBytes : IUnknown {
    static constexpr IID kIid = MakeGuid("0000000A-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // Addresses bytes by absolute offset and has no current position, unlike IStream.
    virtual HRESULT ReadAt(std::uint64_t offset, void* data, ULONG size, ULONG* read) = 0;
    virtual HRESULT WriteAt(std::uint64_t offset, const void* data, ULONG size, ULONG* written) = 0;
    virtual HRESULT Flush() = 0;
    virtual HRESULT SetSize(std::uint64_t size) = 0;
    virtual HRESULT LockRegion(std::uint64_t offset, std::uint64_t size, DWORD type) = 0;
    virtual HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t size, DWORD type) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

  protected:
    ~ILockBytes() = default;
};

struct IPersist : IUnknown {
    static constexpr IID kIid = MakeGuid("0000010C-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetClassID(CLSID* clsid) = 0;

  protected:
    ~IPersist() = default;
};

// With Base set to IPersist, an object listing this interface also answers IPersist and IUnknown
// queries.
struct IPersistStorage : IPersist {
    static constexpr IID kIid = MakeGuid("0000010A-0000-0000-C000-000000000046");
    using Base = IPersist;
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT InitNew(IStorage* storage) = 0;
    virtual HRESULT Load(IStorage* storage) = 0;
    virtual HRESULT Save(IStorage* storage, BOOL sameAsLoad) = 0;
    virtual HRESULT SaveCompleted(IStorage* storage) = 0;
    virtual HRESULT HandsOffStorage() = 0;

  protected:
    ~IPersistStorage() = default;
};

// A stream-based counterpart of IPersistStorage. GetSizeMax reports, as a 64-bit count, how many
// bytes Save may write.
struct IPersistStreamInit : IPersist {
    static constexpr IID kIid = MakeGuid("7FD52380-4E07-101B-AE2D-08002B2EC713");
    using Base = IPersist;
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(std::uint64_t* size) = 0;
    virtual HRESULT InitNew() = 0;

  protected:
    ~IPersistStreamInit() = default;
};

}  // namespace com
