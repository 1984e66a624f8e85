/*
 * Implements IStream over one stream entry of a shared Docfile. Each Stream keeps its own seek
 * position while every data operation takes the file's lock and first checks that the entry still
 * has the generation seen at construction. Read and Write move the position by what they transfer;
 * CopyTo loops Read against the target's Write, so the lock is taken once per chunk and never held
 * across the target call. Clone makes a second object on the same entry starting at the same
 * position.
 */
#include <algorithm>
#include <memory>
#include <cstring>
#include <vector>

#include "elements.h"

namespace storage {

namespace {

// A stream of a compound file. The position is this object's own (a clone has its
// own); the file's lock guards the data.
class Stream final : public ComObject<Stream, IStream> {
  public:
    Stream(std::shared_ptr<Docfile> file, std::uint32_t id, DWORD mode)
        : file_(std::move(file)),
          id_(id),
          generation_(file_->ReadEntry(id).generation),
          mode_(mode) {}

    HRESULT Read(void* data, ULONG size, ULONG* read) override {
        // A null buffer is accepted only for a zero-byte request.
        if (data == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        ULONG got = 0;
        HRESULT hr = file_->ReadStream(id_, position_, data, size, &got);
        // The position advances by the bytes actually read, even when the read fails part way.
        position_ += got;
        if (read) *read = got;
        return hr;
    }
    HRESULT Write(const void* data, ULONG size, ULONG* written) override {
        if (data == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        if (!Writable()) return STG_E_ACCESSDENIED;
        HRESULT hr = file_->WriteStream(id_, position_, data, size);
        // On failure the position stays and `written` reports 0.
        if (SUCCEEDED(hr)) position_ += size;
        if (written) *written = SUCCEEDED(hr) ? size : 0;
        return hr;
    }
    HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* position) override {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        std::int64_t base = 0;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<std::int64_t>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<std::int64_t>(file_->ReadEntry(id_).size);
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        // Moving before zero is refused: at END of a 100-byte stream, -150 fails and -100 gives 0;
        // positions past the end are allowed.
        if (move < 0 && -move > base) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::uint64_t>(base + move);
        if (position) *position = position_;
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t size) override {
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        if (!Writable()) return STG_E_ACCESSDENIED;
        // The position is left as it is, even when it now lies past the new end.
        return file_->SetStreamSize(id_, size);
    }
    HRESULT CopyTo(IStream* target, std::uint64_t size, std::uint64_t* read,
                   std::uint64_t* written) override {
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        // Not zeroed: a message's streams are mostly small, and clearing 64 KB for each of
        // them cost more than copying them.
        constexpr std::uint64_t kBufferSize = 64 * 1024;
        // The buffer is no larger than requested: a size of 10 gets a 10-byte buffer.
        const auto bufferSize = static_cast<ULONG>(std::min(kBufferSize, size));
        auto buffer = std::make_unique_for_overwrite<BYTE[]>(bufferSize);
        std::uint64_t totalRead = 0, totalWritten = 0;
        HRESULT hr = S_OK;
        // Stops at `size` bytes, at a zero-byte read (end of stream) or on the first failure; the
        // lock is not held while the target writes, so it may be in the same file.
        while (totalRead < size) {
            ULONG got = 0, put = 0;
            hr = Read(buffer.get(),
                      static_cast<ULONG>(std::min<std::uint64_t>(bufferSize, size - totalRead)),
                      &got);
            if (FAILED(hr) || got == 0) break;
            totalRead += got;
            hr = target->Write(buffer.get(), got, &put);
            totalWritten += put;
            if (FAILED(hr)) break;
        }
        if (read) *read = totalRead;
        if (written) *written = totalWritten;
        return hr;
    }
    HRESULT Commit(DWORD) override {
        auto lock = file_->Lock();
        return Live() ? file_->Flush() : STG_E_REVERTED;
    }
    HRESULT Revert() override { return S_OK; }  // direct mode: nothing is pending
    // Region locking is not offered; both calls always refuse.
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        return FillStat(file_->ReadEntry(id_), mode_, flags, stat);
    }
    HRESULT Clone(IStream** copy) override {
        if (copy == nullptr) return STG_E_INVALIDPOINTER;
        auto lock = file_->Lock();
        if (!Live()) return STG_E_REVERTED;
        auto clone = MakeObject<Stream>(file_, id_, mode_);
        // The clone starts at this position and then moves on its own.
        clone->position_ = position_;
        *copy = clone.Detach();
        return S_OK;
    }

  private:
    bool Live() const { return file_->IsLive(id_, generation_); }
    bool Writable() const {
        return file_->writable() && (mode_ & (STGM_WRITE | STGM_READWRITE)) != 0;
    }

    std::shared_ptr<Docfile> file_;
    const std::uint32_t id_;
    const std::uint32_t generation_;
    const DWORD mode_;
    std::uint64_t position_ = 0;  // guarded by the file's lock
};

}  // namespace

// An allocation failure becomes STG_E_INSUFFICIENTMEMORY; the caller must hold the file's lock,
// since the constructor reads the entry.
HRESULT MakeStream(std::shared_ptr<Docfile> file, std::uint32_t id, DWORD mode, IStream** stream) {
    try {
        *stream = MakeObject<Stream>(std::move(file), id, mode).Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

}  // namespace storage
