// Reading a compound file's structure, with every link and size checked against the file.
#include <algorithm>
#include <cstring>

#include "docfile.h"

namespace storage {

using namespace cfb;

namespace {

std::uint16_t U16(const BYTE* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const BYTE* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const BYTE* p) {
    return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}

}  // namespace

HRESULT Docfile::Fail(HRESULT code, std::string what) {
    if (problem_.empty()) problem_ = std::move(what);
    return code;
}

HRESULT Docfile::Load() {
    STATSTG stat{};
    HRESULT hr = bytes_->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    fileSize_ = stat.cbSize;
    BYTE header[512];
    ULONG read = 0;
    if (fileSize_ < sizeof header) return Fail(STG_E_INVALIDHEADER, "file shorter than a header");
    hr = bytes_->ReadAt(0, header, sizeof header, &read);
    if (FAILED(hr) || read != sizeof header) return Fail(STG_E_READFAULT, "header cannot be read");
    if (FAILED(hr = LoadHeader(header))) return hr;
    std::memcpy(committedHeader_, header, sizeof header);
    if (FAILED(hr = LoadFat())) return hr;
    if (FAILED(hr = LoadDirectory())) return hr;
    if (FAILED(hr = LoadMiniFat())) return hr;
    return CheckOwnership();
}

HRESULT Docfile::LoadHeader(const BYTE* header) {
    if (std::memcmp(header, kSignature, sizeof kSignature) != 0)
        return Fail(STG_E_INVALIDHEADER, "not a compound file (signature)");
    minorVersion_ = U16(header + 24);
    majorVersion_ = U16(header + 26);
    sectorShift_ = U16(header + 30);
    if (U16(header + 28) != 0xFFFE) return Fail(STG_E_INVALIDHEADER, "byte order mark is not FFFE");
    if (majorVersion_ != 3 && majorVersion_ != 4)
        return Fail(STG_E_INVALIDHEADER, "unknown major version");
    // Some writers put 4096-byte sectors in a version 3 file: the shift decides.
    if (sectorShift_ != 9 && sectorShift_ != 12)
        return Fail(STG_E_INVALIDHEADER, "sector size is neither 512 nor 4096");
    if (U16(header + 32) != kMiniSectorShift)
        return Fail(STG_E_INVALIDHEADER, "mini sector size is not 64");
    if (U32(header + 56) != kMiniStreamCutoff)
        return Fail(STG_E_INVALIDHEADER, "mini stream cutoff is not 4096");
    sectorSize_ = 1u << sectorShift_;
    if (fileSize_ < sectorSize_)
        return Fail(STG_E_INVALIDHEADER, "file shorter than its header sector");
    LoadedHeader& h = header_;
    h.fatSectorCount = U32(header + 44);
    h.firstDirSector = U32(header + 48);
    h.firstMiniFatSector = U32(header + 60);
    h.miniFatSectorCount = U32(header + 64);
    h.firstDifatSector = U32(header + 68);
    h.difatSectorCount = U32(header + 72);
    transaction_ = U32(header + 52);
    for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i)
        h.difat[i] = U32(header + 76 + 4 * i);
    return S_OK;
}

