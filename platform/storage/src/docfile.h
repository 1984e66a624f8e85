// One compound file in memory: its allocation tables, directory and mini stream over a
// lock-bytes object, shared by every storage and stream object opened on it.
//
// Thread use: all public members lock `mutex()`; the storage and stream objects hold the
// lock for the whole of each of their calls (Lock()).
//
// Crashes and power loss: a commit (Flush) never writes into a sector that the header on the
// medium still refers to ("held" sectors: every sector in use at the last commit). Changed
// data, directory, mini FAT, FAT and DIFAT all go to other sectors; the lock-bytes are synced,
// then the header (one 512-byte write at offset 0) is written and synced again. So the file on
// the medium is the last commit until the new header is there, and the new commit after. A
// file that gets shorter is cut to the sectors the new commit uses only after that second
// sync (before it, the new size could reach the medium ahead of the header).
//
// A commit writes what changed only: the directory, FAT and mini FAT sectors whose content
// may have changed are noted as it changes (SectorImage), encoded again and compared with what
// the medium holds; a storage's sibling tree that this process built takes new children by
// red-black insertion. So a commit costs what it changes, not what the file holds.
//
// Files opened for writing again and again (package files take one writer at a time, each
// opening, adding an element and closing): when a writer closes a file whose last commit
// succeeded, this process keeps its directory and tables (docfile_cache.cpp), and the next
// writer of this process to open the same file takes them instead of reading and checking
// them again, provided the file is still as that commit left it: the same inode, size and
// change times, and the same header (whose transaction number every commit raises). Anything
// else (another process's file, a file changed since, a reader) is loaded and checked in full.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfb_format.h"
#include "com/objidl.h"

namespace storage {

using namespace com;

class Docfile {
  public:
    // A new, empty file of version 3 on `bytes` (its content is replaced).
    static HRESULT Create(ILockBytes* bytes, DWORD mode, std::shared_ptr<Docfile>* file);
    // Reads and checks the structure on `bytes`.
    static HRESULT Open(ILockBytes* bytes, DWORD mode, std::shared_ptr<Docfile>* file);
    ~Docfile();  // writes what changed

    Docfile(const Docfile&) = delete;
    Docfile& operator=(const Docfile&) = delete;

    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
    bool writable() const { return writable_; }
    DWORD mode() const { return mode_; }

    // Directory (the caller holds the lock).
    static constexpr std::uint32_t kRoot = 0;
    // The entry may be changed through the reference: its directory sector is written again
    // at the next commit when its bytes differ.
    cfb::DirEntry& entry(std::uint32_t id) {
        NoteEntry(id);
        return entries_[id];
    }
    // The entry to read only: nothing is noted, so its sector is not encoded again for it.
    const cfb::DirEntry& ReadEntry(std::uint32_t id) const { return entries_[id]; }
    bool IsLive(std::uint32_t id, std::uint32_t generation) const;
    // The child of `storage` named `name`, or cfb::kNoStream.
    std::uint32_t FindChild(std::uint32_t storage, std::u16string_view name) const;
    // Children in the format's name order (ChildrenOf: valid until the directory changes).
    std::vector<std::uint32_t> Children(std::uint32_t storage) const;
    const std::vector<std::uint32_t>& ChildrenOf(std::uint32_t storage) const;
    HRESULT AddChild(std::uint32_t storage, std::u16string_view name, cfb::EntryType type,
                     std::uint32_t* id);
    // Removes an element with everything below it.
    HRESULT RemoveChild(std::uint32_t storage, std::uint32_t id);
    HRESULT RenameChild(std::uint32_t storage, std::uint32_t id, std::u16string_view name);
    void Touch(std::uint32_t id);
    void MarkDirty() { dirty_ = true; }

    // Stream data (the caller holds the lock). CheckStream verifies a stream's chain.
    HRESULT CheckStream(std::uint32_t id) {
        StreamChain* chain = nullptr;
        return ChainOf(id, &chain);
    }
    HRESULT ReadStream(std::uint32_t id, std::uint64_t offset, void* data, ULONG size, ULONG* read);
    HRESULT WriteStream(std::uint32_t id, std::uint64_t offset, const void* data, ULONG size);
    HRESULT SetStreamSize(std::uint32_t id, std::uint64_t size);

    // Commits: writes the bookkeeping, syncs, writes the header and syncs (the caller holds
    // the lock).
    HRESULT Flush();

    // What was wrong with the file when loading or reading failed ("" if nothing was).
    const std::string& problem() const { return problem_; }
    // What is wrong with a file that does not open.
    static std::string Diagnose(ILockBytes* bytes);
    // Checks every chain and entry of an opened file; the problems found, empty when sound.
    std::vector<std::string> CheckAll();

