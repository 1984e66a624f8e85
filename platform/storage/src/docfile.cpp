// Allocation, stream data and the directory of a compound file.
#include "docfile.h"

#include <algorithm>
#include <cstring>

#include "fixed_bytes.h"
#include "win/time.h"

namespace storage {

using namespace cfb;

namespace {

std::uint64_t Now() {
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    return win::FileTimeToUInt64(now);
}

// Room for a chain of `sectors` in one step when it grows (at least doubling, as a push
// would), not a step per doubling while its sectors are added one by one.
void ReserveChain(std::vector<std::uint32_t>* chain, std::uint64_t sectors) {
    if (sectors > chain->capacity())
        chain->reserve(std::max<size_t>(static_cast<size_t>(sectors), chain->capacity() * 2));
}

}  // namespace

Docfile::Docfile(ILockBytes* bytes, DWORD mode)
    : bytes_(bytes), mode_(mode), writable_((mode & (STGM_WRITE | STGM_READWRITE)) != 0) {
    fixed_ = FixedBytesOf(bytes, &fixedSize_);
}

Docfile::~Docfile() {
    if (writable_ && dirty_) Flush();  // nobody is left to hear of a failure
    if (keepsState_ && !dirty_ && problem_.empty()) KeepState();
}

HRESULT Docfile::Create(ILockBytes* bytes, DWORD mode, std::shared_ptr<Docfile>* file) {
    if (bytes == nullptr || file == nullptr) return STG_E_INVALIDPOINTER;
    std::shared_ptr<Docfile> created(new Docfile(bytes, mode | STGM_READWRITE));
    HRESULT hr = bytes->SetSize(0);
    if (FAILED(hr)) return hr;
    DirEntry root;
    root.name = u"Root Entry";
    root.type = EntryType::kRoot;
    root.modified = Now();
    created->entries_.push_back(root);
    created->children_[kRoot];
    created->SetTreeFlag(kRoot, kTreeRedBlack);
    created->ChainSlot(kRoot).loaded = true;
    created->dirty_ = true;
    created->keepsState_ = true;
    auto lock = created->Lock();
    hr = created->Flush();
    if (FAILED(hr)) return hr;
    *file = std::move(created);
    return S_OK;
}

HRESULT Docfile::Open(ILockBytes* bytes, DWORD mode, std::shared_ptr<Docfile>* file) {
    if (bytes == nullptr || file == nullptr) return STG_E_INVALIDPOINTER;
    std::shared_ptr<Docfile> opened(new Docfile(bytes, mode));
    // A kept state holds the sectors its last commit left in use already.
    if (!opened->writable_ || !opened->TakeKeptState()) {
        HRESULT hr = opened->Load();
        if (FAILED(hr)) return hr;
        // The first commit encodes everything again (the bytes may be another writer's).
        opened->NoteAllEntries();
        opened->fatImage_.NoteAll(opened->fatSectors_.size());
        opened->miniFatImage_.NoteAll(opened->miniFatChain_.size());
        opened->HoldSectorsInUse(false);
    }
    opened->keepsState_ = opened->writable_;  // only a state that loaded in full is kept
    *file = std::move(opened);
    return S_OK;
}

bool Docfile::IsLive(std::uint32_t id, std::uint32_t generation) const {
    return id < entries_.size() && entries_[id].type != EntryType::kUnused &&
           entries_[id].generation == generation;
}

// ---- sectors ----------------------------------------------------------------------------

HRESULT Docfile::ReadSectors(std::uint32_t sector, std::uint64_t offsetInSector, void* data,
                             std::uint64_t size) {
    std::uint64_t position = ((std::uint64_t{sector} + 1) << sectorShift_) + offsetInSector;
    auto* out = static_cast<BYTE*>(data);
    if (fixed_ != nullptr) {
        // In place, without a call through the lock-bytes (whose size is the file's); a short
        // last sector reads as zeros past the end, as below.
        std::uint64_t count = position >= fixedSize_ ? 0 : std::min(size, fixedSize_ - position);
        if (count > 0) std::memcpy(out, fixed_ + position, static_cast<size_t>(count));
        if (count < size) std::memset(out + count, 0, static_cast<size_t>(size - count));
        return S_OK;
    }
    while (size > 0) {
        auto piece = static_cast<ULONG>(std::min<std::uint64_t>(size, 1u << 30));
        ULONG got = 0;
        if (FAILED(bytes_->ReadAt(position, out, piece, &got)))
            return Fail(STG_E_READFAULT, "read failed");
        if (got < piece) {
            // The last sector of a file may be cut short; what is missing reads as zeros.
            if (position + got < fileSize_) return Fail(STG_E_READFAULT, "read came back short");
            std::memset(out + got, 0, piece - got);
        }
        position += piece;
        out += piece;
        size -= piece;
    }
    return S_OK;
}

HRESULT Docfile::WriteSectors(std::uint32_t sector, std::uint64_t offsetInSector, const void* data,
                              std::uint64_t size) {
    std::uint64_t position = ((std::uint64_t{sector} + 1) << sectorShift_) + offsetInSector;
    const auto* in = static_cast<const BYTE*>(data);
    while (size > 0) {
        auto piece = static_cast<ULONG>(std::min<std::uint64_t>(size, 1u << 30));
        ULONG put = 0;
        HRESULT hr = bytes_->WriteAt(position, in, piece, &put);
        if (FAILED(hr) || put != piece) {
            // Part of it may have landed past the known end: the next commit sets the size.
            fileSizeUncertain_ = true;
            return FAILED(hr) ? hr : STG_E_WRITEFAULT;
        }
        position += piece;
        in += piece;
        size -= piece;
    }
    fileSize_ = std::max(fileSize_, position);
    return S_OK;
}

HRESULT Docfile::ReadSectorList(const std::vector<std::uint32_t>& sectors, BYTE* data) {
    for (size_t i = 0; i < sectors.size();) {
        size_t run = 1;
        while (i + run < sectors.size() && sectors[i + run] == sectors[i] + run)
            ++run;
        HRESULT hr =
            ReadSectors(sectors[i], 0, data + i * sectorSize_, std::uint64_t{run} * sectorSize_);
        if (FAILED(hr)) return hr;
        i += run;
    }
    return S_OK;
}

HRESULT Docfile::WriteSectorList(const std::vector<std::uint32_t>& sectors, const BYTE* data) {
    for (size_t i = 0; i < sectors.size();) {
        size_t run = 1;
        while (i + run < sectors.size() && sectors[i + run] == sectors[i] + run)
            ++run;
        HRESULT hr =
            WriteSectors(sectors[i], 0, data + i * sectorSize_, std::uint64_t{run} * sectorSize_);
        if (FAILED(hr)) return hr;
        i += run;
    }
    return S_OK;
}

// Makes the FAT (and the DIFAT listing it) big enough to describe `sectors` sectors; the
// sectors this takes are added at the end and covered too.
void Docfile::EnsureFatCovers(std::uint64_t sectors) {
    const std::uint64_t perSector = sectorSize_ / 4;
    for (;;) {
        sectors = std::max<std::uint64_t>(sectors, fat_.size());
        if (fatSectors_.size() * perSector < sectors) {
            fatSectors_.push_back(AppendSector(kFatSector));
            continue;
        }
        if (kHeaderDifatEntries + difatSectors_.size() * (perSector - 1) < fatSectors_.size()) {
            difatSectors_.push_back(AppendSector(kDifatSector));
            continue;
        }
        return;
    }
}

std::uint32_t Docfile::AllocateSector(std::uint32_t marker) {
    const auto sectors = static_cast<std::uint32_t>(fat_.size());
    for (std::uint32_t s = freeHint_; s < sectors;) {
        const std::uint32_t block = s >> kFreeBlockShift;
        const auto blockEnd = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(sectors, (std::uint64_t{block} + 1) << kFreeBlockShift));
        if (block < blockMayBeFree_.size() && blockMayBeFree_[block] == 0) {
            s = blockEnd;
            continue;
        }
        for (; s < blockEnd; ++s) {
            if (fat_[s] == kFreeSector && !Held(s)) {
                SetFat(s, marker);
                freeHint_ = s + 1;
                return s;
            }
        }
        // None from the search's start to the block's end, and none below the start.
        if (block >= blockMayBeFree_.size()) blockMayBeFree_.resize(size_t{block} + 1, 1);
        blockMayBeFree_[block] = 0;
    }
    std::uint32_t sector = AppendSector(marker);
    EnsureFatCovers(fat_.size());
    freeHint_ = static_cast<std::uint32_t>(fat_.size());
    return sector;
}

