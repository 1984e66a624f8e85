/*
 * Provides an in-memory IStream whose bytes live in a shared StreamData guarded by its mutex,
 * while each stream object keeps its own read/write position. Clone makes a second object over the
 * same bytes, starting at the same position, so writes through one are seen by the other.
 * CreateMemoryStream makes an empty stream at position 0, and CoTaskMemAlloc/CoTaskMemFree wrap
 * malloc and free.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "com/bstr.h"
#include "com/marshal.h"

namespace com {

namespace {

// Clones share the bytes and keep their own position.
struct StreamData {
    std::mutex mutex;  // guards bytes
    std::vector<BYTE> bytes;
};

class MemoryStream final : public ComObject<MemoryStream, IStream> {
  public:
    explicit MemoryStream(std::shared_ptr<StreamData> data) : data_(std::move(data)) {}

    // Copies at most what lies between the position and the end; a position past the end reads
    // nothing. For example, 10 bytes at position 8 with size 5 give count 2 and leave the position
    // at 10. A short read still returns S_OK.
    HRESULT Read(void* out, ULONG size, ULONG* read) override {
        if (out == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(data_->mutex);
        std::uint64_t available =
            data_->bytes.size() > position_ ? data_->bytes.size() - position_ : 0;
        auto count = static_cast<ULONG>(std::min<std::uint64_t>(size, available));
        if (count > 0) std::memcpy(out, data_->bytes.data() + position_, count);
        position_ += count;
        if (read) *read = count;
        return S_OK;
    }
    // Grows the buffer to position + size when needed, so a write after seeking past the end
    // leaves a zero-filled gap. For example, writing 3 bytes at position 12 of a 10-byte stream
    // gives 15 bytes, with bytes 10 and 11 zero.
    HRESULT Write(const void* in, ULONG size, ULONG* written) override {
        if (in == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(data_->mutex);
        if (position_ + size > data_->bytes.size()) data_->bytes.resize(position_ + size);
        if (size > 0) std::memcpy(data_->bytes.data() + position_, in, size);
        position_ += size;
        if (written) *written = size;
        return S_OK;
    }
    // An unknown origin maps to base -1 and is refused. Seeking before byte 0 is refused too, but
    // seeking past the end is allowed.
    HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* position) override {
        std::lock_guard lock(data_->mutex);
        std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                            : origin == STREAM_SEEK_CUR ? static_cast<std::int64_t>(position_)
                            : origin == STREAM_SEEK_END
                                ? static_cast<std::int64_t>(data_->bytes.size())
                                : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        if (base + move < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::uint64_t>(base + move);
        if (position) *position = position_;
        return S_OK;
    }
    // Changes only the byte count; the position is left as it is, even when it is now past the
    // end.
    HRESULT SetSize(std::uint64_t size) override {
        std::lock_guard lock(data_->mutex);
        try {
            data_->bytes.resize(size);
        } catch (const std::exception&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }
    // The chunk is copied out under the lock and written to `target` after releasing it. That way
    // `target` may be a clone sharing this stream's mutex without deadlocking. The position
    // advances by the bytes taken, even if the target's write fails.
    HRESULT CopyTo(IStream* target, std::uint64_t size, std::uint64_t* read,
                   std::uint64_t* written) override {
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        std::vector<BYTE> chunk;
        {
            std::lock_guard lock(data_->mutex);
            std::uint64_t available =
                data_->bytes.size() > position_ ? data_->bytes.size() - position_ : 0;
            std::uint64_t count = std::min(size, available);
            chunk.assign(data_->bytes.begin() + static_cast<long>(position_),
                         data_->bytes.begin() + static_cast<long>(position_ + count));
            position_ += count;
        }
        ULONG put = 0;
        HRESULT hr = target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &put);
        if (read) *read = chunk.size();
        if (written) *written = put;
        return hr;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    // Only type, size and mode are filled; every other STATSTG field is zeroed.
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(data_->mutex);
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize = data_->bytes.size();
        stat->grfMode = STGM_READWRITE;
        return S_OK;
    }
    // The clone shares `data_` and starts at this object's current position; after that the two
    // positions move independently.
    HRESULT Clone(IStream** copy) override {
        if (copy == nullptr) return STG_E_INVALIDPOINTER;
        auto clone = MakeObject<MemoryStream>(data_);
        clone->position_ = position_;
        *copy = clone.Detach();
        return S_OK;
    }

  private:
    std::shared_ptr<StreamData> data_;
    std::uint64_t position_ = 0;  // this stream object's own; used by one thread at a time
};

}  // namespace

void* CoTaskMemAlloc(size_t size) {
    // A zero-size request still allocates one byte, so the caller gets a distinct pointer it can
    // free.
    return std::malloc(size == 0 ? 1 : size);
}
void CoTaskMemFree(void* memory) {
    std::free(memory);
}

HRESULT CreateMemoryStream(IStream** stream) {
    if (stream == nullptr) return E_POINTER;
    try {
        *stream = MakeObject<MemoryStream>(std::make_shared<StreamData>()).Detach();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace com
