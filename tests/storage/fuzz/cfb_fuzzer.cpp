// libFuzzer target: a compound file from arbitrary bytes is opened, walked, read, changed,
// committed and read again. Any crash, hang, leak or oversized allocation is a finding.
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/storage.h"

using namespace com;
using namespace storage;

namespace {

constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

void Walk(IStorage* storage, int depth, bool change) {
    if (depth > 32) return;
    ComPtr<IEnumSTATSTG> items;
    if (FAILED(storage->EnumElements(0, nullptr, 0, items.Put()))) return;
    STATSTG stat;
    std::vector<std::u16string> names;
    while (items->Next(1, &stat, nullptr) == S_OK) {
        std::u16string name = stat.pwcsName;
        CoTaskMemFree(stat.pwcsName);
        names.push_back(name);
        if (stat.type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            if (SUCCEEDED(storage->OpenStorage(name.c_str(), nullptr, change ? kWrite : kRead,
                                               nullptr, 0, sub.Put())))
                Walk(sub.Get(), depth + 1, change);
            continue;
        }
        ComPtr<IStream> stream;
        if (FAILED(storage->OpenStream(name.c_str(), nullptr, change ? kWrite : kRead, 0,
                                       stream.Put())))
            continue;
        BYTE buffer[4096];
        ULONG got = 0;
        while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) {
        }
        if (change) {
            stream->SetSize(stat.cbSize / 2 + 100);
            stream->Seek(0, STREAM_SEEK_SET, nullptr);
            stream->Write("changed", 7, nullptr);
        }
    }
    if (change && !names.empty()) {
        storage->RenameElement(names.front().c_str(), u"renamed by fuzz");
        storage->DestroyElement(names.back().c_str());
        ComPtr<IStream> added;
        if (SUCCEEDED(storage->CreateStream(u"added", kWrite | STGM_CREATE, 0, 0, added.Put())))
            added->Write("0123456789", 10, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    ComPtr<ILockBytes> bytes;
    CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
    ULONG written = 0;
    if (size > 0) bytes->WriteAt(0, data, static_cast<ULONG>(size), &written);
    {
        ComPtr<IStorage> root;
        if (FAILED(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, root.Put())))
            return 0;
        Walk(root.Get(), 0, false);
    }
    {
        ComPtr<IStorage> root;
        if (FAILED(
                StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kWrite, nullptr, 0, root.Put())))
            return 0;
        Walk(root.Get(), 0, true);
        root->Commit(STGC_DEFAULT);
    }
    ComPtr<IStorage> again;
    if (SUCCEEDED(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, again.Put())))
        Walk(again.Get(), 0, false);
    return 0;
}