std::uint32_t Docfile::AppendSector(std::uint32_t marker) {
    // A failed commit may have cut free sectors off the table's end that the last commit
    // still holds; they stay free.
    while (Held(static_cast<std::uint32_t>(fat_.size()))) {
        fat_.push_back(kFreeSector);
        NoteSector(static_cast<std::uint32_t>(fat_.size() - 1));
    }
    fat_.push_back(marker);
    NoteSector(static_cast<std::uint32_t>(fat_.size() - 1));
    return static_cast<std::uint32_t>(fat_.size() - 1);
}

HRESULT Docfile::MoveOffHeld(std::vector<std::uint32_t>* chain, std::uint64_t offset,
                             std::uint64_t size) {
    if (size == 0 || held_.empty()) return S_OK;
    const std::uint64_t unit = sectorSize_;
    auto end =
        static_cast<size_t>(std::min<std::uint64_t>(chain->size(), (offset + size - 1) / unit + 1));
    for (auto i = static_cast<size_t>(offset / unit); i < end; ++i) {
        std::uint32_t old = (*chain)[i];
        if (!Held(old)) continue;
        std::uint64_t begin = i * unit;
        bool whole = offset <= begin && offset + size >= begin + unit;
        std::vector<BYTE> kept(whole ? 0 : static_cast<size_t>(unit));
        HRESULT hr = whole ? S_OK : ReadSectors(old, 0, kept.data(), unit);
        if (FAILED(hr)) return hr;
        MoveSector(chain, i, true);
        if (!whole && FAILED(hr = WriteSectors((*chain)[i], 0, kept.data(), unit))) return hr;
    }
    return S_OK;
}

