// cfb: look into, unpack, pack and check compound files.
//   cfb ls FILE              the tree with stream sizes and class ids
//   cfb cat FILE PATH        a stream's bytes to standard output (PATH like "a/b/stream")
//   cfb extract FILE DIR     storages become folders, streams files
//   cfb create FILE DIR      the reverse: a folder tree becomes a new compound file
//   cfb check FILE           the structure checked; what is wrong is listed
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "storage/storage.h"
#include "storage/storage_check.h"

namespace fs = std::filesystem;
using namespace com;

namespace {

constexpr const char* kUsage = R"(cfb: compound files (structured storage).

  cfb ls FILE              list storages and streams with sizes and class ids
  cfb cat FILE PATH        write a stream (PATH "storage/sub/stream") to standard output
  cfb extract FILE DIR     unpack: storages become folders, streams files
  cfb create FILE DIR      pack a folder tree into a new compound file (replaces FILE)
  cfb check FILE           check the structure and list what is wrong

Exit code 0 on success, 1 on a failure (with a message), 2 for bad arguments.
)";

constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr DWORD kElementRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;

int Fail(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "cfb: %s: error 0x%08X%s\n", what.c_str(), static_cast<unsigned>(hr),
                 hr == STG_E_INVALIDHEADER    ? " (not a compound file)"
                 : hr == STG_E_DOCFILECORRUPT ? " (the file is damaged)"
                 : hr == STG_E_FILENOTFOUND   ? " (not found)"
                 : hr == STG_E_SHAREVIOLATION ? " (the file is in use)"
                 : hr == STG_E_READFAULT      ? " (read failed)"
                                              : "");
    return 1;
}

std::string Utf8(const OLECHAR* name) {
    return Utf16ToUtf8(name ? name : u"");
}

struct Element {
    std::u16string name;
    bool storage;
    std::uint64_t size;
    CLSID clsid;
};

HRESULT Elements(IStorage* storage, std::vector<Element>* out) {
    ComPtr<IEnumSTATSTG> items;
    HRESULT hr = storage->EnumElements(0, nullptr, 0, items.Put());
    if (FAILED(hr)) return hr;
    STATSTG stat;
    while (items->Next(1, &stat, nullptr) == S_OK) {
        out->push_back({stat.pwcsName, stat.type == STGTY_STORAGE, stat.cbSize, stat.clsid});
        CoTaskMemFree(stat.pwcsName);
    }
    return S_OK;
}

HRESULT List(IStorage* storage, const std::string& path) {
    std::vector<Element> children;
    HRESULT hr = Elements(storage, &children);
    for (const Element& child : children) {
        if (FAILED(hr)) return hr;
        std::string childPath = path + Utf8(child.name.c_str());
        if (!child.storage) {
            std::printf("%-50s stream  %llu\n", childPath.c_str(),
                        static_cast<unsigned long long>(child.size));
            continue;
        }
        std::printf("%-50s storage %s\n", (childPath + "/").c_str(),
                    win::GuidToString(child.clsid).c_str());
        ComPtr<IStorage> sub;
        hr = storage->OpenStorage(child.name.c_str(), nullptr, kElementRead, nullptr, 0, sub.Put());
        if (SUCCEEDED(hr)) hr = List(sub.Get(), childPath + "/");
    }
    return hr;
}

HRESULT CopyOut(IStream* stream, std::ostream& out) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
        if (FAILED(hr)) return hr;
        if (got == 0) return out ? S_OK : STG_E_WRITEFAULT;
        out.write(buffer.data(), got);
    }
}

HRESULT Extract(IStorage* storage, const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return STG_E_ACCESSDENIED;
    std::vector<Element> children;
    HRESULT hr = Elements(storage, &children);
    for (const Element& child : children) {
        if (FAILED(hr)) return hr;
        fs::path target = folder / Utf8(child.name.c_str());
        if (child.storage) {
            ComPtr<IStorage> sub;
            hr = storage->OpenStorage(child.name.c_str(), nullptr, kElementRead, nullptr, 0,
                                      sub.Put());
            if (SUCCEEDED(hr)) hr = Extract(sub.Get(), target);
        } else {
            ComPtr<IStream> stream;
            hr = storage->OpenStream(child.name.c_str(), nullptr, kElementRead, 0, stream.Put());
            std::ofstream out(target, std::ios::binary);
            if (SUCCEEDED(hr)) hr = CopyOut(stream.Get(), out);
        }
    }
    return hr;
}

