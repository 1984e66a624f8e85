#include "property_block.h"

#include <algorithm>
#include <vector>

namespace korrel {

PropertyBlockWriter::PropertyBlockWriter() {
    Raw32(kPropertyBlockVersion);
}

void PropertyBlockWriter::Raw32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<char>(value >> (8 * i)));
}

void PropertyBlockWriter::String(const com::Bstr& text) {
    if (text.is_null()) {
        Raw32(0);
        return;
    }
    std::u16string_view chars = text.view();
    Raw32(static_cast<std::uint32_t>(2 * chars.size() + 2));
    for (char16_t c : chars) {
        bytes_.push_back(static_cast<char>(c & 0xFF));
        bytes_.push_back(static_cast<char>(c >> 8));
    }
    bytes_.append(2, '\0');
}

void PropertyBlockWriter::Long(std::int32_t value) {
    Raw32(static_cast<std::uint32_t>(value));
}

HRESULT PropertyBlockWriter::WriteTo(com::IStream* stream) const {
    com::ULONG written = 0;
    HRESULT hr = stream->Write(bytes_.data(), static_cast<com::ULONG>(bytes_.size()), &written);
    if (com::FAILED(hr)) return hr;
    return written == bytes_.size() ? com::S_OK : com::STG_E_WRITEFAULT;
}

// A block comes from other people's files: a field that declares more than the stream
// still holds is refused before anything is allocated for it; a stream that cannot tell its
// size is read in pieces, so that memory only grows with what was really there.
HRESULT PropertyBlockReader::ReadMore(size_t missing) {
    if (!asked_) {
        asked_ = true;
        sized_ = Remaining(&left_);
    }
    if (sized_ && missing > left_) return com::STG_E_READFAULT;
    size_t piece = std::min<size_t>(missing, kReadPiece);
    if (sized_) piece = std::max<size_t>(piece, std::min<std::uint64_t>(left_, kReadAhead));
    const size_t old = buffer_.size();
    buffer_.resize(old + piece);
    com::ULONG got = 0;
    HRESULT hr = stream_->Read(buffer_.data() + old, static_cast<com::ULONG>(piece), &got);
    if (com::FAILED(hr)) got = 0;
    buffer_.resize(old + std::min<size_t>(got, piece));
    if (sized_) left_ -= std::min<std::uint64_t>(left_, got);
    if (com::FAILED(hr)) return hr;
    return got == 0 ? com::STG_E_READFAULT : com::S_OK;
}

HRESULT PropertyBlockReader::Take(std::uint32_t count, const unsigned char** bytes) {
    while (buffer_.size() - at_ < count) {
        HRESULT hr = ReadMore(count - (buffer_.size() - at_));
        if (com::FAILED(hr)) return hr;
    }
    *bytes = buffer_.data() + at_;
    at_ += count;
    return com::S_OK;
}

HRESULT PropertyBlockReader::End() {
    const size_t ahead = buffer_.size() - at_;
    if (ahead == 0) return com::S_OK;
    HRESULT hr = stream_->Seek(-static_cast<std::int64_t>(ahead), com::STREAM_SEEK_CUR, nullptr);
    if (com::FAILED(hr)) return hr;
    buffer_.resize(at_);
    left_ += ahead;
    return com::S_OK;
}

// The stream is left at the field that failed.
HRESULT PropertyBlockReader::Fail(size_t fieldStart, HRESULT hr) {
    at_ = fieldStart;
    End();  // the field's own error is the one to report
    return hr;
}

HRESULT PropertyBlockReader::Raw32(std::uint32_t* value) {
    const size_t start = at_;
    const unsigned char* bytes = nullptr;
    HRESULT hr = Take(4, &bytes);
    if (com::FAILED(hr)) return Fail(start, hr);
    *value = 0;
    for (int i = 0; i < 4; ++i)
        *value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return com::S_OK;
}

HRESULT PropertyBlockReader::Begin() {
    std::uint32_t version = 0;
    HRESULT hr = Raw32(&version);
    if (com::FAILED(hr)) return hr;
    if (version <= kPropertyBlockVersion) return com::S_OK;
    End();  // the stream stays after the version, as a reader of it left it
    return com::E_FAIL;
}

// What the stream holds after its position; false when the stream cannot tell.
bool PropertyBlockReader::Remaining(std::uint64_t* remaining) const {
    com::STATSTG stat{};
    std::uint64_t position = 0;
    if (com::FAILED(stream_->Stat(&stat, com::STATFLAG_NONAME)) ||
        com::FAILED(stream_->Seek(0, com::STREAM_SEEK_CUR, &position)))
        return false;
    *remaining = stat.cbSize > position ? stat.cbSize - position : 0;
    return true;
}

HRESULT PropertyBlockReader::String(com::Bstr* text) {
    const size_t start = at_;
    std::uint32_t count = 0;
    HRESULT hr = Raw32(&count);
    if (com::FAILED(hr)) return hr;
    if (count == 0) {
        *text = com::Bstr();
        return com::S_OK;
    }
    const unsigned char* bytes = nullptr;
    hr = Take(count, &bytes);
    if (com::FAILED(hr)) return Fail(start, hr);
    std::u16string chars;
    chars.reserve(count / 2);
    for (size_t i = 0; i + 1 < count; i += 2) {
        auto c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (c == 0) break;
        chars.push_back(c);
    }
    *text = com::Bstr(chars);
    return com::S_OK;
}

HRESULT PropertyBlockReader::Long(std::int32_t* value) {
    std::uint32_t raw = 0;
    HRESULT hr = Raw32(&raw);
    if (com::SUCCEEDED(hr)) *value = static_cast<std::int32_t>(raw);
    return hr;
}

}  // namespace korrel