void Docfile::MoveSector(std::vector<std::uint32_t>* chain, size_t index, bool linked) {
    std::uint32_t old = (*chain)[index];
    // The new place takes over the old one's entry: the link to the next, or the table mark.
    std::uint32_t moved = AllocateSector(fat_[old]);
    SetFat(old, kFreeSector);  // free for the commit after this one
    if (linked && index > 0) SetFat((*chain)[index - 1], moved);
    (*chain)[index] = moved;
    dirty_ = true;
}

void Docfile::SetFat(std::uint32_t sector, std::uint32_t value) {
    fat_[sector] = value;
    NoteSector(sector);
    if (value == kFreeSector) MayBeFree(sector);
}

void Docfile::MayBeFree(std::uint32_t sector) {
    const std::uint32_t block = sector >> kFreeBlockShift;
    if (block < blockMayBeFree_.size()) blockMayBeFree_[block] = 1;
}

void Docfile::NoteSector(std::uint32_t sector) {
    fatImage_.Note(sector / (sectorSize_ / 4));
    if (sector >= sectorChanged_.size())
        sectorChanged_.resize(std::max<size_t>(size_t{sector} + 1, sectorChanged_.size() * 2));
    if (sectorChanged_[sector]) return;
    sectorChanged_[sector] = true;
    changedSectors_.push_back(sector);
}

void Docfile::HoldChangedSectors(bool keepHeld) {
    held_.resize(std::max(held_.size(), fat_.size()));
    for (std::uint32_t s : changedSectors_) {
        const bool used = s < fat_.size() && fat_[s] != kFreeSector;
        if (s >= held_.size()) continue;  // never held, and not in use
        if (!keepHeld) held_[s] = 0;
        held_[s] |= static_cast<std::uint8_t>(used);
        if (held_[s] == 0 && s < fat_.size()) {
            freeHint_ = std::min(freeHint_, s);
            MayBeFree(s);
        }
    }
}

void Docfile::HoldSectorsInUse(bool keepHeld) {
    if (!keepHeld) held_.clear();
    held_.resize(std::max(held_.size(), fat_.size()));
    blockMayBeFree_.clear();  // every block is searched again
    for (size_t s = 0; s < fat_.size(); ++s)
        held_[s] |= static_cast<std::uint8_t>(fat_[s] != kFreeSector);
    // Every sector in use is held now, so the first that may be handed out is the first one
    // not held.
    const void* firstFree = std::memchr(held_.data(), 0, fat_.size());
    freeHint_ = firstFree == nullptr
                    ? static_cast<std::uint32_t>(fat_.size())
                    : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(firstFree) -
                                                 held_.data());
}

