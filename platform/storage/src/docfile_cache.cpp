// The state a writer of this process left a compound file in, kept for the next writer of
// the same file (see docfile.h).
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "docfile.h"
#include "file_stamp.h"

namespace storage {

namespace {

// How many files' states are kept at most; the one kept longest ago goes first.
constexpr size_t kKeptFiles = 8;

// A file's state as its last commit left it (with the header that commit wrote), and the
// file's stamp then.
struct KeptState {
    FileStamp stamp;
    std::unique_ptr<Docfile> state;
};

// Guards the list; any thread may close or open a file. Newest first.
std::mutex keptMutex;
std::list<KeptState>& Kept() {
    static std::list<KeptState>* kept = new std::list<KeptState>;  // outlives static destructors
    return *kept;
}

bool ReadHeader(ILockBytes* bytes, BYTE (&header)[512]) {
    ULONG read = 0;
    return SUCCEEDED(bytes->ReadAt(0, header, sizeof header, &read)) && read == sizeof header;
}

}  // namespace

void Docfile::KeepState() {
    KeptState kept;
    // The header is the one this file's last commit wrote (or loaded): not read back.
    if (!StampOfFile(bytes_.Get(), &kept.stamp)) return;
    kept.state.reset(new Docfile(nullptr, mode_));
    kept.state->MoveStateFrom(*this);
    std::lock_guard lock(keptMutex);
    auto& list = Kept();
    list.remove_if([&](const KeptState& k) {
        return k.stamp.device == kept.stamp.device && k.stamp.inode == kept.stamp.inode;
    });
    list.push_front(std::move(kept));
    if (list.size() > kKeptFiles) list.pop_back();
}

bool Docfile::TakeKeptState() {
    FileStamp stamp;
    if (!StampOfFile(bytes_.Get(), &stamp)) return false;
    std::unique_ptr<Docfile> state;
    {
        std::lock_guard lock(keptMutex);
        auto& list = Kept();
        for (auto k = list.begin(); k != list.end(); ++k) {
            if (k->stamp.device != stamp.device || k->stamp.inode != stamp.inode) continue;
            // Taken either way: this writer's commits make whatever was kept out of date.
            BYTE header[512];
            if (k->stamp == stamp && ReadHeader(bytes_.Get(), header) &&
                std::memcmp(header, k->state->committedHeader_, sizeof header) == 0)
                state = std::move(k->state);
            list.erase(k);
            break;
        }
    }
    if (!state) return false;
    MoveStateFrom(*state);
    fileSize_ = stamp.size;
    return true;
}

void Docfile::MoveStateFrom(Docfile& from) {
    majorVersion_ = from.majorVersion_;
    minorVersion_ = from.minorVersion_;
    sectorShift_ = from.sectorShift_;
    sectorSize_ = from.sectorSize_;
    fileSize_ = from.fileSize_;
    fat_ = std::move(from.fat_);
    fatSectors_ = std::move(from.fatSectors_);
    difatSectors_ = std::move(from.difatSectors_);
    miniFat_ = std::move(from.miniFat_);
    miniFatChain_ = std::move(from.miniFatChain_);
    dirChain_ = std::move(from.dirChain_);
    entries_ = std::move(from.entries_);
    children_ = std::move(from.children_);
    chains_ = std::move(from.chains_);
    dirtyTrees_ = std::move(from.dirtyTrees_);
    treeFlags_ = std::move(from.treeFlags_);
    held_ = std::move(from.held_);
    dirImage_ = std::move(from.dirImage_);
    fatImage_ = std::move(from.fatImage_);
    miniFatImage_ = std::move(from.miniFatImage_);
    changedSectors_ = std::move(from.changedSectors_);
    sectorChanged_ = std::move(from.sectorChanged_);
    usedChains_ = std::move(from.usedChains_);
    chainUsed_ = std::move(from.chainUsed_);
    toWrite_ = std::move(from.toWrite_);
    treePath_ = std::move(from.treePath_);
    freeHint_ = from.freeHint_;
    blockMayBeFree_ = std::move(from.blockMayBeFree_);
    miniFreeHint_ = from.miniFreeHint_;
    freeEntryHint_ = from.freeEntryHint_;
    transaction_ = from.transaction_;
    std::memcpy(committedHeader_, from.committedHeader_, sizeof committedHeader_);
}

}  // namespace storage
