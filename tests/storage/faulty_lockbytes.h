// Lock-bytes on a memory medium that fails, or loses power, at one chosen write.
//
// The medium is kept twice: as written (what a reader of the file sees) and as last synced
// (what Flush has put beyond a power loss). At write number `faultAt` (counted from 1) the
// lock-bytes either fails the write with a given error and goes on working, or writes the
// first half of the bytes and "loses power": that write and every later write, set-size and
// flush report success and change nothing. Single-threaded: one test drives it.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/storage.h"

namespace storage_test {

using namespace com;

class FaultyLockBytes final : public ComObject<FaultyLockBytes, ILockBytes> {
  public:
    enum class Fault { kNone, kFail, kTear };
    // What reached the lock-bytes, in order: a write (offset, size), a set-size or a flush.
    struct Event {
        enum Kind { kWrite, kSetSize, kFlush } kind;
        std::uint64_t offset = 0, size = 0;
    };

    FaultyLockBytes(std::vector<BYTE> image, std::uint64_t faultAt, Fault fault, HRESULT failure)
        : written_(image),
          synced_(std::move(image)),
          faultAt_(faultAt),
          fault_(fault),
          failure_(failure) {}

    // The medium when the fault struck: every earlier write and the torn half of the faulting
    // one (`inOrder`), or only what the last flush had synced plus that half (the system may
    // put unsynced writes on the medium in any order, or not at all). Empty if no fault struck.
    const std::vector<BYTE>& inOrder() const { return inOrderAtFault_; }
    const std::vector<BYTE>& synced() const { return syncedAtFault_; }
    bool struck() const { return struck_; }
    std::uint64_t writes() const { return writes_; }
    const std::vector<Event>& events() const { return events_; }
    const std::vector<BYTE>& image() const { return written_; }

    HRESULT ReadAt(std::uint64_t offset, void* data, ULONG size, ULONG* read) override {
        std::uint64_t count =
            offset >= written_.size() ? 0 : std::min<std::uint64_t>(size, written_.size() - offset);
        if (count > 0) std::memcpy(data, written_.data() + offset, count);
        if (read) *read = static_cast<ULONG>(count);
        return S_OK;
    }
    HRESULT WriteAt(std::uint64_t offset, const void* data, ULONG size, ULONG* written) override {
        if (written) *written = size;
        if (powerLost_) return S_OK;
        events_.push_back({Event::kWrite, offset, size});
        if (++writes_ == faultAt_ && fault_ != Fault::kNone) {
            struck_ = true;
            if (fault_ == Fault::kFail) {
                if (written) *written = 0;
                inOrderAtFault_ = written_;
                syncedAtFault_ = synced_;
                return failure_;
            }
            powerLost_ = true;
            const auto* half = static_cast<const BYTE*>(data);
            inOrderAtFault_ = written_;
            syncedAtFault_ = synced_;
            Put(&inOrderAtFault_, offset, half, size / 2);
            Put(&syncedAtFault_, offset, half, size / 2);
            return S_OK;
        }
        Put(&written_, offset, static_cast<const BYTE*>(data), size);
        return S_OK;
    }
    HRESULT Flush() override {
        if (powerLost_) return S_OK;
        events_.push_back({Event::kFlush});
        synced_ = written_;
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t size) override {
        if (powerLost_) return S_OK;
        events_.push_back({Event::kSetSize, 0, size});
        written_.resize(static_cast<size_t>(size));
        return S_OK;
    }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        *stat = STATSTG{};
        stat->type = STGTY_LOCKBYTES;
        stat->cbSize = written_.size();
        return S_OK;
    }

  private:
    static void Put(std::vector<BYTE>* medium, std::uint64_t offset, const BYTE* data,
                    std::uint64_t size) {
        if (offset + size > medium->size()) medium->resize(static_cast<size_t>(offset + size));
        if (size > 0) std::memcpy(medium->data() + offset, data, size);
    }

    std::vector<BYTE> written_, synced_;
    std::vector<BYTE> inOrderAtFault_, syncedAtFault_;
    std::vector<Event> events_;
    const std::uint64_t faultAt_;
    const Fault fault_;
    const HRESULT failure_;
    std::uint64_t writes_ = 0;
    bool struck_ = false, powerLost_ = false;
};

}  // namespace storage_test