HRESULT Docfile::LoadFat() {
    const LoadedHeader& h = header_;
    const std::uint64_t sectors = (fileSize_ - sectorSize_ + sectorSize_ - 1) / sectorSize_;
    if (h.fatSectorCount > sectors || h.difatSectorCount > sectors)
        return Fail(STG_E_DOCFILECORRUPT, "more allocation-table sectors than the file holds");
    std::vector<bool> used(static_cast<size_t>(sectors));  // sectors are bounded by the file size
    auto take = [&](std::uint32_t sector) {
        if (sector >= sectors || used[sector]) return false;
        used[sector] = true;
        return true;
    };
    for (std::uint32_t i = 0; i < kHeaderDifatEntries && fatSectors_.size() < h.fatSectorCount;
         ++i) {
        if (!take(h.difat[i]))
            return Fail(STG_E_DOCFILECORRUPT, "FAT sector out of range or listed twice");
        fatSectors_.push_back(h.difat[i]);
    }
    const std::uint32_t perSector = sectorSize_ / 4;
    std::vector<BYTE> buffer(sectorSize_);
    std::uint32_t next = h.firstDifatSector;
    for (std::uint32_t n = 0; n < h.difatSectorCount && fatSectors_.size() < h.fatSectorCount;
         ++n) {
        if (!take(next)) return Fail(STG_E_DOCFILECORRUPT, "DIFAT chain out of range or looping");
        difatSectors_.push_back(next);
        HRESULT hr = ReadSectors(next, 0, buffer.data(), sectorSize_);
        if (FAILED(hr)) return hr;
        for (std::uint32_t i = 0; i + 1 < perSector && fatSectors_.size() < h.fatSectorCount; ++i) {
            std::uint32_t sector = U32(&buffer[4 * i]);
            if (!take(sector))
                return Fail(STG_E_DOCFILECORRUPT, "FAT sector out of range or listed twice");
            fatSectors_.push_back(sector);
        }
        next = U32(&buffer[sectorSize_ - 4]);
    }
    if (fatSectors_.size() < h.fatSectorCount)
        return Fail(STG_E_DOCFILECORRUPT, "DIFAT lists fewer FAT sectors than the header");
    std::vector<BYTE> table(fatSectors_.size() * sectorSize_);
    HRESULT hr = ReadSectorList(fatSectors_, table.data());
    if (FAILED(hr)) return hr;
    size_t entries = std::min<size_t>(static_cast<size_t>(sectors), table.size() / 4);
    fat_.resize(entries);
    if (entries > 0)
        std::memcpy(fat_.data(), table.data(),
                    entries * 4);  // the format is little-endian, as this machine
    fat_.resize(static_cast<size_t>(sectors), kFreeSector);
    fatImage_.bytes = std::move(table);
    return S_OK;
}

HRESULT Docfile::FollowChain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                             std::uint64_t limit, std::vector<std::uint32_t>* chain) const {
    chain->clear();
    limit = std::min<std::uint64_t>(limit, table.size());
    for (std::uint32_t sector = start; sector != kEndOfChain; sector = table[sector]) {
        if (sector >= limit) return STG_E_DOCFILECORRUPT;         // out of range, free or special
        if (chain->size() >= limit) return STG_E_DOCFILECORRUPT;  // longer than the table: a loop
        chain->push_back(sector);
    }
    return S_OK;
}

