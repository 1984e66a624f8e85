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

HRESULT PropertyBlockReader::Raw32(std::uint32_t* value) {
    unsigned char bytes[4];
    com::ULONG read = 0;
    HRESULT hr = stream_->Read(bytes, 4, &read);
    if (com::FAILED(hr)) return hr;
    if (read != 4) return com::STG_E_READFAULT;
    *value = 0;
    for (int i = 0; i < 4; ++i)
        *value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return com::S_OK;
}

HRESULT PropertyBlockReader::Begin() {
    std::uint32_t version = 0;
    HRESULT hr = Raw32(&version);
    if (com::FAILED(hr)) return hr;
    return version > kPropertyBlockVersion ? com::E_FAIL : com::S_OK;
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

// A block comes from other people's files: a declared count larger than what the stream
// still holds is refused before anything is allocated for it, and the bytes are read in
// pieces, so that memory only grows with what was really there.
HRESULT PropertyBlockReader::String(com::Bstr* text) {
    std::uint32_t count = 0;
    HRESULT hr = Raw32(&count);
    if (com::FAILED(hr)) return hr;
    if (count == 0) {
        *text = com::Bstr();
        return com::S_OK;
    }
    std::uint64_t remaining = 0;
    if (Remaining(&remaining) && count > remaining) {
        stream_->Seek(-4, com::STREAM_SEEK_CUR, nullptr);
        return com::STG_E_READFAULT;
    }
    std::vector<unsigned char> bytes;
    std::uint32_t read = 0;
    while (read < count) {
        const std::uint32_t piece = std::min<std::uint32_t>(count - read, kReadPiece);
        bytes.resize(read + piece);
        com::ULONG got = 0;
        hr = stream_->Read(bytes.data() + read, piece, &got);
        read += com::SUCCEEDED(hr) ? got : 0;
        if (com::SUCCEEDED(hr) && got != piece) hr = com::STG_E_READFAULT;
        if (com::FAILED(hr)) {
            stream_->Seek(-4 - static_cast<std::int64_t>(read), com::STREAM_SEEK_CUR, nullptr);
            return hr;
        }
    }
    std::u16string chars;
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