HRESULT Docfile::ResizeChain(std::vector<std::uint32_t>* chain, std::uint64_t sectors) {
    if (sectors > kMaxRegularSector) return STG_E_MEDIUMFULL;
    while (chain->size() > sectors) {
        SetFat(chain->back(), kFreeSector);
        freeHint_ = std::min(freeHint_, chain->back());
        chain->pop_back();
        if (!chain->empty()) SetFat(chain->back(), kEndOfChain);
    }
    // Growing at the end of the file: the allocation tables grow first, so that the new data
    // sectors follow each other. (With free sectors left, those are used first.)
    if (chain->size() < sectors && freeHint_ >= fat_.size())
        EnsureFatCovers(fat_.size() + (sectors - chain->size()));
    ReserveChain(chain, sectors);
    while (chain->size() < sectors) {
        std::uint32_t sector = AllocateSector(kEndOfChain);
        if (!chain->empty()) SetFat(chain->back(), sector);
        chain->push_back(sector);
    }
    dirty_ = true;
    return S_OK;
}

HRESULT Docfile::ResizeMiniChain(std::vector<std::uint32_t>* chain, std::uint64_t sectors) {
    const std::uint32_t perSector = sectorSize_ / 4;
    while (chain->size() > sectors) {
        miniFat_[chain->back()] = kFreeSector;
        miniFatImage_.Note(chain->back() / perSector);
        miniFreeHint_ = std::min(miniFreeHint_, chain->back());
        chain->pop_back();
        if (!chain->empty()) {
            miniFat_[chain->back()] = kEndOfChain;
            miniFatImage_.Note(chain->back() / perSector);
        }
    }
    ReserveChain(chain, sectors);
    while (chain->size() < sectors) {
        auto from = miniFat_.begin() +
                    static_cast<std::ptrdiff_t>(std::min<size_t>(miniFreeHint_, miniFat_.size()));
        auto free = std::find(from, miniFat_.end(), kFreeSector);
        auto sector = static_cast<std::uint32_t>(free - miniFat_.begin());
        if (free == miniFat_.end())
            miniFat_.push_back(kEndOfChain);
        else
            *free = kEndOfChain;
        miniFreeHint_ = sector + 1;
        miniFatImage_.Note(sector / perSector);
        if (!chain->empty()) {
            miniFat_[chain->back()] = sector;
            miniFatImage_.Note(chain->back() / perSector);
        }
        chain->push_back(sector);
    }
    // The mini stream (the root entry's stream) holds every mini sector in use.
    DirEntry& root = entries_[kRoot];
    std::uint64_t containerSize = std::uint64_t{miniFat_.size()} * kMiniSectorSize;
    if (containerSize > root.size) {
        StreamChain& container = ChainSlot(kRoot);
        HRESULT hr =
            ResizeChain(&container.sectors, (containerSize + sectorSize_ - 1) / sectorSize_);
        if (FAILED(hr)) return hr;
        root.size = containerSize;
        root.start = container.sectors.empty() ? kEndOfChain : container.sectors.front();
        NoteEntry(kRoot);
    }
    dirty_ = true;
    return S_OK;
}

// ---- streams ----------------------------------------------------------------------------