  private:
    Docfile(ILockBytes* bytes, DWORD mode);

    // The kept state of the last commit (docfile_cache.cpp). KeepState hands this file's
    // state to the cache as it closes; TakeKeptState takes the state kept for the file under
    // `bytes_` when the file is still as it was left (false: load it).
    void KeepState();
    bool TakeKeptState();
    // Moves the state of a loaded file from `from` (everything but the lock-bytes and mode).
    void MoveStateFrom(Docfile& from);

    // Header fields needed while loading.
    struct LoadedHeader {
        std::uint32_t fatSectorCount = 0, firstDirSector = 0, firstMiniFatSector = 0,
                      miniFatSectorCount = 0;
        std::uint32_t firstDifatSector = 0, difatSectorCount = 0;
        std::uint32_t difat[cfb::kHeaderDifatEntries] = {};
    };

    // Loading (docfile_load.cpp).
    HRESULT Load();
    HRESULT LoadHeader(const BYTE* header);
    HRESULT LoadFat();
    HRESULT LoadDirectory();
    HRESULT LoadTree(std::uint32_t storage, std::vector<bool>* seen);
    HRESULT CheckReachable(const std::vector<bool>& seen);
    HRESULT LoadMiniFat();
    // Every sector in at most one chain; a short last sector holds no data.
    class Owners;
    HRESULT CheckOwnership();
    // Follows a chain through `table`; STG_E_DOCFILECORRUPT for loops or bad links.
    HRESULT FollowChain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                        std::uint64_t limit, std::vector<std::uint32_t>* chain) const;

    // The sectors of the directory or of an allocation table as encoded: a held sector holds
    // on the medium what its part of `bytes` holds. Sectors whose content may have changed
    // since the last commit are noted (each once) and encoded again by the next commit; the
    // notes are forgotten only when a commit succeeds, so a failed one is made again whole.
    struct SectorImage {
        std::vector<BYTE> bytes;
        std::vector<std::uint32_t> noted;
        std::vector<std::uint8_t> isNoted;  // bytes, not bits: looked up at every change
        // Inline: every change of an entry or table entry notes its sector.
        void Note(std::uint32_t index) {
            if (index < isNoted.size() && isNoted[index]) return;
            NoteNew(index);
        }
        void NoteNew(std::uint32_t index);
        void NoteAll(size_t count);
        void Forget();
    };

    // Sectors (docfile.cpp).
    HRESULT ReadSectors(std::uint32_t sector, std::uint64_t offsetInSector, void* data,
                        std::uint64_t size);
    HRESULT WriteSectors(std::uint32_t sector, std::uint64_t offsetInSector, const void* data,
                         std::uint64_t size);
    // Whole sectors of a list, moved in runs of neighbouring sectors.
    HRESULT ReadSectorList(const std::vector<std::uint32_t>& sectors, BYTE* data);
    HRESULT WriteSectorList(const std::vector<std::uint32_t>& sectors, const BYTE* data);
    // A free sector the last commit does not hold.
    std::uint32_t AllocateSector(std::uint32_t marker);
    // A new sector at the end of the file (past any the last commit holds there).
    std::uint32_t AppendSector(std::uint32_t marker);
    // Sector `sector` may have become free to hand out: its block is searched again.
    void MayBeFree(std::uint32_t sector);
    bool Held(std::uint32_t sector) const { return sector < held_.size() && held_[sector] != 0; }
    // Held sectors of `chain` that a write of `size` bytes at `offset` touches move to free
    // places (what the write leaves of them is copied along); the chain's links follow.
    HRESULT MoveOffHeld(std::vector<std::uint32_t>* chain, std::uint64_t offset,
                        std::uint64_t size);
    // Moves sector `index` of `chain` to a free place (`linked`: the chain's links in the FAT
    // follow; otherwise the list is a table's, whose sectors are not linked).
    void MoveSector(std::vector<std::uint32_t>* chain, size_t index, bool linked);
    // Holds the sectors in use now; `keepHeld` keeps those held before as well. The whole
    // table is looked at (after loading); HoldChangedSectors looks at the sectors whose FAT
    // entries changed since the last commit only, which is the same when the sectors held
    // are those in use at the last commit.
    void HoldSectorsInUse(bool keepHeld);
    void HoldChangedSectors(bool keepHeld);
    // Sets a FAT entry, noting the change for the commit.
    void SetFat(std::uint32_t sector, std::uint32_t value);
    void NoteSector(std::uint32_t sector);
    void EnsureFatCovers(std::uint64_t sectors);
    void FreeChainFrom(std::vector<std::uint32_t>* table, std::uint32_t start);
    HRESULT ResizeChain(std::vector<std::uint32_t>* chain, std::uint64_t sectors);

