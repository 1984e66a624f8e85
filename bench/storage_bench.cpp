// Compound files: our structured storage against libgsf's MS OLE writer and reader on the
// same workloads, in memory and on disk, with a plain file copy of the same bytes as the
// floor. Run with scripts/bench; figures are bytes per second of stream data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "com/bstr.h"
#include "gsf_side.h"
#include "storage/storage.h"
#include "workloads.h"

namespace {

using namespace com;
using bench::Workload;

// Flags for every create on our side, for files, sub-storages and streams alike; STGM_CREATE lets
// each run replace what an earlier run left at the same path or name.
constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Grows only: a request larger than any before refills every byte from index 0, and a smaller one
// returns the larger vector, whose first `size` bytes are the same values. Byte i is (i * 131 + (i
// >> 9)) mod 256; for i = 1000 that is 131001 mod 256 = 185.
const std::vector<BYTE>& Payload(size_t size) {
    static std::vector<BYTE> bytes;
    if (bytes.size() < size) {
        bytes.resize(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<BYTE>(i * 131 + (i >> 9));
    }
    return bytes;
}

// One fixed path per tag in the system temp directory, so every iteration of a disk benchmark
// writes over the same file rather than leaving new ones.
std::string DiskPath(const char* tag) {
    return (std::filesystem::temp_directory_path() / (std::string("cfb-bench-") + tag)).string();
}

// Each stream gets the first `w.streamSize` bytes of the shared payload in a single Write, and is
// released at the end of its loop pass.
void WriteStreams(IStorage* storage, const Workload& w) {
    const auto& data = Payload(w.streamSize);
    for (size_t i = 0; i < w.streams; ++i) {
        ComPtr<IStream> stream;
        std::u16string name = Utf8ToUtf16(bench::StreamName(i));
        storage->CreateStream(name.c_str(), kWrite, 0, 0, stream.Put());
        stream->Write(data.data(), static_cast<ULONG>(w.streamSize), nullptr);
    }
}

void WriteOurs(IStorage* root, const Workload& w) {
    // With no sub-storages the streams go straight into the root; otherwise each of the
    // `w.storages` sub-storages holds `w.streams` streams, so 4 storages of 8 streams make 32
    // streams.
    if (w.storages == 0) return WriteStreams(root, w);
    for (size_t s = 0; s < w.storages; ++s) {
        ComPtr<IStorage> sub;
        std::u16string name = Utf8ToUtf16(bench::StorageName(s));
        root->CreateStorage(name.c_str(), kWrite, 0, 0, sub.Put());
        WriteStreams(sub.Get(), w);
    }
}

size_t ReadStreams(IStorage* storage, const Workload& w, std::vector<BYTE>* buffer) {
    size_t total = 0;
    for (size_t i = 0; i < w.streams; ++i) {
        ComPtr<IStream> stream;
        std::u16string name = Utf8ToUtf16(bench::StreamName(i));
        storage->OpenStream(name.c_str(), nullptr, kRead, 0, stream.Put());
        ULONG got = 0;
        // `got` is summed, not checked here, so a short stream lowers the total that OursRead
        // compares with `w.TotalBytes()`.
        stream->Read(buffer->data(), static_cast<ULONG>(w.streamSize), &got);
        total += got;
    }
    return total;
}

size_t ReadOurs(IStorage* root, const Workload& w) {
    static std::vector<BYTE> buffer;  // one buffer for every run, as for the plain copy
    // The static buffer only grows, to the largest `streamSize` any workload has asked for, so
    // later runs allocate nothing.
    buffer.resize(std::max(buffer.size(), w.streamSize));
    if (w.storages == 0) return ReadStreams(root, w, &buffer);
    size_t total = 0;
    for (size_t s = 0; s < w.storages; ++s) {
        ComPtr<IStorage> sub;
        std::u16string name = Utf8ToUtf16(bench::StorageName(s));
        root->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.Put());
        total += ReadStreams(sub.Get(), w, &buffer);
    }
    return total;
}

// A new file at `path`, or in `bytes` (fresh memory) when `disk` is false.
ComPtr<IStorage> CreateOurs(bool disk, const std::string& path, ComPtr<ILockBytes>* bytes) {
    ComPtr<IStorage> root;
    if (disk) {
        storage::StgCreateDocfile(path.c_str(), kWrite, 0, root.Put());
    } else {
        // In memory, `bytes` keeps the byte array alive after this returns; OursRead reopens the
        // same array in every iteration.
        storage::CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes->Put());
        storage::StgCreateDocfileOnILockBytes(bytes->Get(), kWrite, 0, root.Put());
    }
    return root;
}