HRESULT Docfile::ChainIo(StreamChain& chain, std::uint64_t offset, void* read, const void* write,
                         std::uint64_t size) {
    const std::uint64_t unit = chain.mini ? kMiniSectorSize : sectorSize_;
    auto* readAt = static_cast<BYTE*>(read);
    const auto* writeAt = static_cast<const BYTE*>(write);
    size_t index = static_cast<size_t>(offset / unit);
    std::uint64_t inSector = offset % unit;
    if (writeAt != nullptr && !chain.mini) {
        HRESULT hr = MoveOffHeld(&chain.sectors, offset, size);
        if (FAILED(hr)) return hr;
    }
    while (size > 0) {
        if (index >= chain.sectors.size())
            return Fail(STG_E_DOCFILECORRUPT, "stream data past its chain");
        // Sectors that follow each other in the file are moved in one piece.
        std::uint32_t first = chain.sectors[index];
        size_t run = 1;
        while (index + run < chain.sectors.size() && chain.sectors[index + run] == first + run &&
               run * unit - inSector < size)
            ++run;
        std::uint64_t piece = std::min<std::uint64_t>(size, run * unit - inSector);
        HRESULT hr = S_OK;
        if (chain.mini) {
            std::uint64_t at = std::uint64_t{first} * kMiniSectorSize + inSector;
            hr = ChainIo(ChainSlot(kRoot), at, readAt, writeAt, piece);
        } else if (readAt != nullptr) {
            hr = ReadSectors(first, inSector, readAt, piece);
        } else {
            hr = WriteSectors(first, inSector, writeAt, piece);
        }
        if (FAILED(hr)) return hr;
        if (readAt) readAt += piece;
        if (writeAt) writeAt += piece;
        size -= piece;
        index += run;
        inSector = 0;
    }
    return S_OK;
}

HRESULT Docfile::ReadStream(std::uint32_t id, std::uint64_t offset, void* data, ULONG size,
                            ULONG* read) {
    StreamChain* chain = nullptr;
    HRESULT hr = ChainOf(id, &chain);
    if (FAILED(hr)) return hr;
    const std::uint64_t length = entries_[id].size;
    std::uint64_t count = offset >= length ? 0 : std::min<std::uint64_t>(size, length - offset);
    if (count > 0) hr = ChainIo(*chain, offset, data, nullptr, count);
    if (read) *read = SUCCEEDED(hr) ? static_cast<ULONG>(count) : 0;
    return hr;
}

HRESULT Docfile::ResizeStreamChain(std::uint32_t id, StreamChain* chain, std::uint64_t size,
                                   bool mini) {
    if (mini != chain->mini) {
        // Moving between the mini stream and regular sectors: the kept bytes are copied.
        std::vector<BYTE> kept(static_cast<size_t>(std::min(entries_[id].size, size)));
        HRESULT hr = kept.empty() ? S_OK : ChainIo(*chain, 0, kept.data(), nullptr, kept.size());
        if (FAILED(hr)) return hr;
        hr = chain->mini ? ResizeMiniChain(&chain->sectors, 0) : ResizeChain(&chain->sectors, 0);
        if (FAILED(hr)) return hr;
        chain->mini = mini;
        hr = ResizeStreamChain(id, chain, size, mini);
        if (SUCCEEDED(hr) && !kept.empty())
            hr = ChainIo(*chain, 0, nullptr, kept.data(), kept.size());
        return hr;
    }
    std::uint64_t unit = mini ? kMiniSectorSize : sectorSize_;
    std::uint64_t sectors = (size + unit - 1) / unit;
    return mini ? ResizeMiniChain(&chain->sectors, sectors) : ResizeChain(&chain->sectors, sectors);
}

HRESULT Docfile::SetStreamSize(std::uint32_t id, std::uint64_t size) {
    StreamChain* chain = nullptr;
    HRESULT hr = ChainOf(id, &chain);
    if (FAILED(hr)) return hr;
    DirEntry& e = entries_[id];
    std::uint64_t old = e.size;
    if (size == old) return S_OK;
    hr = ResizeStreamChain(id, chain, size, size < kMiniStreamCutoff);
    if (FAILED(hr)) return hr;
    NoteEntry(id);
    e.size = size;
    e.start = chain->sectors.empty() ? kEndOfChain : chain->sectors.front();
    dirty_ = true;
    // Bytes a stream gains read as zeros.
    for (std::uint64_t at = old; at < size;) {
        static const BYTE kZeros[4096] = {};
        std::uint64_t piece = std::min<std::uint64_t>(size - at, sizeof kZeros);
        hr = ChainIo(*chain, at, nullptr, kZeros, piece);
        if (FAILED(hr)) return hr;
        at += piece;
    }
    return S_OK;
}

