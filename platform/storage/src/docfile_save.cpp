// Writing a compound file's bookkeeping: directory, mini FAT, FAT, DIFAT and header.
#include <algorithm>
#include <cstring>

#include "docfile.h"

namespace storage {

using namespace cfb;

namespace {

void Put16(BYTE* p, std::uint16_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
void Put64(BYTE* p, std::uint64_t v) {
    Put32(p, static_cast<std::uint32_t>(v));
    Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void EncodeEntry(const DirEntry& e, BYTE* raw) {
    std::memset(raw, 0, kDirEntrySize);
    if (e.type == EntryType::kUnused) {
        Put32(raw + 68, kNoStream);
        Put32(raw + 72, kNoStream);
        Put32(raw + 76, kNoStream);
        return;
    }
    // UTF-16 little-endian, as this machine (the tables are copied the same way).
    std::memcpy(raw, e.name.data(), std::min<size_t>(e.name.size(), 31) * 2);
    Put16(raw + 64, static_cast<std::uint16_t>((std::min<size_t>(e.name.size(), 31) + 1) * 2));
    raw[66] = static_cast<BYTE>(e.type);
    raw[67] = static_cast<BYTE>(e.color);
    Put32(raw + 68, e.left);
    Put32(raw + 72, e.right);
    Put32(raw + 76, e.child);
    std::memcpy(raw + 80, &e.clsid, 16);
    Put32(raw + 96, e.stateBits);
    Put64(raw + 100, e.created);
    Put64(raw + 108, e.modified);
    bool hasData = e.type == EntryType::kStream || e.type == EntryType::kRoot;
    Put32(raw + 116, hasData ? e.start : 0);
    Put64(raw + 120, hasData ? e.size : 0);
}

}  // namespace

HRESULT Docfile::Flush() {
    if (!dirty_ || !writable_) return S_OK;
    for (std::uint32_t storage : dirtyTrees_) {
        if (!TreeFlag(storage, kTreeDirty)) continue;  // freed since
        treeFlags_[storage] &= static_cast<std::uint8_t>(~kTreeDirty);
        RebuildTree(storage);
    }
    dirtyTrees_.clear();
    NoteChainStarts();
    HRESULT hr = SaveDirectory();
    if (SUCCEEDED(hr)) hr = SaveMiniFat();
    if (SUCCEEDED(hr)) hr = SaveFat();
    // Everything the new header refers to is on the medium before the header is written;
    // from then on the medium may hold either header, so both commits' sectors are held
    // until the new one is known to be there.
    if (SUCCEEDED(hr)) hr = bytes_->Flush();
    if (SUCCEEDED(hr)) {
        HoldChangedSectors(true);
        hr = SaveHeader();
    }
    // The file ends after the last sector either commit holds: the new size may reach the
    // medium before the new header does. Sectors only the last commit holds are cut off once
    // the new header is on the medium (that size need not be: a longer file is sound).
    size_t end = held_.size();
    while (end > fat_.size() && held_[end - 1] == 0)
        --end;
    end = std::max(end, fat_.size());
    if (SUCCEEDED(hr)) hr = SetFileSize((std::uint64_t{end} + 1) << sectorShift_);
    if (SUCCEEDED(hr)) hr = bytes_->Flush();
    if (SUCCEEDED(hr) && end > fat_.size())
        hr = SetFileSize((std::uint64_t{fat_.size()} + 1) << sectorShift_);
    if (SUCCEEDED(hr)) {
        HoldChangedSectors(false);
        for (std::uint32_t sector : changedSectors_)
            sectorChanged_[sector] = false;
        changedSectors_.clear();
        dirImage_.Forget();
        fatImage_.Forget();
        miniFatImage_.Forget();
        dirty_ = false;
    }
    return hr;
}

// The size is known when this process is the file's only writer (writes raise it, cuts lower
// it): a commit whose sectors end where the file does leaves the size alone, unless a failed
// write may have left the file longer than known.
HRESULT Docfile::SetFileSize(std::uint64_t size) {
    if (size == fileSize_ && !fileSizeUncertain_) return S_OK;
    HRESULT hr = bytes_->SetSize(size);
    if (SUCCEEDED(hr)) {
        fileSize_ = size;
        fileSizeUncertain_ = false;
    }
    return hr;
}

template <class Encode>
void Docfile::Reencode(const std::vector<std::uint32_t>& chain, SectorImage* image, Encode encode,
                       std::vector<size_t>* write) {
    for (size_t i = image->bytes.size() / sectorSize_; i < chain.size(); ++i)
        image->Note(static_cast<std::uint32_t>(i));
    image->bytes.resize(chain.size() * sectorSize_);
    std::sort(image->noted.begin(), image->noted.end());
    write->clear();
    BYTE sector[kMaxSectorSize];
    for (std::uint32_t i : image->noted) {
        if (i >= chain.size()) continue;  // past the end: nothing is kept there
        BYTE* kept = &image->bytes[size_t{i} * sectorSize_];
        // A sector that is not held is written whatever it holds: encoded in place.
        if (!Held(chain[i])) {
            encode(size_t{i}, kept);
            write->push_back(i);
            continue;
        }
        encode(size_t{i}, sector);
        if (std::memcmp(kept, sector, sectorSize_) == 0) continue;  // on the medium as it is
        std::memcpy(kept, sector, sectorSize_);
        write->push_back(i);
    }
}

HRESULT Docfile::WriteSectorsOf(std::vector<std::uint32_t>* chain, bool linked, const BYTE* bytes,
                                const std::vector<size_t>& indices) {
    for (size_t i : indices)
        if (Held((*chain)[i])) MoveSector(chain, i, linked);
    for (size_t k = 0; k < indices.size();) {
        const size_t first = indices[k];
        size_t run = 1;
        while (k + run < indices.size() && indices[k + run] == first + run &&
               (*chain)[first + run] == (*chain)[first] + run)
            ++run;
        HRESULT hr = WriteSectors((*chain)[first], 0, bytes + first * sectorSize_,
                                  std::uint64_t{run} * sectorSize_);
        if (FAILED(hr)) return hr;
        k += run;
    }
    return S_OK;
}

void Docfile::NoteChainStarts() {
    for (std::uint32_t id : usedChains_) {
        chainUsed_[id] = false;
        if (id >= chains_.size() || id >= entries_.size()) continue;
        const StreamChain& chain = chains_[id];
        DirEntry& e = entries_[id];
        bool hasData = e.type == EntryType::kStream || e.type == EntryType::kRoot;
        if (!chain.loaded || chain.mini || !hasData) continue;
        const std::uint32_t start = chain.sectors.empty() ? kEndOfChain : chain.sectors.front();
        if (e.start == start) continue;
        NoteEntry(id);
        e.start = start;
    }
    usedChains_.clear();
    // The mini stream grows and moves without a ChainOf.
    const StreamChain& container = ChainSlot(kRoot);
    if (container.loaded && !entries_.empty()) {
        const std::uint32_t start =
            container.sectors.empty() ? kEndOfChain : container.sectors.front();
        if (entries_[kRoot].start != start) {
            NoteEntry(kRoot);
            entries_[kRoot].start = start;
        }
    }
}

// Only the sectors whose entries were noted as changed are encoded again (the directory of a
// file a writer of this process kept is not gone through as a whole at each commit).
HRESULT Docfile::SaveDirectory() {
    const std::uint32_t perSector = sectorSize_ / kDirEntrySize;
    entries_.resize((entries_.size() + perSector - 1) / perSector * perSector);
    HRESULT hr = ResizeChain(&dirChain_, entries_.size() / perSector);
    if (FAILED(hr)) return hr;
    Reencode(
        dirChain_, &dirImage_,
        [&](size_t s, BYTE* out) {
            for (std::uint32_t i = 0; i < perSector; ++i)
                EncodeEntry(entries_[s * perSector + i], out + i * kDirEntrySize);
        },
        &toWrite_);
    return WriteSectorsOf(&dirChain_, true, dirImage_.bytes.data(), toWrite_);
}

HRESULT Docfile::SaveMiniFat() {
    const std::uint32_t perSector = sectorSize_ / 4;
    // Free mini sectors at the end are dropped from the table (the mini stream keeps them).
    while (!miniFat_.empty() && miniFat_.back() == kFreeSector)
        miniFat_.pop_back();
    miniFreeHint_ =
        std::min<std::uint32_t>(miniFreeHint_, static_cast<std::uint32_t>(miniFat_.size()));
    HRESULT hr = ResizeChain(&miniFatChain_, (miniFat_.size() + perSector - 1) / perSector);
    if (FAILED(hr)) return hr;
    Reencode(
        miniFatChain_, &miniFatImage_,
        [&](size_t i, BYTE* out) { EncodeTableSector(miniFat_, i, out); }, &toWrite_);
    return WriteSectorsOf(&miniFatChain_, true, miniFatImage_.bytes.data(), toWrite_);
}

void Docfile::TrimFreeTail() {
    while (!fat_.empty() && fat_.back() == kFreeSector)
        fat_.pop_back();
    freeHint_ = std::min<std::uint32_t>(freeHint_, static_cast<std::uint32_t>(fat_.size()));
}

HRESULT Docfile::SaveFat() {
    const std::uint32_t perSector = sectorSize_ / 4;
    // DIFAT sectors list the FAT sectors, which may move below: held ones move now.
    for (size_t d = 0; d < difatSectors_.size(); ++d)
        if (Held(difatSectors_[d])) MoveSector(&difatSectors_, d, false);
    // A held FAT sector whose entries change moves, which changes entries again: until no
    // held one changes (each sector moves once at most).
    for (bool moved = true; moved;) {
        TrimFreeTail();
        EnsureFatCovers(fat_.size());
        Reencode(
            fatSectors_, &fatImage_, [&](size_t i, BYTE* out) { EncodeTableSector(fat_, i, out); },
            &toWrite_);
        moved = false;
        for (size_t i : toWrite_) {
            if (!Held(fatSectors_[i])) continue;
            MoveSector(&fatSectors_, i, false);
            moved = true;
        }
    }
    HRESULT hr = WriteSectorsOf(&fatSectors_, false, fatImage_.bytes.data(), toWrite_);
    if (FAILED(hr)) return hr;
    BYTE buffer[kMaxSectorSize];
    // DIFAT sectors continue the header's list of FAT sectors; the last entry links on.
    size_t listed = kHeaderDifatEntries;
    for (size_t d = 0; d < difatSectors_.size(); ++d) {
        for (std::uint32_t i = 0; i + 1 < perSector; ++i, ++listed)
            Put32(&buffer[4 * i], listed < fatSectors_.size() ? fatSectors_[listed] : kFreeSector);
        Put32(&buffer[sectorSize_ - 4],
              d + 1 < difatSectors_.size() ? difatSectors_[d + 1] : kEndOfChain);
        hr = WriteSectors(difatSectors_[d], 0, buffer, sectorSize_);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

void Docfile::EncodeTableSector(const std::vector<std::uint32_t>& table, size_t index,
                                BYTE* out) const {
    const size_t perSector = sectorSize_ / 4;
    const size_t first = index * perSector;
    const size_t listed = first < table.size() ? std::min(perSector, table.size() - first) : 0;
    // The format is little-endian, as this machine (the loader copies tables the same way).
    if (listed > 0) std::memcpy(out, table.data() + first, listed * 4);
    for (size_t i = listed; i < perSector; ++i)
        Put32(out + 4 * i, kFreeSector);
}

HRESULT Docfile::SaveHeader() {
    BYTE header[512] = {};
    std::memcpy(header, kSignature, sizeof kSignature);
    Put16(header + 24, minorVersion_);
    Put16(header + 26, majorVersion_);
    Put16(header + 28, 0xFFFE);
    Put16(header + 30, static_cast<std::uint16_t>(sectorShift_));
    Put16(header + 32, kMiniSectorShift);
    Put32(header + 40, majorVersion_ == 4 ? static_cast<std::uint32_t>(dirChain_.size()) : 0);
    Put32(header + 44, static_cast<std::uint32_t>(fatSectors_.size()));
    Put32(header + 48, dirChain_.empty() ? kEndOfChain : dirChain_.front());
    Put32(header + 52, ++transaction_);
    Put32(header + 56, kMiniStreamCutoff);
    Put32(header + 60, miniFatChain_.empty() ? kEndOfChain : miniFatChain_.front());
    Put32(header + 64, static_cast<std::uint32_t>(miniFatChain_.size()));
    Put32(header + 68, difatSectors_.empty() ? kEndOfChain : difatSectors_.front());
    Put32(header + 72, static_cast<std::uint32_t>(difatSectors_.size()));
    // The first FAT sectors, little-endian as this machine (as EncodeTableSector), then free.
    const size_t listed = std::min<size_t>(fatSectors_.size(), kHeaderDifatEntries);
    if (listed > 0) std::memcpy(header + 76, fatSectors_.data(), listed * 4);
    static_assert(kFreeSector == 0xFFFFFFFF);
    std::memset(header + 76 + listed * 4, 0xFF, (kHeaderDifatEntries - listed) * 4);
    ULONG put = 0;
    HRESULT hr = bytes_->WriteAt(0, header, sizeof header, &put);
    if (SUCCEEDED(hr) && put != sizeof header) hr = STG_E_WRITEFAULT;
    if (SUCCEEDED(hr) && majorVersion_ == 4) {
        // A version 4 header takes a whole 4096-byte sector; the rest is zeros.
        std::vector<BYTE> rest(sectorSize_ - sizeof header);
        hr = bytes_->WriteAt(sizeof header, rest.data(), static_cast<ULONG>(rest.size()), &put);
    }
    if (SUCCEEDED(hr)) std::memcpy(committedHeader_, header, sizeof header);
    return hr;
}

}  // namespace storage