HRESULT Docfile::LoadDirectory() {
    const LoadedHeader& h = header_;
    if (FAILED(FollowChain(fat_, h.firstDirSector, fat_.size(), &dirChain_)) || dirChain_.empty())
        return Fail(STG_E_DOCFILECORRUPT, "directory chain broken");
    const std::uint32_t perSector = sectorSize_ / kDirEntrySize;
    entries_.resize(dirChain_.size() * perSector);
    std::vector<BYTE> buffer(dirChain_.size() * sectorSize_);
    HRESULT read = ReadSectorList(dirChain_, buffer.data());
    if (FAILED(read)) return read;
    for (size_t s = 0; s < dirChain_.size(); ++s) {
        for (std::uint32_t i = 0; i < perSector; ++i) {
            const BYTE* raw = &buffer[(s * perSector + i) * kDirEntrySize];
            DirEntry& e = entries_[s * perSector + i];
            std::uint16_t nameBytes = U16(raw + 64);
            e.type = static_cast<EntryType>(raw[66]);
            if (e.type != EntryType::kStorage && e.type != EntryType::kStream &&
                e.type != EntryType::kRoot) {
                e.type = EntryType::kUnused;
                continue;
            }
            if (nameBytes > 64 || nameBytes % 2 != 0)
                return Fail(STG_E_DOCFILECORRUPT, "directory entry with a bad name length");
            e.name.resize(nameBytes >= 2 ? size_t{nameBytes} / 2 - 1 : 0);  // less the terminator
            for (size_t c = 0; c < e.name.size(); ++c)
                e.name[c] = static_cast<char16_t>(U16(raw + 2 * c));
            // A NUL inside the name would make two names of one, and the element unreachable
            // by the name a reader is given.
            if (e.name.find(u'\0') != std::u16string::npos)
                return Fail(STG_E_DOCFILECORRUPT, "directory entry name contains a NUL");
            e.color = raw[67] == 0 ? Color::kRed : Color::kBlack;
            e.left = U32(raw + 68);
            e.right = U32(raw + 72);
            e.child = U32(raw + 76);
            std::memcpy(&e.clsid, raw + 80, 16);
            e.stateBits = U32(raw + 96);
            e.created = U64(raw + 100);
            e.modified = U64(raw + 108);
            e.start = U32(raw + 116);
            e.size = U64(raw + 120);
            if (majorVersion_ == 3)
                e.size &= 0xFFFFFFFFull;  // version 3 writers may leave garbage above
        }
    }
    dirImage_.bytes = std::move(buffer);
    if (entries_[kRoot].type != EntryType::kRoot)
        return Fail(STG_E_DOCFILECORRUPT, "first directory entry is not the root");
    std::vector<bool> seen(entries_.size());
    seen[kRoot] = true;
    // Storages are walked with a work list, so deep nesting cannot exhaust the stack.
    std::vector<std::uint32_t> storages{kRoot};
    while (!storages.empty()) {
        std::uint32_t storage = storages.back();
        storages.pop_back();
        HRESULT hr = LoadTree(storage, &seen);
        if (FAILED(hr)) return hr;
        for (std::uint32_t child : children_[storage])
            if (entries_[child].type == EntryType::kStorage) storages.push_back(child);
    }
    return CheckReachable(seen);
}

// Every storage and stream entry must be reached from the root: an entry that nothing links
// is content the file has lost (a storage retyped as a stream, a cleared child link), which
// a reader would otherwise take for an element that was never there.
HRESULT Docfile::CheckReachable(const std::vector<bool>& seen) {
    size_t lost = 0;
    std::uint32_t first = 0;
    for (std::uint32_t id = 0; id < entries_.size(); ++id) {
        if (entries_[id].type == EntryType::kUnused || seen[id]) continue;
        if (lost++ == 0) first = id;
    }
    if (lost == 0) return S_OK;
    const std::u16string& name = entries_[first].name;
    return Fail(STG_E_DOCFILECORRUPT,
                std::to_string(lost) + " directory entr" + (lost == 1 ? "y" : "ies") +
                    " that nothing reaches (the first: \"" + std::string(name.begin(), name.end()) +
                    "\", entry " + std::to_string(first) + ")");
}