HRESULT Docfile::WriteStream(std::uint32_t id, std::uint64_t offset, const void* data, ULONG size) {
    if (size == 0) return S_OK;
    StreamChain* chain = nullptr;
    HRESULT hr = ChainOf(id, &chain);
    if (FAILED(hr)) return hr;
    DirEntry& e = entries_[id];
    std::uint64_t end = offset + size;
    if (end > e.size) {
        std::uint64_t old = e.size;
        // Grow without zero-filling what this write covers anyway; only a gap before it.
        hr = ResizeStreamChain(id, chain, end, end < kMiniStreamCutoff);
        if (FAILED(hr)) return hr;
        NoteEntry(id);
        e.size = end;
        e.start = chain->sectors.empty() ? kEndOfChain : chain->sectors.front();
        for (std::uint64_t at = old; at < offset;) {
            static const BYTE kZeros[4096] = {};
            std::uint64_t piece = std::min<std::uint64_t>(offset - at, sizeof kZeros);
            hr = ChainIo(*chain, at, nullptr, kZeros, piece);
            if (FAILED(hr)) return hr;
            at += piece;
        }
    }
    dirty_ = true;
    return ChainIo(*chain, offset, nullptr, data, size);
}

// ---- directory --------------------------------------------------------------------------

std::vector<std::uint32_t>::const_iterator Docfile::ChildPosition(
    const std::vector<std::uint32_t>& children, std::u16string_view name) const {
    return std::lower_bound(children.begin(), children.end(), name,
                            [this](std::uint32_t id, std::u16string_view n) {
                                return CompareNames(entries_[id].name, n) < 0;
                            });
}

std::uint32_t Docfile::FindChild(std::uint32_t storage, std::u16string_view name) const {
    auto children = children_.find(storage);
    if (children == children_.end()) return kNoStream;
    auto it = ChildPosition(children->second, name);
    return it != children->second.end() && CompareNames(entries_[*it].name, name) == 0
               ? *it
               : kNoStream;
}

std::vector<std::uint32_t> Docfile::Children(std::uint32_t storage) const {
    return ChildrenOf(storage);
}

const std::vector<std::uint32_t>& Docfile::ChildrenOf(std::uint32_t storage) const {
    static const std::vector<std::uint32_t> kNone;
    auto children = children_.find(storage);
    return children != children_.end() ? children->second : kNone;
}

void Docfile::EraseChildNamed(std::vector<std::uint32_t>* children, std::u16string_view name) {
    auto at = ChildPosition(*children, name);
    if (at != children->end() && CompareNames(entries_[*at].name, name) == 0) children->erase(at);
}

void Docfile::SectorImage::NoteNew(std::uint32_t index) {
    // Grown in steps, not by one sector at a time (false past the sectors in use is harmless).
    if (index >= isNoted.size())
        isNoted.resize(std::max<size_t>(size_t{index} + 1, isNoted.size() * 2));
    isNoted[index] = true;
    noted.push_back(index);
}

void Docfile::SectorImage::NoteAll(size_t count) {
    for (size_t index = 0; index < count; ++index)
        Note(static_cast<std::uint32_t>(index));
}

void Docfile::SectorImage::Forget() {
    for (std::uint32_t index : noted)
        isNoted[index] = false;
    noted.clear();
}

void Docfile::NoteEntry(std::uint32_t id) {
    dirImage_.Note(id / (sectorSize_ / kDirEntrySize));
}

void Docfile::NoteAllEntries() {
    const std::uint32_t perSector = sectorSize_ / kDirEntrySize;
    dirImage_.NoteAll((entries_.size() + perSector - 1) / perSector);
}