void OursWrite(benchmark::State& state, const Workload& w, bool disk) {
    std::string path = DiskPath("ours");
    for (auto _ : state) {
        ComPtr<ILockBytes> bytes;
        // The root returned here is a temporary released at the end of this statement, so closing
        // the file is inside the timed loop; `bytes` goes at the end of the iteration.
        WriteOurs(CreateOurs(disk, path, &bytes).Get(), w);
    }
    // Rates count stream data only, not the size of the file, so every implementation is measured
    // on the same figure.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.TotalBytes()));
}

void OursRead(benchmark::State& state, const Workload& w, bool disk) {
    std::string path = DiskPath("ours-read");
    ComPtr<ILockBytes> bytes;
    // The file is written once, before the timed loop; each iteration then pays only for opening
    // it and reading every stream.
    WriteOurs(CreateOurs(disk, path, &bytes).Get(), w);
    for (auto _ : state) {
        ComPtr<IStorage> root;
        if (disk)
            storage::StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, root.Put());
        else
            storage::StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0,
                                                root.Put());
        // A total below `w.TotalBytes()` means some stream came back short, and that run is marked
        // failed instead of reported.
        if (ReadOurs(root.Get(), w) != w.TotalBytes()) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.TotalBytes()));
}

void GsfWrite(benchmark::State& state, const Workload& w, bool disk) {
    std::string path = DiskPath("gsf");
    // A null path selects the in-memory case, as on our side; the file or image is rebuilt in
    // every iteration.
    for (auto _ : state)
        gsfside::Write(w, disk ? path.c_str() : nullptr, Payload(w.streamSize).data());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.TotalBytes()));
}

void GsfRead(benchmark::State& state, const Workload& w, bool disk) {
    std::string path = DiskPath("gsf-read");
    // The image from this one untimed write is what Read takes in the memory case; on disk the
    // file at `path` is read instead.
    gsfside::Image image =
        gsfside::Write(w, disk ? path.c_str() : nullptr, Payload(w.streamSize).data());
    for (auto _ : state) {
        if (gsfside::Read(w, disk ? path.c_str() : nullptr, image) != w.TotalBytes())
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.TotalBytes()));
}

// The floor for one large stream: the same bytes written to and read from a plain file.
void PlainFileCopy(benchmark::State& state, bool write) {
    // 64u << 20 is 67,108,864 bytes and 256u << 10 is 262,144 bytes; bench::Sized picks which one
    // is used.
    const size_t size = bench::Sized<size_t>(64u << 20, 256u << 10);
    const auto& data = Payload(size);
    std::string path = DiskPath("plain");
    std::vector<BYTE> buffer(size);
    // The read variant needs the file to exist beforehand, so it is written once with the same
    // bytes outside the timed loop.
    if (!write) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, data.data(), size) < 0) state.SkipWithError("write failed");
        ::close(fd);
    }
    for (auto _ : state) {
        int fd = write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                       : ::open(path.c_str(), O_RDONLY);
        ssize_t done = write ? ::write(fd, data.data(), size) : ::read(fd, buffer.data(), size);
        ::close(fd);
        // A single read or write call may move fewer bytes than asked; such a run is marked failed
        // rather than reported at a higher rate.
        if (done != static_cast<ssize_t>(size)) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// Runs before main through kRegistered's initialiser, so every benchmark exists before
// BENCHMARK_MAIN's runner looks for them.
int Register() {
    // The libgsf side is set up once here, before any GsfWrite or GsfRead runs.
    gsfside::Init();
    for (const Workload& w : bench::Workloads()) {
        for (bool disk : {false, true}) {
            std::string suffix = std::string(w.name) + (disk ? "/disk" : "/memory");
            // Names read as "write/ours/<workload>/memory"; real time is used because time spent
            // waiting on the disk would not show in CPU time.
            benchmark::RegisterBenchmark(("write/ours/" + suffix).c_str(), OursWrite, w, disk)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("write/libgsf/" + suffix).c_str(), GsfWrite, w, disk)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("read/ours/" + suffix).c_str(), OursRead, w, disk)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("read/libgsf/" + suffix).c_str(), GsfRead, w, disk)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    // The plain-file floor is registered once, on disk only, outside the workload loop.
    benchmark::RegisterBenchmark("write/plain_file/one_64MiB_stream/disk", PlainFileCopy, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("read/plain_file/one_64MiB_stream/disk", PlainFileCopy, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