// Collects the children of `storage` from its sibling tree.
HRESULT Docfile::LoadTree(std::uint32_t storage, std::vector<bool>* seen) {
    auto& children = children_[storage];
    std::vector<std::uint32_t> pending;
    if (entries_[storage].child != kNoStream) pending.push_back(entries_[storage].child);
    while (!pending.empty()) {
        std::uint32_t id = pending.back();
        pending.pop_back();
        if (id >= entries_.size()) return Fail(STG_E_DOCFILECORRUPT, "directory link out of range");
        if ((*seen)[id]) return Fail(STG_E_DOCFILECORRUPT, "directory tree has a cycle");
        (*seen)[id] = true;
        DirEntry& e = entries_[id];
        if (e.type != EntryType::kStorage && e.type != EntryType::kStream)
            return Fail(STG_E_DOCFILECORRUPT, "directory tree links an unused or root entry");
        children.push_back(id);
        if (e.left != kNoStream) pending.push_back(e.left);
        if (e.right != kNoStream) pending.push_back(e.right);
    }
    // Into name order. The walk above has checked the tree, so a second walk in order is
    // safe; a well-formed tree gives the names in order that way with nothing to sort.
    auto before = [this](std::uint32_t a, std::uint32_t b) {
        return CompareNames(entries_[a].name, entries_[b].name) < 0;
    };
    std::vector<std::uint32_t> inOrder;
    inOrder.reserve(children.size());
    for (std::uint32_t node = entries_[storage].child; node != kNoStream || !pending.empty();) {
        for (; node != kNoStream; node = entries_[node].left)
            pending.push_back(node);
        node = pending.back();
        pending.pop_back();
        inOrder.push_back(node);
        node = entries_[node].right;
    }
    if (std::adjacent_find(inOrder.begin(), inOrder.end(), [&](std::uint32_t a, std::uint32_t b) {
            return !before(a, b);
        }) == inOrder.end()) {
        children = std::move(inOrder);
        return S_OK;
    }
    // Otherwise sorted; a repeated name keeps the element met first.
    std::stable_sort(children.begin(), children.end(), before);
    children.erase(std::unique(children.begin(), children.end(),
                               [this](std::uint32_t a, std::uint32_t b) {
                                   return CompareNames(entries_[a].name, entries_[b].name) == 0;
                               }),
                   children.end());
    return S_OK;
}

HRESULT Docfile::LoadMiniFat() {
    const LoadedHeader& h = header_;
    if (h.miniFatSectorCount > 0 || h.firstMiniFatSector != kEndOfChain) {
        if (FAILED(FollowChain(fat_, h.firstMiniFatSector, fat_.size(), &miniFatChain_)))
            return Fail(STG_E_DOCFILECORRUPT, "mini FAT chain broken");
    }
    std::vector<BYTE> table(miniFatChain_.size() * sectorSize_);
    HRESULT read = ReadSectorList(miniFatChain_, table.data());
    if (FAILED(read)) return read;
    miniFat_.resize(table.size() / 4);
    if (!table.empty()) std::memcpy(miniFat_.data(), table.data(), table.size());
    miniFatImage_.bytes = std::move(table);
    DirEntry& root = entries_[kRoot];
    StreamChain container;
    if (root.size > 0 || root.start != kEndOfChain) {
        if (FAILED(FollowChain(fat_, root.start, fat_.size(), &container.sectors)))
            return Fail(STG_E_DOCFILECORRUPT, "mini stream chain broken");
    }
    if (root.size > std::uint64_t{container.sectors.size()} * sectorSize_)
        return Fail(STG_E_DOCFILECORRUPT, "mini stream longer than its chain");
    // Mini sectors past the mini stream's end cannot hold data.
    miniFat_.resize(std::min<size_t>(
        miniFat_.size(), static_cast<size_t>((root.size + kMiniSectorSize - 1) / kMiniSectorSize)));
    container.loaded = true;
    ChainSlot(kRoot) = std::move(container);
    return S_OK;
}

// Sectors owned by the chains of a file: each may belong to one chain only, and a file whose
// last sector is cut short must have lost padding only.
class Docfile::Owners {
  public:
    Owners(Docfile& file)
        : file_(file),
          regular_(file.fat_.size()),
          mini_(file.miniFat_.size()),
          missing_(((std::uint64_t{file.fat_.size()} + 1) << file.sectorShift_) - file.fileSize_) {}

    // What owns a chain, spelled out only when a problem is reported.
    struct Owner {
        const char* what;                  // "the FAT", ..., or "stream" with `stream` set
        std::u16string_view stream = {};  // the stream's name (null for the others)
        std::string Text() const {
            return stream.data() == nullptr ? std::string(what)
                                  : std::string(what) + " \"" +
                                        std::string(stream.begin(), stream.end()) + "\"";
        }
    };