std::uint32_t Docfile::NewEntry() {
    // The lowest unused entry is taken, as before; the search starts where the last one ended
    // (entries below it are in use unless freed since, which moves the hint back).
    for (std::uint32_t id = std::max<std::uint32_t>(freeEntryHint_, 1); id < entries_.size();
         ++id) {
        if (entries_[id].type != EntryType::kUnused) continue;
        freeEntryHint_ = id + 1;
        return id;
    }
    entries_.emplace_back();
    freeEntryHint_ = static_cast<std::uint32_t>(entries_.size());
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

HRESULT Docfile::AddChild(std::uint32_t storage, std::u16string_view name, EntryType type,
                          std::uint32_t* id) {
    std::uint32_t fresh = NewEntry();
    NoteEntry(fresh);
    DirEntry& e = entries_[fresh];
    std::uint32_t generation = e.generation;
    e = DirEntry{};
    e.generation = generation;
    e.name = std::u16string(name);
    e.type = type;
    if (type == EntryType::kStorage) {
        e.created = e.modified = Now();
        children_[fresh];
        SetTreeFlag(fresh, kTreeRedBlack);
    }
    auto& siblings = children_[storage];
    auto at = ChildPosition(siblings, name);
    const bool added = at == siblings.end() || CompareNames(entries_[*at].name, name) != 0;
    // A storage takes several children as a rule (a message's streams): its list starts
    // with room for a few, not with a step per doubling from one.
    if (added && siblings.size() == siblings.capacity()) {
        const auto offset = at - siblings.cbegin();
        siblings.reserve(std::max<size_t>(kFirstChildren, siblings.capacity() * 2));
        at = siblings.cbegin() + offset;
    }
    if (added) siblings.insert(at, fresh);
    if (added && TreeFlag(storage, kTreeRedBlack) && !TreeFlag(storage, kTreeDirty))
        InsertIntoTree(storage, fresh);
    else
        MarkTreeDirty(storage);
    Touch(storage);
    dirty_ = true;
    *id = fresh;
    return S_OK;
}

void Docfile::FreeEntry(std::uint32_t id) {
    freeEntryHint_ = std::min(freeEntryHint_, id);
    NoteEntry(id);
    std::uint32_t generation = entries_[id].generation + 1;
    entries_[id] = DirEntry{};
    entries_[id].generation = generation;
    children_.erase(id);
    if (id < chains_.size()) chains_[id] = StreamChain{};
    if (id < treeFlags_.size()) treeFlags_[id] = 0;  // a listed dirty id is passed over
}

HRESULT Docfile::RemoveChild(std::uint32_t storage, std::uint32_t id) {
    // Everything below goes first, deepest last-in first-out.
    std::vector<std::uint32_t> doomed{id};
    for (size_t i = 0; i < doomed.size(); ++i)
        for (std::uint32_t child : Children(doomed[i]))
            doomed.push_back(child);
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
        if (entries_[*it].type == EntryType::kStream) {
            StreamChain* chain = nullptr;
            // A stream whose chain is damaged keeps its sectors; the rest still goes.
            if (SUCCEEDED(ChainOf(*it, &chain))) {
                HRESULT hr = chain->mini ? ResizeMiniChain(&chain->sectors, 0)
                                         : ResizeChain(&chain->sectors, 0);
                if (FAILED(hr)) return hr;
            }
        }
    }
    EraseChildNamed(&children_[storage], entries_[id].name);
    for (std::uint32_t gone : doomed)
        FreeEntry(gone);
    MarkTreeDirty(storage);
    Touch(storage);
    dirty_ = true;
    return S_OK;
}

HRESULT Docfile::RenameChild(std::uint32_t storage, std::uint32_t id, std::u16string_view name) {
    auto& children = children_[storage];
    EraseChildNamed(&children, entries_[id].name);
    NoteEntry(id);
    entries_[id].name = std::u16string(name);
    auto at = ChildPosition(children, name);
    if (at == children.end() || CompareNames(entries_[*at].name, name) != 0)
        children.insert(at, id);
    MarkTreeDirty(storage);
    dirty_ = true;
    return S_OK;
}

void Docfile::Touch(std::uint32_t id) {
    NoteEntry(id);
    if (entries_[id].type == EntryType::kStorage || entries_[id].type == EntryType::kRoot)
        entries_[id].modified = Now();
    dirty_ = true;
}

// The children of a storage become a size-balanced tree: every level is full but the
// deepest, whose nodes are red when it is not full; so every path has the same number of
// black nodes and no red node has a red child.
void Docfile::RebuildTree(std::uint32_t storage) {
    std::vector<std::uint32_t> sorted = Children(storage);
    size_t depth = 0;
    while ((size_t{2} << depth) - 1 < sorted.size())
        ++depth;  // the deepest level's index
    bool full = ((size_t{2} << depth) - 1) == sorted.size();
    NoteEntry(storage);
    entries_[storage].child =
        sorted.empty() ? kNoStream
                       : BuildSubtree(sorted, 0, sorted.size(), 0, full ? SIZE_MAX : depth);
    SetTreeFlag(storage, kTreeRedBlack);
}

