// Outlook item files: parsing every corpus file and a generated 10 MB message with 50
// attachments, ours (OpenIMsgOnIStg reads the message) beside @kenjiuno/msgreader under Node
// on the same files in the same run; and writing a 1 000-recipient message and a message with
// a 10 MB attachment (MB/s). Run with scripts/bench msg.
//
// Both sides are timed the same way: a parse reads the file (open, fstat, read, close, into a
// buffer that is not zeroed first) and parses it, over and over in one warm process until the
// time is steady; Node's start and the compiling of msgreader are not counted (see the time
// command of tests/interop/msg_node.js), and neither side gives its freed memory back to the
// system between parses. Neither side reads an attachment's data until it is asked for (ours:
// attachment data of 4 KB and more stays in the file until the attachment is opened).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_smoke.h"
#include "mapi/imessage.h"
#include "storage/storage.h"

namespace {

using namespace mapi;
namespace fs = std::filesystem;

constexpr DWORD kCreate = com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = com::STGM_READ | com::STGM_SHARE_DENY_WRITE;
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);

// A folder for generated files for the whole run, removed at exit.
const fs::path& WorkDir() {
    struct Dir {
        Dir() {
            std::string pattern = (fs::temp_directory_path() / "msg-bench-XXXXXX").string();
            path = mkdtemp(pattern.data());
        }
        ~Dir() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        fs::path path;
    };
    static const Dir dir;
    return dir.path;
}

// As msgreader is given a file: its bytes are read into memory (open, fstat, read, close, as
// Node's readFileSync does, into a buffer that is not zeroed first), then parsed there.
HRESULT Parse(const std::string& path) {
    ComPtr<com::ILockBytes> memory;
    ComPtr<com::IStorage> storage;
    ComPtr<IMessage> message;
    HRESULT hr = storage::ReadFileLockBytes(path.c_str(), memory.Put());
    if (SUCCEEDED(hr))
        hr = storage::StgOpenStorageOnILockBytes(memory.Get(), nullptr, kRead, nullptr, 0,
                                                 storage.Put());
    if (SUCCEEDED(hr))
        hr = OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, storage.Get(),
                            nullptr, 0, 0, message.Put());
    return hr;
}

void SetText(IMAPIProp* object, ULONG tag, const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<char16_t*>(text.c_str());
    object->SetProps(1, &value, nullptr);
}

// Writes a message with `recipients` recipients and `attachments` attachments of `size` bytes.
HRESULT Write(const std::string& path, int recipients, int attachments, size_t size) {
    ComPtr<com::IStorage> storage;
    ComPtr<IMessage> message;
    HRESULT hr = storage::StgCreateDocfile(path.c_str(), kCreate, 0, storage.Put());
    if (SUCCEEDED(hr))
        hr = OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, storage.Get(),
                            nullptr, 0, 0, message.Put());
    if (FAILED(hr)) return hr;
    SetText(message.Get(), PR_MESSAGE_CLASS_W, u"IPM.Note");
    SetText(message.Get(), PR_SUBJECT_W, u"Benchmark message");
    SetText(message.Get(), PR_BODY_W, std::u16string(2000, u'x'));
    for (int i = 0; i < recipients; ++i) {
        std::u16string name =
            u"Recipient " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
        SPropValue props[2] = {};
        props[0].ulPropTag = PR_DISPLAY_NAME_W;
        props[0].Value.lpszW = name.data();
        props[1].ulPropTag = PR_RECIPIENT_TYPE;
        props[1].Value.l = MAPI_TO;
        ADRLIST list{1, {{0, 2, props}}};
        message->ModifyRecipients(MODRECIP_ADD, &list);
    }
    std::vector<BYTE> data(size, 0x5A);
    for (int i = 0; i < attachments; ++i) {
        ULONG number = 0;
        ComPtr<IAttach> attach;
        message->CreateAttach(nullptr, 0, &number, attach.Put());
        std::u16string name =
            u"file" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u".bin";
        SPropValue props[3] = {};
        props[0].ulPropTag = PR_ATTACH_METHOD;
        props[0].Value.l = ATTACH_BY_VALUE;
        props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
        props[1].Value.lpszW = name.data();
        props[2].ulPropTag = PR_ATTACH_DATA_BIN;
        props[2].Value.bin = {static_cast<ULONG>(data.size()), data.data()};
        attach->SetProps(3, props, nullptr);
        attach->SaveChanges(0);
    }
    return message->SaveChanges(0);
}