    // Claims the sectors of `chain`, whose first `dataBytes` bytes hold data.
    HRESULT Claim(const std::vector<std::uint32_t>& chain, std::uint64_t dataBytes,
                  const Owner& owner) {
        const std::uint64_t size = file_.sectorSize_;
        for (size_t k = 0; k < chain.size(); ++k) {
            std::uint32_t sector = chain[k];
            if (regular_[sector])
                return file_.Fail(STG_E_DOCFILECORRUPT, owner.Text() + " shares sector " +
                                                            std::to_string(sector) +
                                                            " with another chain (cross-linked)");
            regular_[sector] = true;
            bool last = sector + 1 == regular_.size() && missing_ > 0;
            if (last && dataBytes > k * size + (size - missing_))
                return file_.Fail(STG_E_DOCFILECORRUPT,
                                  "the file is cut short inside the data of " + owner.Text());
        }
        return S_OK;
    }
    HRESULT ClaimMini(const std::vector<std::uint32_t>& chain, const Owner& owner) {
        for (std::uint32_t sector : chain) {
            if (mini_[sector])
                return file_.Fail(STG_E_DOCFILECORRUPT, owner.Text() + " shares mini sector " +
                                                            std::to_string(sector) +
                                                            " with another chain (cross-linked)");
            mini_[sector] = true;
        }
        return S_OK;
    }

  private:
    Docfile& file_;
    std::vector<bool> regular_, mini_;
    const std::uint64_t missing_;  // bytes of the last sector beyond the end of the file
};

HRESULT Docfile::CheckOwnership() {
    // Every stream's chain is loaded here: a place for each entry at once.
    if (chains_.size() < entries_.size()) chains_.resize(entries_.size());
    Owners owners(*this);
    const std::uint64_t size = sectorSize_;
    const DirEntry& root = entries_[kRoot];
    HRESULT hr = S_OK;
    // Missing directory bytes read as unused entries, so the directory needs none of them.
    if (FAILED(hr = owners.Claim(fatSectors_, fat_.size() * 4, {"the FAT"})) ||
        FAILED(hr = owners.Claim(difatSectors_, difatSectors_.size() * size, {"the DIFAT"})) ||
        FAILED(hr = owners.Claim(dirChain_, 0, {"the directory"})) ||
        FAILED(hr = owners.Claim(miniFatChain_, miniFat_.size() * 4, {"the mini FAT"})) ||
        FAILED(hr = owners.Claim(ChainSlot(kRoot).sectors, root.size, {"the mini stream"})))
        return hr;
    for (const auto& [storage, children] : children_) {
        for (std::uint32_t id : children) {
            if (entries_[id].type != EntryType::kStream) continue;
            const std::u16string& name = entries_[id].name;
            StreamChain* chain = nullptr;
            if (FAILED(ChainOf(id, &chain))) {  // reported when the stream is opened
                problem_.clear();
                continue;
            }
            const Owners::Owner what{"stream", name};
            hr = chain->mini ? owners.ClaimMini(chain->sectors, what)
                             : owners.Claim(chain->sectors, entries_[id].size, what);
            if (FAILED(hr)) return hr;
        }
    }
    // Allocation-table sectors are never handed out, whatever their own entries said.
    for (std::uint32_t sector : fatSectors_)
        fat_[sector] = kFatSector;
    for (std::uint32_t sector : difatSectors_)
        fat_[sector] = kDifatSector;
    return S_OK;
}