// Red-black insertion (the entries have no parent links: the path from the top is kept).
void Docfile::InsertIntoTree(std::uint32_t storage, std::uint32_t id) {
    NoteEntry(id);
    entries_[id].left = entries_[id].right = kNoStream;
    entries_[id].color = Color::kRed;
    std::vector<std::uint32_t>& path = treePath_;  // the ancestors of `id`, top first
    path.clear();
    bool toLeft = false;
    for (std::uint32_t node = entries_[storage].child; node != kNoStream;) {
        path.push_back(node);
        toLeft = CompareNames(entries_[id].name, entries_[node].name) < 0;
        node = toLeft ? entries_[node].left : entries_[node].right;
    }
    if (path.empty()) {
        Relink(storage, kNoStream, kNoStream, id);
    } else {
        NoteEntry(path.back());
        (toLeft ? entries_[path.back()].left : entries_[path.back()].right) = id;
    }
    std::uint32_t node = id;
    // A red node under a red parent moves the fault up, or a rotation or two end it.
    while (path.size() >= 2 && entries_[path.back()].color == Color::kRed) {
        std::uint32_t parent = path.back();
        std::uint32_t grand = path[path.size() - 2];
        std::uint32_t above = path.size() >= 3 ? path[path.size() - 3] : kNoStream;
        const bool parentIsLeft = entries_[grand].left == parent;
        std::uint32_t uncle = parentIsLeft ? entries_[grand].right : entries_[grand].left;
        if (uncle != kNoStream && entries_[uncle].color == Color::kRed) {
            for (std::uint32_t recoloured : {parent, uncle, grand})
                NoteEntry(recoloured);
            entries_[parent].color = entries_[uncle].color = Color::kBlack;
            entries_[grand].color = Color::kRed;
            node = grand;
            path.resize(path.size() - 2);
            continue;
        }
        // The node goes to the outside of its grandparent first, then the grandparent turns.
        const bool nodeIsLeft = entries_[parent].left == node;
        if (nodeIsLeft != parentIsLeft) {
            Rotate(storage, grand, parent, parentIsLeft);
            std::swap(node, parent);
        }
        Rotate(storage, above, grand, !parentIsLeft);
        NoteEntry(grand);
        entries_[parent].color = Color::kBlack;
        entries_[grand].color = Color::kRed;
        break;
    }
    const std::uint32_t top = entries_[storage].child;
    if (entries_[top].color != Color::kBlack) {
        NoteEntry(top);
        entries_[top].color = Color::kBlack;
    }
}

void Docfile::Relink(std::uint32_t storage, std::uint32_t parent, std::uint32_t from,
                     std::uint32_t to) {
    std::uint32_t* link = &entries_[storage].child;
    if (parent != kNoStream)
        link = entries_[parent].left == from ? &entries_[parent].left : &entries_[parent].right;
    NoteEntry(parent != kNoStream ? parent : storage);
    *link = to;
}

void Docfile::Rotate(std::uint32_t storage, std::uint32_t parent, std::uint32_t node, bool left) {
    DirEntry& n = entries_[node];
    const std::uint32_t up = left ? n.right : n.left;
    DirEntry& u = entries_[up];
    NoteEntry(node);
    NoteEntry(up);
    if (left) {
        n.right = u.left;
        u.left = node;
    } else {
        n.left = u.right;
        u.right = node;
    }
    Relink(storage, parent, node, up);
}

std::uint32_t Docfile::BuildSubtree(const std::vector<std::uint32_t>& sorted, size_t low,
                                    size_t high, size_t depth, size_t redDepth) {
    if (low >= high) return kNoStream;
    size_t middle = low + (high - low) / 2;
    std::uint32_t id = sorted[middle];
    NoteEntry(id);
    DirEntry& e = entries_[id];
    e.color = depth == redDepth ? Color::kRed : Color::kBlack;
    e.left = BuildSubtree(sorted, low, middle, depth + 1, redDepth);
    e.right = BuildSubtree(sorted, middle + 1, high, depth + 1, redDepth);
    return id;
}

}  // namespace storage