    // Streams.
    struct StreamChain {
        std::vector<std::uint32_t> sectors;
        bool mini = false;
        bool loaded = false;  // the sectors are known
    };
    HRESULT ChainOf(std::uint32_t id, StreamChain** chain);
    // The place of entry `id`'s chain (made when missing).
    StreamChain& ChainSlot(std::uint32_t id) {
        if (id >= chains_.size()) chains_.resize(size_t{id} + 1);
        return chains_[id];
    }
    HRESULT ResizeStreamChain(std::uint32_t id, StreamChain* chain, std::uint64_t size, bool mini);
    HRESULT ChainIo(StreamChain& chain, std::uint64_t offset, void* read, const void* write,
                    std::uint64_t size);
    HRESULT ResizeMiniChain(std::vector<std::uint32_t>* chain, std::uint64_t sectors);

    // Directory.
    // Entry `id` may have changed: its directory sector is encoded again at the next commit.
    void NoteEntry(std::uint32_t id);
    // Every directory sector is encoded again at the next commit (a loaded directory, whose
    // bytes may be another writer's).
    void NoteAllEntries();
    std::uint32_t NewEntry();
    void FreeEntry(std::uint32_t id);
    void RebuildTree(std::uint32_t storage);
    // Puts `id` into the red-black tree of `storage` (which must be one: see redBlackTrees_),
    // changing the links and colours of the entries on its path only.
    void InsertIntoTree(std::uint32_t storage, std::uint32_t id);
    // The link from `parent` (an entry of the tree, or kNoStream for the storage's own child
    // link) to its child `from` now leads to `to`.
    void Relink(std::uint32_t storage, std::uint32_t parent, std::uint32_t from, std::uint32_t to);
    // Turns the subtree under `node` (whose parent is `parent`) left or right.
    void Rotate(std::uint32_t storage, std::uint32_t parent, std::uint32_t node, bool left);
    std::uint32_t BuildSubtree(const std::vector<std::uint32_t>& sorted, size_t low, size_t high,
                               size_t depth, size_t redDepth);

    // Writing out (docfile_save.cpp).
    // Entries' first sectors from the chains used since the last commit (a write may have
    // moved a first sector).
    void NoteChainStarts();
    HRESULT SaveDirectory();
    HRESULT SaveMiniFat();
    HRESULT SaveFat();
    HRESULT SaveHeader();
    // Sets the size of the lock-bytes (no call when it is that size already).
    HRESULT SetFileSize(std::uint64_t size);
    // Encodes again the noted sectors of `image` and those `chain` has gained since it was
    // encoded (`encode(index, out)` fills one sector); the image takes the new bytes. The
    // sectors to write (their bytes changed, or they are not held) are listed ascending in
    // `write` (replacing what it held).
    template <class Encode>
    void Reencode(const std::vector<std::uint32_t>& chain, SectorImage* image, Encode encode,
                  std::vector<size_t>* write);
    // Writes the sectors `indices` (ascending) of `chain` from `bytes`, held ones moved first.
    HRESULT WriteSectorsOf(std::vector<std::uint32_t>* chain, bool linked, const BYTE* bytes,
                           const std::vector<size_t>& indices);
    // Sector `index` of an allocation table, free entries after the table's end.
    void EncodeTableSector(const std::vector<std::uint32_t>& table, size_t index, BYTE* out) const;
    void TrimFreeTail();

    // Where a child named `name` is, or would go, among `children` (ids in name order).
    std::vector<std::uint32_t>::const_iterator ChildPosition(
        const std::vector<std::uint32_t>& children, std::u16string_view name) const;
    void EraseChildNamed(std::vector<std::uint32_t>* children, std::u16string_view name);

    ComPtr<ILockBytes> bytes_;
    // The bytes of `bytes_` in place when they are read-only memory (FixedBytesOf), else null.
    const BYTE* fixed_ = nullptr;
    std::uint64_t fixedSize_ = 0;
    const DWORD mode_;
    const bool writable_;
    std::mutex mutex_;  // guards everything below

    std::uint16_t majorVersion_ = 3;
    std::uint16_t minorVersion_ = 0x3E;
    std::uint32_t sectorShift_ = 9;
    std::uint32_t sectorSize_ = 512;
    // The largest sector the loader takes (a sector on the stack holds this many bytes).
    static constexpr std::uint32_t kMaxSectorSize = 4096;
    // Bytes of the lock-bytes: as loaded, then raised by writes and set by commits (limits
    // every chain read).
    std::uint64_t fileSize_ = 0;
    bool fileSizeUncertain_ = false;  // a write failed part-way: the file may be longer

