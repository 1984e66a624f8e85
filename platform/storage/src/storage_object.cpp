/*
 * Implements the IStorage object over a shared Docfile. Each Storage keeps the file, its own
 * directory entry id, the generation that entry had when the object was made, and its open mode.
 * Every method takes the file's lock and checks Live() before it touches entries, so a destroyed
 * or reused entry answers STG_E_REVERTED; changes also need Writable(). Creating and opening
 * children go through CreateElement or FindElement and then MakeStream or MakeStorage, all under
 * one hold. CopyTo and MoveElementTo take what they need under the lock, release it, and then
 * drive the target only through its interface, recursing into sub-storages.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "com/enumerator.h"
#include "elements.h"
#include "storage/storage.h"

namespace storage {

using namespace cfb;

namespace {

// True when the mode asks for write or read-write access; STGM_READ is zero, so read-only modes
// give false.
bool Writes(DWORD mode) {
    return (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
}

// Fits the enumerator's callback shape: mode 0 and default flags, so each STATSTG handed out
// carries its own CoTaskMemAlloc'd name and a grfMode of 0.
HRESULT HandOutStat(const DirEntry& entry, STATSTG* out) {
    return FillStat(entry, 0, STATFLAG_DEFAULT, out);
}

// A snapshot of a storage's elements, handed out one STATSTG at a time.
using ElementEnum = SnapshotEnumerator<IEnumSTATSTG, STATSTG, DirEntry, &HandOutStat>;

// A COM storage bound to one directory entry; its operations hold only while that entry keeps the
// generation recorded at construction.
class Storage final : public ComObject<Storage, IStorage> {
  public:
    // Reads the entry to record its generation, so the file's lock must be held and `id` must be a
    // valid entry; every caller in this file holds it.
    Storage(std::shared_ptr<Docfile> file, std::uint32_t id, DWORD mode)
        : file_(std::move(file)),
          id_(id),
          generation_(file_->ReadEntry(id).generation),
          mode_(mode) {}

    HRESULT CreateStream(LPCOLESTR name, DWORD mode, DWORD, DWORD, IStream** stream) override {
        if (stream == nullptr) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        // One hold for both: the new object reads its entry, which another thread's
        // element could otherwise move (the entries grow) or take over (a destroyed id).
        auto lock = file_->Lock();
        std::uint32_t id = 0;
        // An existing child of the same name makes this fail unless `mode` has STGM_CREATE, in
        // which case the old child is removed first, whatever its type.
        HRESULT hr = CreateElement(name, mode, EntryType::kStream, &id);
        return FAILED(hr) ? hr : MakeStream(file_, id, mode, stream);
    }
    HRESULT OpenStream(LPCOLESTR name, void*, DWORD mode, DWORD, IStream** stream) override {
        if (stream == nullptr) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        auto lock = file_->Lock();
        std::uint32_t id = 0;
        HRESULT hr = FindElement(name, mode, EntryType::kStream, &id);
        // A stream whose chain does not hold the size its entry claims is refused here, at open,
        // rather than on a later read.
        if (SUCCEEDED(hr)) hr = file_->CheckStream(id);
        return FAILED(hr) ? hr : MakeStream(file_, id, mode, stream);
    }
    HRESULT CreateStorage(LPCOLESTR name, DWORD mode, DWORD, DWORD, IStorage** storage) override {
        if (storage == nullptr) return STG_E_INVALIDPOINTER;
        *storage = nullptr;
        // One hold for both: the new object reads its entry, which another thread's
        // element could otherwise move (the entries grow) or take over (a destroyed id).
        auto lock = file_->Lock();
        std::uint32_t id = 0;
        HRESULT hr = CreateElement(name, mode, EntryType::kStorage, &id);
        return FAILED(hr) ? hr : MakeStorage(file_, id, mode, storage);
    }
    HRESULT OpenStorage(LPCOLESTR name, IStorage*, DWORD mode, SNB, DWORD,
                        IStorage** storage) override {
        if (storage == nullptr) return STG_E_INVALIDPOINTER;
        *storage = nullptr;
        auto lock = file_->Lock();
        std::uint32_t id = 0;
        HRESULT hr = FindElement(name, mode, EntryType::kStorage, &id);
        return FAILED(hr) ? hr : MakeStorage(file_, id, mode, storage);
    }
    HRESULT CopyTo(DWORD excludeCount, const IID* excludeIids, SNB excludeNames,
                   IStorage* target) override;
    HRESULT MoveElementTo(LPCOLESTR name, IStorage* target, LPCOLESTR newName,
                          DWORD flags) override;
    // Flushes the whole file, not only this storage's elements.
    HRESULT Commit(DWORD) override {
        auto lock = file_->Lock();
        return Live() ? file_->Flush() : STG_E_REVERTED;
    }
    HRESULT Revert() override { return S_OK; }  // direct mode: nothing is pending
    HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** elements) override {
        if (elements == nullptr) return STG_E_INVALIDPOINTER;
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        // The entries are copied under the lock, so the enumerator needs no lock and does not see
        // later changes to this storage.
        std::vector<DirEntry> items;
        for (std::uint32_t child : file_->Children(id_))
            items.push_back(file_->ReadEntry(child));
        *elements = MakeObject<ElementEnum>(std::move(items)).Detach();
        return S_OK;
    }
    HRESULT DestroyElement(LPCOLESTR name) override {
        auto lock = file_->Lock();
        std::uint32_t id = 0;
        // Any child type may be destroyed; the name is not checked for validity, only looked up.
        HRESULT hr = FindForChange(name, &id);
        return FAILED(hr) ? hr : file_->RemoveChild(id_, id);
    }
    HRESULT RenameElement(LPCOLESTR oldName, LPCOLESTR newName) override {
        if (!ValidElementName(newName)) return STG_E_INVALIDNAME;
        auto lock = file_->Lock();
        std::uint32_t id = 0;
        HRESULT hr = FindForChange(oldName, &id);
        if (FAILED(hr)) return hr;
        // A sibling that already has the new name is refused with STG_E_ACCESSDENIED, and that
        // includes the element itself when the name is unchanged.
        if (file_->FindChild(id_, newName) != kNoStream) return STG_E_ACCESSDENIED;
        return file_->RenameChild(id_, id, newName);
    }
    HRESULT SetElementTimes(LPCOLESTR name, const FILETIME* created, const FILETIME*,
                            const FILETIME* modified) override {
        auto lock = file_->Lock();
        std::uint32_t id = id_;
        // A null name targets this storage itself and only needs it to be live; otherwise the
        // named child is found. Write access is then checked either way.
        HRESULT hr = name == nullptr ? (Live() ? S_OK : STG_E_REVERTED) : FindForChange(name, &id);
        if (FAILED(hr)) return hr;
        if (!Writable()) return STG_E_ACCESSDENIED;
        if (created) file_->entry(id).created = win::FileTimeToUInt64(*created);
        if (modified) file_->entry(id).modified = win::FileTimeToUInt64(*modified);
        file_->MarkDirty();
        return S_OK;
    }
    HRESULT SetClass(REFCLSID clsid) override {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        if (!Writable()) return STG_E_ACCESSDENIED;
        file_->entry(id_).clsid = clsid;
        file_->MarkDirty();
        return S_OK;
    }
    HRESULT SetStateBits(DWORD bits, DWORD mask) override {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        if (!Writable()) return STG_E_ACCESSDENIED;
        DirEntry& e = file_->entry(id_);
        // Only the masked bits change: stateBits 1010, bits 0101, mask 0011 give (1010 & 1100) |
        // (0101 & 0011) = 1001.
        e.stateBits = (e.stateBits & ~mask) | (bits & mask);
        file_->MarkDirty();
        return S_OK;
    }
    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        // grfMode reports this object's open mode, not the entry's.
        return FillStat(file_->ReadEntry(id_), mode_, flags, stat);
    }

    // Records parent id, child id and generation for each child, so ReadElementStart can later
    // tell whether that very child still exists; storages are listed with size 0.
    HRESULT ListStats(std::vector<ElementStat>* elements) {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        elements->clear();
        // A reference into the file's data, used only while the lock is held.
        const std::vector<std::uint32_t>& children = file_->ChildrenOf(id_);
        elements->reserve(children.size());
        for (std::uint32_t child : children) {
            const DirEntry& entry = file_->ReadEntry(child);
            const bool stream = entry.type == EntryType::kStream;
            elements->push_back({entry.name, stream ? STGTY_STREAM : STGTY_STORAGE,
                                 stream ? entry.size : 0, id_, child, entry.generation});
        }
        return S_OK;
    }
    // Reads up to `count` bytes from the start of the named child; a missing name or a storage
    // gives STG_E_FILENOTFOUND.
    HRESULT ReadStart(std::u16string_view name, std::uint64_t count, std::vector<BYTE>* bytes) {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        return ReadChildStart(file_->FindChild(id_, name), count, bytes);
    }
    HRESULT ReadElementStart(const ElementStat& element, std::uint64_t count,
                             std::vector<BYTE>* bytes) {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        // An entry that is live with the generation it was listed with is still that child.
        if (element.parent != id_ || !file_->IsLive(element.entry, element.generation))
            return STG_E_FILENOTFOUND;
        return ReadChildStart(element.entry, count, bytes);
    }

  private:
    // The lock is held; `id` is a child of this storage or kNoStream.
    HRESULT ReadChildStart(std::uint32_t id, std::uint64_t count, std::vector<BYTE>* bytes) {
        if (id == kNoStream || file_->ReadEntry(id).type != EntryType::kStream)
            return STG_E_FILENOTFOUND;
        HRESULT hr = file_->CheckStream(id);  // the chain holds the size the entry claims
        if (FAILED(hr)) return hr;
        // Reads no more than the stream holds: a 100-byte stream with count 4096 gives size 100.
        const std::uint64_t size = std::min(file_->ReadEntry(id).size, count);
        // Both read paths pass the size as a ULONG, so a larger request is refused before any
        // allocation.
        if (size > std::numeric_limits<ULONG>::max()) return STG_E_INSUFFICIENTMEMORY;
        // Sizes of 64 KB and up take the piecewise path: 65536 does, 65535 is read in one call.
        if (size >= kPieceBytes) return ReadChildInPieces(id, size, bytes);
        bytes->resize(static_cast<size_t>(size));
        ULONG read = 0;
        hr = file_->ReadStream(id, 0, bytes->data(), static_cast<ULONG>(size), &read);
        // Trimmed to what was actually read on success, emptied on failure.
        bytes->resize(SUCCEEDED(hr) ? read : 0);
        return hr;
    }
    // A big stream through a small buffer, so its bytes are not zeroed before they are read.
    static constexpr std::uint64_t kPieceBytes = 64 * 1024;
    // Reserves capacity without zeroing and appends each 16 KB piece as it arrives; a failing or
    // zero-byte read empties the output and returns that read's result.
    HRESULT ReadChildInPieces(std::uint32_t id, std::uint64_t size, std::vector<BYTE>* bytes) {
        bytes->clear();
        bytes->reserve(static_cast<size_t>(size));  // the chain holds `size` bytes: checked
        BYTE piece[16 * 1024];
        for (std::uint64_t at = 0; at < size;) {
            ULONG read = 0;
            // For size 40000 the pieces are 16384, 16384 and 7232 bytes.
            const auto want = static_cast<ULONG>(std::min<std::uint64_t>(size - at, sizeof piece));
            HRESULT hr = file_->ReadStream(id, at, piece, want, &read);
            if (FAILED(hr) || read == 0) {
                bytes->clear();
                return hr;
            }
            bytes->insert(bytes->end(), piece, piece + read);
            at += read;
        }
        return S_OK;
    }

    // The entry must still carry the generation it had when this object was made.
    bool Live() const { return file_->IsLive(id_, generation_); }
    // Needs both the file to be writable and this object's own mode to ask for writing.
    bool Writable() const { return file_->writable() && Writes(mode_); }

    // The caller holds the file's lock.
    HRESULT CreateElement(LPCOLESTR text, DWORD mode, EntryType type, std::uint32_t* id) {
        size_t length = 0;
        if (!ValidElementName(text, &length)) return STG_E_INVALIDNAME;
        // Uses the length measured during validation rather than scanning the name again.
        const std::u16string_view name(text, length);
        if (!Live()) return STG_E_REVERTED;
        if (!Writable()) return STG_E_ACCESSDENIED;
        std::uint32_t existing = file_->FindChild(id_, name);
        if (existing != kNoStream) {
            if ((mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
            HRESULT hr = file_->RemoveChild(id_, existing);
            if (FAILED(hr)) return hr;
        }
        return file_->AddChild(id_, name, type, id);
    }
    // The caller holds the file's lock.
    HRESULT FindElement(LPCOLESTR name, DWORD mode, EntryType type, std::uint32_t* id) {
        if (name == nullptr) return STG_E_INVALIDPOINTER;
        if (!Live()) return STG_E_REVERTED;
        if (Writes(mode) && !Writable()) return STG_E_ACCESSDENIED;
        *id = file_->FindChild(id_, name);
        if (*id == kNoStream || file_->ReadEntry(*id).type != type) return STG_E_FILENOTFOUND;
        return S_OK;
    }
    // Caller holds the file's lock; accepts a child of either type and always needs write access.
    HRESULT FindForChange(LPCOLESTR name, std::uint32_t* id) {
        if (name == nullptr) return STG_E_INVALIDPOINTER;
        if (!Live()) return STG_E_REVERTED;
        if (!Writable()) return STG_E_ACCESSDENIED;
        *id = file_->FindChild(id_, name);
        return *id == kNoStream ? STG_E_FILENOTFOUND : S_OK;
    }

    // Shared with every object opened on the same file.
    std::shared_ptr<Docfile> file_;
    const std::uint32_t id_;
    // Compared with the entry's current generation by Live().
    const std::uint32_t generation_;
    const DWORD mode_;
};

// With STGM_CREATE, a target element of the same name is replaced rather than refused.
constexpr DWORD kCopyMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr DWORD kReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// `names` is a null-terminated array; a null SNB excludes nothing.
bool Excluded(const std::u16string& name, SNB names) {
    for (SNB n = names; n != nullptr && *n != nullptr; ++n)
        if (cfb::CompareNames(name, *n) == 0) return true;
    return false;
}

// A size of all ones copies everything from the source's current position to its end.
HRESULT CopyStream(IStream* source, IStorage* target, LPCOLESTR name) {
    ComPtr<IStream> copy;
    HRESULT hr = target->CreateStream(name, kCopyMode, 0, 0, copy.Put());
    if (FAILED(hr)) return hr;
    return source->CopyTo(copy.Get(), ~std::uint64_t{0}, nullptr, nullptr);
}

}  // namespace

// Copies every element (less the excluded kinds and names) into `target`; sub-storages
// that exist there are merged, streams replaced. The file's lock is not held while the
// target is called, which may be the same file.
HRESULT Storage::CopyTo(DWORD excludeCount, const IID* excludeIids, SNB excludeNames,
                        IStorage* target) {
    if (target == nullptr) return STG_E_INVALIDPOINTER;
    bool skipStreams = false, skipStorages = false;
    // A null IID array is treated as excluding no kinds, whatever the count.
    for (DWORD i = 0; i < excludeCount && excludeIids != nullptr; ++i) {
        skipStreams |= excludeIids[i] == IStream::kIid;
        skipStorages |= excludeIids[i] == IStorage::kIid;
    }
    std::vector<DirEntry> children;
    CLSID clsid{};
    {
        // Children are copied as entries, so changes to this storage during the copy do not alter
        // the list; a child removed meanwhile fails to open and ends the copy with that error.
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        for (std::uint32_t child : file_->Children(id_))
            children.push_back(file_->ReadEntry(child));
        clsid = file_->ReadEntry(id_).clsid;
    }
    // A failure here is returned before any child is copied, because the loop checks `hr` first.
    HRESULT hr = target->SetClass(clsid);
    for (const DirEntry& child : children) {
        // The first failing child stops the copy; later children are not attempted.
        if (FAILED(hr)) return hr;
        if (Excluded(child.name, excludeNames)) continue;
        if (child.type == EntryType::kStream && !skipStreams) {
            ComPtr<IStream> source;
            hr = OpenStream(child.name.c_str(), nullptr, kReadMode, 0, source.Put());
            if (SUCCEEDED(hr)) hr = CopyStream(source.Get(), target, child.name.c_str());
        } else if (child.type == EntryType::kStorage && !skipStorages) {
            ComPtr<IStorage> source, copy;
            hr = OpenStorage(child.name.c_str(), nullptr, kReadMode, nullptr, 0, source.Put());
            // A sub-storage already in the target is opened and merged into; only when that open
            // fails is one created.
            if (SUCCEEDED(hr) && FAILED(target->OpenStorage(child.name.c_str(), nullptr,
                                                            STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                                            nullptr, 0, copy.Put())))
                hr = target->CreateStorage(child.name.c_str(), kCopyMode, 0, 0, copy.Put());
            // The recursion passes no exclusions, so excluded kinds and names apply to the top
            // level only.
            if (SUCCEEDED(hr)) hr = source->CopyTo(0, nullptr, nullptr, copy.Get());
        }
    }
    return hr;
}

// Copies the element into `target` under `newName`, then, for a move, destroys the source.
HRESULT Storage::MoveElementTo(LPCOLESTR name, IStorage* target, LPCOLESTR newName, DWORD flags) {
    if (target == nullptr || name == nullptr || newName == nullptr) return STG_E_INVALIDPOINTER;
    if (!ValidElementName(newName)) return STG_E_INVALIDNAME;
    constexpr DWORD kMove = 0;  // STGMOVE_MOVE; 1 is STGMOVE_COPY
    EntryType type;
    {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        // A copy needs only read access here; a move also needs write access to remove the source.
        if (flags == kMove && !Writable()) return STG_E_ACCESSDENIED;
        std::uint32_t id = file_->FindChild(id_, name);
        if (id == kNoStream) return STG_E_FILENOTFOUND;
        type = file_->ReadEntry(id).type;
    }
    HRESULT hr;
    if (type == EntryType::kStream) {
        ComPtr<IStream> source;
        // OpenStream takes the lock again, so an element destroyed since the check above fails
        // here.
        hr = OpenStream(name, nullptr, kReadMode, 0, source.Put());
        if (SUCCEEDED(hr)) hr = CopyStream(source.Get(), target, newName);
    } else {
        ComPtr<IStorage> source, copy;
        hr = OpenStorage(name, nullptr, kReadMode, nullptr, 0, source.Put());
        // Unlike CopyTo, an existing storage of that name in the target is replaced, not merged.
        if (SUCCEEDED(hr)) hr = target->CreateStorage(newName, kCopyMode, 0, 0, copy.Put());
        if (SUCCEEDED(hr)) hr = source->CopyTo(0, nullptr, nullptr, copy.Get());
    }
    // The source is destroyed only after a full copy; if that fails, the copy stays in the target.
    if (SUCCEEDED(hr) && flags == kMove) hr = DestroyElement(name);
    return hr;
}

// Works only on this module's Storage objects; any other IStorage, or a null output, gives
// E_NOINTERFACE.
HRESULT ListElementStats(IStorage* storage, std::vector<ElementStat>* elements) {
    auto* ours = dynamic_cast<Storage*>(storage);
    if (ours == nullptr || elements == nullptr) return E_NOINTERFACE;
    return ours->ListStats(elements);
}

bool IsOwnStorage(IStorage* storage) {
    return dynamic_cast<Storage*>(storage) != nullptr;
}

// Same check as ListElementStats, then reads up to `count` bytes from the named stream's start.
HRESULT ReadStreamStart(IStorage* storage, std::u16string_view name, std::uint64_t count,
                        std::vector<BYTE>* bytes) {
    auto* ours = dynamic_cast<Storage*>(storage);
    if (ours == nullptr || bytes == nullptr) return E_NOINTERFACE;
    return ours->ReadStart(name, count, bytes);
}

// Rejected with STG_E_FILENOTFOUND when the listed child has since been destroyed or replaced, or
// belongs to another storage.
HRESULT ReadElementStart(IStorage* storage, const ElementStat& element, std::uint64_t count,
                         std::vector<BYTE>* bytes) {
    auto* ours = dynamic_cast<Storage*>(storage);
    if (ours == nullptr || bytes == nullptr) return E_NOINTERFACE;
    return ours->ReadElementStart(element, count, bytes);
}

bool ValidElementName(LPCOLESTR name) {
    size_t length = 0;
    return ValidElementName(name, &length);
}

bool ValidElementName(LPCOLESTR name, size_t* length) {
    if (name == nullptr || name[0] == 0) return false;
    size_t n = 0;
    for (; name[n] != 0; ++n) {
        if (n >= kMaxElementName) return false;
        // The characters refused all lie at or below the backslash.
        const char16_t c = name[n];
        if (c <= u'\\' && (c == u'/' || c == u'\\' || c == u':' || c == u'!')) return false;
    }
    *length = n;
    return true;
}

// Zeroes `stat` first; unless STATFLAG_NONAME is set, pwcsName is allocated with CoTaskMemAlloc
// and the caller must free it with CoTaskMemFree.
HRESULT FillStat(const DirEntry& entry, DWORD mode, DWORD flags, STATSTG* stat) {
    *stat = STATSTG{};
    if ((flags & STATFLAG_NONAME) == 0) {
        auto* name =
            static_cast<OLECHAR*>(CoTaskMemAlloc((entry.name.size() + 1) * sizeof(OLECHAR)));
        if (name == nullptr) return STG_E_INSUFFICIENTMEMORY;
        // Copies the terminating zero as well.
        std::memcpy(name, entry.name.c_str(), (entry.name.size() + 1) * sizeof(OLECHAR));
        stat->pwcsName = name;
    }
    stat->type = entry.type == EntryType::kStream ? STGTY_STREAM : STGTY_STORAGE;
    // Only streams report a size; storages report 0.
    stat->cbSize = entry.type == EntryType::kStream ? entry.size : 0;
    stat->ctime = win::UInt64ToFileTime(entry.created);
    stat->mtime = win::UInt64ToFileTime(entry.modified);
    stat->grfMode = mode;
    stat->clsid = entry.clsid;
    stat->grfStateBits = entry.stateBits;
    return S_OK;
}

// An allocation failure becomes STG_E_INSUFFICIENTMEMORY; other exceptions pass through. The
// caller must hold the file's lock, since the constructor reads the entry.
HRESULT MakeStorage(std::shared_ptr<Docfile> file, std::uint32_t id, DWORD mode,
                    IStorage** storage) {
    try {
        *storage = MakeObject<Storage>(std::move(file), id, mode).Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

}  // namespace storage
