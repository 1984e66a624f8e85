// Helpers for the structured-storage tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/bstr.h"
#include "storage/storage.h"

namespace storage_test {

using namespace com;

// kWrite creates the element or replaces one of the same name, kOpenWrite opens an existing one
// for writing, and kRead opens it read-only; all three ask for exclusive sharing.
inline constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
inline constexpr DWORD kOpenWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
inline constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Deterministic bytes: `size` bytes of a pattern that depends on `seed`.
inline std::vector<BYTE> Pattern(size_t size, unsigned seed) {
    std::vector<BYTE> bytes(size);
    // The +1 keeps seed 0 from starting at 0, where the three shift-and-xor steps would stay at 0
    // for ever; traced from seed 0, the first byte comes out as 0x21.
    unsigned x = seed * 2654435761u + 1;
    for (BYTE& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x);
    }
    return bytes;
}

inline HRESULT WriteStream(IStorage* storage, const std::u16string& name,
                           const std::vector<BYTE>& data, DWORD mode = kWrite) {
    ComPtr<IStream> stream;
    HRESULT hr = storage->CreateStream(name.c_str(), mode, 0, 0, stream.Put());
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    // Empty data leaves an empty stream and skips Write entirely.
    return data.empty() ? S_OK
                        : stream->Write(data.data(), static_cast<ULONG>(data.size()), &written);
}

inline HRESULT ReadStream(IStorage* storage, const std::u16string& name, std::vector<BYTE>* data) {
    ComPtr<IStream> stream;
    HRESULT hr = storage->OpenStream(name.c_str(), nullptr, kRead, 0, stream.Put());
    if (FAILED(hr)) return hr;
    STATSTG stat{};
    // STATFLAG_NONAME leaves pwcsName unallocated, so nothing needs freeing; the stream's size
    // decides how many bytes are read.
    stream->Stat(&stat, STATFLAG_NONAME);
    data->resize(static_cast<size_t>(stat.cbSize));
    ULONG read = 0;
    hr = data->empty() ? S_OK : stream->Read(data->data(), static_cast<ULONG>(data->size()), &read);
    // A read that returns fewer bytes than Stat reported counts as a failure.
    if (SUCCEEDED(hr) && read != data->size()) return STG_E_READFAULT;
    return hr;
}

// Names of a storage's elements in enumeration order.
inline std::vector<std::string> ElementNames(IStorage* storage) {
    std::vector<std::string> names;
    ComPtr<IEnumSTATSTG> items;
    // A storage that cannot be enumerated gives an empty list, the same as an empty storage.
    if (FAILED(storage->EnumElements(0, nullptr, 0, items.Put()))) return names;
    STATSTG stat;
    while (items->Next(1, &stat, nullptr) == S_OK) {
        names.push_back(Utf16ToUtf8(stat.pwcsName));
        // Each name that Next returns belongs to the caller and is freed once it has been
        // converted.
        CoTaskMemFree(stat.pwcsName);
    }
    return names;
}

// Opens everything below `storage` and reads every stream; the first failure.
inline HRESULT WalkAll(IStorage* storage, int depth = 0) {
    // Storages nested more than 64 levels below the starting one are not visited and count as
    // success.
    if (depth > 64) return S_OK;
    ComPtr<IEnumSTATSTG> items;
    HRESULT hr = storage->EnumElements(0, nullptr, 0, items.Put());
    if (FAILED(hr)) return hr;
    STATSTG stat;
    HRESULT first = S_OK;
    while (items->Next(1, &stat, nullptr) == S_OK) {
        // The name is copied before it is freed because it is needed again below.
        std::u16string name = stat.pwcsName;
        CoTaskMemFree(stat.pwcsName);
        if (stat.type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            hr = storage->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.Put());
            if (SUCCEEDED(hr)) hr = WalkAll(sub.Get(), depth + 1);
        } else {
            std::vector<BYTE> data;
            hr = ReadStream(storage, name, &data);
        }
        // The walk goes on after a failure so every element is tried, but only the first failure
        // is returned.
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

}  // namespace storage_test