    std::vector<std::uint32_t> fat_;           // one entry per sector of the file
    std::vector<std::uint32_t> fatSectors_;    // where the FAT is kept
    std::vector<std::uint32_t> difatSectors_;  // where the rest of the DIFAT is kept
    std::vector<std::uint32_t> miniFat_;       // one entry per mini sector
    std::vector<std::uint32_t> miniFatChain_;  // sectors holding the mini FAT
    std::vector<std::uint32_t> dirChain_;      // sectors holding the directory
    std::vector<cfb::DirEntry> entries_;
    // The directory's sectors as encoded (by entry id / entries per sector).
    SectorImage dirImage_;
    // Entries whose stream chains were used since the last commit (their first sector may
    // have moved), each once.
    std::vector<std::uint32_t> usedChains_;
    std::vector<std::uint8_t> chainUsed_;
    // The children of each storage: ids in the format's name order, each name once (the
    // names are the entries' own, so a child costs no copy of its name).
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
    static constexpr size_t kFirstChildren = 8;
    // By entry id: the chains of streams in use, and the mini stream's (the root's). A deque,
    // so a chain stays where it is while entries are added.
    std::deque<StreamChain> chains_;
    // By entry id, what is known of a storage's sibling tree (kTreeRedBlack, kTreeDirty): a
    // flag per entry, since every element added looks them up. Storages whose sibling trees
    // this process built (RebuildTree, or empty when made) are red-black trees in name order,
    // so a child is added by insertion instead of building the tree again at the commit. A
    // tree as loaded, or one whose children were renamed or removed, is dirty: built again
    // at the next commit (dirtyTrees_ lists them, each once while it is dirty).
    static constexpr std::uint8_t kTreeRedBlack = 1, kTreeDirty = 2;
    std::vector<std::uint8_t> treeFlags_;
    std::vector<std::uint32_t> dirtyTrees_;
    bool TreeFlag(std::uint32_t id, std::uint8_t flag) const {
        return id < treeFlags_.size() && (treeFlags_[id] & flag) != 0;
    }
    void SetTreeFlag(std::uint32_t id, std::uint8_t flag) {
        if (id >= treeFlags_.size())
            treeFlags_.resize(std::max<size_t>(size_t{id} + 1, treeFlags_.size() * 2));
        treeFlags_[id] |= flag;
    }
    void MarkTreeDirty(std::uint32_t storage) {
        if (TreeFlag(storage, kTreeDirty)) return;
        SetTreeFlag(storage, kTreeDirty);
        dirtyTrees_.push_back(storage);
    }
    // Sectors the header on the medium refers to (1 each): none of them is written or handed
    // out until a commit has put a header on the medium that no longer needs them.
    std::vector<std::uint8_t> held_;
    // The FAT's and the mini FAT's sectors as encoded (by entry / entries per sector).
    SectorImage fatImage_, miniFatImage_;
    // Sectors whose FAT entries changed since the last commit (each once): their holding is
    // settled when a commit succeeds.
    std::vector<std::uint32_t> changedSectors_;
    std::vector<std::uint8_t> sectorChanged_;  // bytes, not bits: looked up at every change
    std::uint32_t freeHint_ = 0;       // no free sector below it that may be handed out
    std::uint32_t miniFreeHint_ = 0;   // no free mini sector below it
    std::uint32_t freeEntryHint_ = 0;  // no unused directory entry below it
    // By block of 2^kFreeBlockShift sectors: 0 when the block holds no free sector that may be
    // handed out (a search found none, and none was freed or released there since). Blocks
    // past its end may hold some. The search for a free sector skips the blocks marked 0, so
    // a commit does not go through a file's whole table to find the few holes in it.
    static constexpr std::uint32_t kFreeBlockShift = 6;
    std::vector<std::uint8_t> blockMayBeFree_;
    bool dirty_ = false;
    std::string problem_;
    LoadedHeader header_;
    // The header on the medium as the last commit wrote it (or as loaded): a writer's state
    // is kept with it, and the next writer compares it with what the file holds.
    BYTE committedHeader_[512] = {};
    // Raised by every commit and written into the header's transaction number, so that a
    // commit always changes the header.
    std::uint32_t transaction_ = 0;
    // A writer on a file's lock-bytes: its state is kept for the next writer when it closes.
    bool keepsState_ = false;
    // Scratch lists that keep their room from call to call (and with the kept state from
    // writer to writer), so that adding an element or committing allocates nothing for them:
    // the sectors a commit writes of one table (Reencode), and the path of an insertion into
    // a sibling tree (InsertIntoTree).
    std::vector<size_t> toWrite_;
    std::vector<std::uint32_t> treePath_;

    // Records what is wrong and returns `code`.
    HRESULT Fail(HRESULT code, std::string what);
};

}  // namespace storage