// The files parsed: the corpus (less the damaged ones) and the generated big message.
std::vector<std::string> Files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        fs::path corpus = fs::path(CORPUS_DIR) / "msg";
        if (fs::is_directory(corpus)) {
            for (const auto& entry : fs::directory_iterator(corpus)) {
                std::string name = entry.path().filename().string();
                if (name.rfind("fuzz_", 0) != 0) out.push_back(entry.path().string());
            }
        }
        std::sort(out.begin(), out.end());
        std::string big = (WorkDir() / "generated_10mb_50_attachments.msg").string();
        if (SUCCEEDED(Write(big, 3, 50, bench::Sized<size_t>(200 * 1024, 2 * 1024))))
            out.push_back(big);
        return out;
    }();
    return files;
}

// msgreader's milliseconds per parse of each file, measured once by one Node process.
const std::map<std::string, double>& MsgreaderTimes() {
    static const std::map<std::string, double> times = [] {
        std::map<std::string, double> out;
        std::string command = "NODE_PATH='" + std::string(NODE_MODULES_DIR) + "' node '" +
                              MSG_NODE_SCRIPT + "' time 30";
        for (const std::string& file : Files())
            command += " '" + file + "'";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) return out;
        std::string json;
        std::array<char, 4096> buffer{};
        size_t got;
        while ((got = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
            json.append(buffer.data(), got);
        // {"file":ms,...}: file names have no quotes or commas here.
        size_t at = 0;
        while ((at = json.find('"', at)) != std::string::npos) {
            size_t end = json.find('"', at + 1);
            size_t colon = json.find(':', end);
            if (end == std::string::npos || colon == std::string::npos) break;
            out[json.substr(at + 1, end - at - 1)] = std::strtod(json.c_str() + colon + 1, nullptr);
            at = json.find_first_of(",}", colon);
        }
        return out;
    }();
    return times;
}

void BM_Parse_Ours(benchmark::State& state, const std::string& file) {
    for (auto _ : state) {
        if (FAILED(Parse(file))) return state.SkipWithError("cannot parse");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(file)));
}

void BM_Parse_Msgreader(benchmark::State& state, const std::string& file) {
    auto found = MsgreaderTimes().find(file);
    if (found == MsgreaderTimes().end()) return state.SkipWithError("msgreader did not run");
    for (auto _ : state)
        state.SetIterationTime(found->second / 1000.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(file)));
}

void BM_Write(benchmark::State& state, int recipients, int attachments, size_t size) {
    std::string path = (WorkDir() / "written.msg").string();
    for (auto _ : state) {
        if (FAILED(Write(path, recipients, attachments, size))) return state.SkipWithError("write");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process, as Node's heap stays with it: with glibc's
    // defaults, whether the heap is handed back to the system after each parse of the 10 MB
    // message (and faulted in again on the next) depends on where a few small blocks land,
    // which made that file's time swing between 3 and 20 ms from one build to the next.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    for (const std::string& file : Files()) {
        std::string name = fs::path(file).filename().string();
        benchmark::RegisterBenchmark(("Parse_Ours/" + name).c_str(), BM_Parse_Ours, file)
            ->Unit(benchmark::kMicrosecond);
        // A smoke run leaves msgreader out: Node times each file for a third of a second.
        if (bench::Smoke()) continue;
        benchmark::RegisterBenchmark(("Parse_Msgreader/" + name).c_str(), BM_Parse_Msgreader, file)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("Write_1000_recipients", BM_Write, bench::Sized(1000, 10), 0, 0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Write_10MB_attachment", BM_Write, 1, 1,
                                 bench::Sized<size_t>(10u << 20, 64u << 10))
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