HRESULT Docfile::ChainOf(std::uint32_t id, StreamChain** chain) {
    // The caller may move the chain's sectors: the commit looks at its first one.
    if (id >= chainUsed_.size()) chainUsed_.resize(size_t{id} + 1);
    if (!chainUsed_[id]) {
        chainUsed_[id] = true;
        usedChains_.push_back(id);
    }
    StreamChain& slot = ChainSlot(id);
    if (slot.loaded) {
        *chain = &slot;
        return S_OK;
    }
    const DirEntry& e = entries_[id];
    StreamChain loaded;
    loaded.mini = e.size < kMiniStreamCutoff;
    std::uint64_t unit = loaded.mini ? kMiniSectorSize : sectorSize_;
    std::uint64_t needed = (e.size + unit - 1) / unit;
    if (e.size > 0 || e.start != kEndOfChain) {
        // Room for the sectors the size needs (no more than the table has: sizes are not
        // trusted), so the chain is not regrown sector by sector.
        loaded.sectors.reserve(static_cast<size_t>(
            std::min<std::uint64_t>(needed, loaded.mini ? miniFat_.size() : fat_.size())));
        HRESULT hr = loaded.mini ? FollowChain(miniFat_, e.start, miniFat_.size(), &loaded.sectors)
                                 : FollowChain(fat_, e.start, fat_.size(), &loaded.sectors);
        if (FAILED(hr))
            return Fail(
                hr, "stream chain of \"" + std::string(e.name.begin(), e.name.end()) + "\" broken");
    }
    if (loaded.sectors.size() < needed)
        return Fail(STG_E_DOCFILECORRUPT, "stream \"" + std::string(e.name.begin(), e.name.end()) +
                                              "\" shorter than its size");
    loaded.sectors.resize(
        static_cast<size_t>(needed));  // a longer chain keeps its extra sectors allocated
    loaded.loaded = true;
    slot = std::move(loaded);
    *chain = &slot;
    return S_OK;
}

std::string Docfile::Diagnose(ILockBytes* bytes) {
    Docfile probe(bytes, STGM_READ);
    HRESULT hr = probe.Load();
    if (SUCCEEDED(hr)) return "opens now";
    return probe.problem_.empty() ? "cannot be read" : probe.problem_;
}

std::vector<std::string> Docfile::CheckAll() {
    std::vector<std::string> problems;
    for (std::uint32_t id = 1; id < entries_.size(); ++id) {
        if (entries_[id].type != EntryType::kStream) continue;
        problem_.clear();
        StreamChain* chain = nullptr;
        if (FAILED(ChainOf(id, &chain))) problems.push_back(problem_);
    }
    // Sibling trees: in name order, no red node with a red child, the same number of black
    // nodes on every path.
    for (const auto& [storage, children] : children_) {
        std::vector<std::pair<std::uint32_t, int>> stack;
        int blackHeight = -1;
        bool redRed = false, unbalanced = false, unordered = false;
        std::vector<std::uint32_t> pending;
        const DirEntry* last = nullptr;
        for (std::uint32_t node = entries_[storage].child; node != kNoStream || !pending.empty();) {
            for (; node != kNoStream; node = entries_[node].left)
                pending.push_back(node);
            node = pending.back();
            pending.pop_back();
            if (last != nullptr && CompareNames(last->name, entries_[node].name) >= 0)
                unordered = true;
            last = &entries_[node];
            node = entries_[node].right;
        }
        if (entries_[storage].child != kNoStream) stack.push_back({entries_[storage].child, 0});
        while (!stack.empty()) {
            auto [id, blacks] = stack.back();
            stack.pop_back();
            const DirEntry& e = entries_[id];
            int here = blacks + (e.color == Color::kBlack ? 1 : 0);
            for (std::uint32_t next : {e.left, e.right}) {
                if (next == kNoStream) {
                    if (blackHeight < 0)
                        blackHeight = here;
                    else if (blackHeight != here)
                        unbalanced = true;
                } else {
                    if (e.color == Color::kRed && entries_[next].color == Color::kRed)
                        redRed = true;
                    stack.push_back({next, here});
                }
            }
        }
        std::string name(entries_[storage].name.begin(), entries_[storage].name.end());
        // Many writers leave every entry black (or red); readers must accept that, so it is a note.
        if (redRed)
            problems.push_back("note: red-black tree of \"" + name +
                               "\": a red entry has a red child");
        if (unbalanced)
            problems.push_back("note: red-black tree of \"" + name + "\": black heights differ");
        if (unordered) problems.push_back("note: tree of \"" + name + "\" is not in name order");
    }
    return problems;
}

}  // namespace storage