HRESULT Pack(IStorage* storage, const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder))
        entries.push_back(entry);
    for (const auto& entry : entries) {
        std::u16string name = Utf8ToUtf16(entry.path().filename().string());
        HRESULT hr = S_OK;
        if (entry.is_directory()) {
            ComPtr<IStorage> sub;
            hr = storage->CreateStorage(name.c_str(), kWrite, 0, 0, sub.Put());
            if (SUCCEEDED(hr)) hr = Pack(sub.Get(), entry.path());
        } else {
            ComPtr<IStream> stream;
            hr = storage->CreateStream(name.c_str(), kWrite, 0, 0, stream.Put());
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<char> buffer(1 << 16);
            while (SUCCEEDED(hr) && in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                if (in.gcount() > 0)
                    hr = stream->Write(buffer.data(), static_cast<ULONG>(in.gcount()), nullptr);
            }
        }
        if (FAILED(hr)) {
            std::fprintf(stderr, "cfb: %s: cannot be packed\n", entry.path().c_str());
            return hr;
        }
    }
    return S_OK;
}

HRESULT OpenStreamAt(IStorage* root, const std::string& path, IStream** stream) {
    ComPtr<IStorage> current(root);
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::u16string name = Utf8ToUtf16(path.substr(start, slash - start));
        if (slash == std::string::npos)
            return current->OpenStream(name.c_str(), nullptr, kElementRead, 0, stream);
        ComPtr<IStorage> next;
        HRESULT hr =
            current->OpenStorage(name.c_str(), nullptr, kElementRead, nullptr, 0, next.Put());
        if (FAILED(hr)) return hr;
        current = next;
        start = slash + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string& command = args[0];
    size_t needed = command == "cat" || command == "extract" || command == "create" ? 3 : 2;
    if (args.size() != needed || (command != "ls" && command != "cat" && command != "extract" &&
                                  command != "create" && command != "check")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string& file = args[1];
    if (command == "create") {
        if (!fs::is_directory(args[2]))
            return Fail(args[2] + " is not a folder", STG_E_PATHNOTFOUND);
        ComPtr<IStorage> root;
        HRESULT hr = storage::StgCreateDocfile(file.c_str(), kWrite, 0, root.Put());
        if (SUCCEEDED(hr)) hr = Pack(root.Get(), args[2]);
        if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
        return FAILED(hr) ? Fail(file, hr) : 0;
    }
    if (command == "check") {
        std::vector<std::string> problems;
        HRESULT hr = storage::CheckFile(file.c_str(), &problems);
        if (FAILED(hr) && problems.empty()) return Fail(file, hr);
        for (const std::string& problem : problems)
            std::printf("%s: %s\n", file.c_str(), problem.c_str());
        if (SUCCEEDED(hr)) std::printf("%s: sound\n", file.c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }
    ComPtr<IStorage> root;
    HRESULT hr = storage::StgOpenStorage(file.c_str(), nullptr, kRead, nullptr, 0, root.Put());
    if (FAILED(hr)) return Fail(file, hr);
    if (command == "ls") {
        STATSTG stat{};
        root->Stat(&stat, STATFLAG_NONAME);
        std::printf("%-50s storage %s\n", "/", win::GuidToString(stat.clsid).c_str());
        hr = List(root.Get(), "/");
    } else if (command == "cat") {
        ComPtr<IStream> stream;
        hr = OpenStreamAt(root.Get(), args[2], stream.Put());
        if (SUCCEEDED(hr)) hr = CopyOut(stream.Get(), std::cout);
    } else {
        hr = Extract(root.Get(), args[2]);
    }
    return FAILED(hr) ? Fail(file, hr) : 0;
}
