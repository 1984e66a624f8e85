// A call into another process: IDispatch::Invoke with two arguments through the COM runtime
// (local test server, STA) beside a bare sd-bus peer-to-peer method call with the same two
// integers (a one-threaded server of our own in a child process), for one and four clients.
//
// The time of a call across processes swings with how deeply the idle cores sleep between
// calls, so each side runs five times, the runs of both sides interleaved at random (both see
// the same machine states over the run), and the medians are what to compare. Beside wall
// time per call: the CPU time per call of the client process (all its threads) and of the
// server process, and the context switches per call of each (every time one of its threads
// went to sleep or was preempted: each hand-over of a call between threads costs one).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_root.h"
#include "bench_smoke.h"
#include "interleaved.h"
#include "process_cpu.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/remote.h"

namespace {

using namespace com;

const std::string& BareSocket() {
    static const std::string path = (bench::BenchRoot("com-bench") / "bare.sock").string();
    return path;
}

int BareAdd(sd_bus_message* m, void*, sd_bus_error*) {
    std::int32_t a = 0, b = 0;
    if (sd_bus_message_read(m, "ii", &a, &b) < 0) return -EINVAL;
    return sd_bus_reply_method_return(m, "i", a + b);
}

// The bare server: accepts peers and answers Add(a, b) on one thread.
[[noreturn]] void RunBareServer(int listener) {
    std::vector<sd_bus*> peers;
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (sd_bus* peer : peers)
            fds.push_back({sd_bus_get_fd(peer), static_cast<short>(sd_bus_get_events(peer)), 0});
        poll(fds.data(), fds.size(), -1);
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            sd_bus* bus = nullptr;
            sd_id128_t id{};
            sd_id128_randomize(&id);
            if (fd >= 0 && sd_bus_new(&bus) >= 0 && sd_bus_set_fd(bus, fd, fd) >= 0 &&
                sd_bus_set_server(bus, 1, id) >= 0 &&
                sd_bus_add_object(bus, nullptr, "/bare", BareAdd, nullptr) >= 0 &&
                sd_bus_start(bus) >= 0)
                peers.push_back(bus);
        }
        for (sd_bus* peer : peers)
            while (sd_bus_process(peer, nullptr) > 0) {
            }
    }
}

// Started before any thread of this process exists; ends with the process.
pid_t StartBareServer() {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, BareSocket().c_str(), sizeof address.sun_path - 1);
    unlink(address.sun_path);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) RunBareServer(listener);
    close(listener);
    return child;
}

pid_t g_bareServer = -1;

// Context switches so far of all the threads of a process (this one with pid 0), voluntary
// and not.
double ContextSwitches(pid_t pid) {
    const std::string tasks =
        "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(tasks.c_str()), closedir);
    if (!folder) return 0;
    double switches = 0;
    while (dirent* entry = readdir(folder.get())) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::atof(line.c_str() + line.find(':') + 1);
    }
    return switches;
}

// The process running `program` (the local server CoCreateInstance started), or -1.
pid_t ProcessOf(const std::string& program) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return -1;
    while (dirent* entry = readdir(proc.get())) {
        char exe[4096];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
        if (length <= 0) continue;
        exe[length] = '\0';
        if (program == exe) return static_cast<pid_t>(std::atoi(entry->d_name));
    }
    return -1;
}

// Measures the CPU time and the context switches of the client and the server over the timed
// loop; reported per call. The switches of threads that end within the loop are not counted
// (none do).
class CpuPerCall {
  public:
    CpuPerCall(benchmark::State& state, pid_t server)
        : state_(state),
          server_(server),
          client_(bench::CpuSeconds(0)),
          serverStart_(server > 0 ? bench::CpuSeconds(server) : 0),
          clientSwitches_(ContextSwitches(0)),
          serverSwitches_(server > 0 ? ContextSwitches(server) : 0) {}
    void Report() {
        if (state_.thread_index() != 0) return;  // the counters are summed over the threads
        const double calls = static_cast<double>(state_.iterations()) * state_.threads();
        if (calls == 0) return;
        state_.counters["client_cpu_us"] = (bench::CpuSeconds(0) - client_) / calls * 1e6;
        state_.counters["client_cs"] = (ContextSwitches(0) - clientSwitches_) / calls;
        if (server_ > 0) {
            state_.counters["server_cpu_us"] = (bench::CpuSeconds(server_) - serverStart_) / calls * 1e6;
            state_.counters["server_cs"] = (ContextSwitches(server_) - serverSwitches_) / calls;
        }
    }

  private:
    benchmark::State& state_;
    const pid_t server_;
    const double client_, serverStart_;
    const double clientSwitches_, serverSwitches_;
};

void BM_BareSdBusCall(benchmark::State& state) {
    sd_bus* bus = nullptr;
    std::string address = "unix:path=" + BareSocket();
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_start(bus) < 0) {
        state.SkipWithError("no bare server");
        return;
    }
    std::int32_t sum = 0;
    CpuPerCall cpu(state, g_bareServer);
    for (auto _ : state) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, nullptr, "/bare", "org.bench.Bare", "Add", nullptr, &reply,
                               "ii", 1, 2) < 0 ||
            sd_bus_message_read(reply, "i", &sum) < 0) {
            state.SkipWithError("call failed");
            break;
        }
        sd_bus_message_unref(reply);
        benchmark::DoNotOptimize(sum);
    }
    cpu.Report();
    state.SetItemsProcessed(state.iterations());
    sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_BareSdBusCall)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(bench::Sized(5, 1))
    ->ReportAggregatesOnly(!bench::Smoke());

void BM_RemoteInvoke(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        CLSID clsid{};
        ComPtr<IDispatch> echo;
        HRESULT hr = CLSIDFromProgID(u"ComTest.Echo", &clsid);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                                  echo.PutVoid());
        if (FAILED(hr)) {
            state.SkipWithError(("no local server: " + std::to_string(hr)).c_str());
        } else {
            CpuPerCall cpu(state, ProcessOf(COM_LOCAL_SERVER));
            for (auto _ : state) {
                VARIANT arguments[2];
                arguments[0].vt = arguments[1].vt = VT_I4;
                arguments[0].lVal = 2;
                arguments[1].lVal = 1;
                DISPPARAMS params{arguments, nullptr, 2, 0};
                VARIANT sum;
                sum.vt = VT_EMPTY;
                HRESULT called =
                    echo->Invoke(12, IID{}, 0, DISPATCH_METHOD, &params, &sum, nullptr, nullptr);
                if (called != S_OK) {
                    state.SkipWithError(("call failed: " + std::to_string(called)).c_str());
                    break;
                }
                benchmark::DoNotOptimize(sum.lVal);
            }
            cpu.Report();
            state.SetItemsProcessed(state.iterations());
        }
    }
    CoUninitialize();
}
BENCHMARK(BM_RemoteInvoke)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(bench::Sized(5, 1))
    ->ReportAggregatesOnly(!bench::Smoke());

}  // namespace

int main(int argc, char** argv) {
    pid_t bare = StartBareServer();
    g_bareServer = bare;
    std::string registrar = std::string(COM_LOCAL_SERVER) + " -RegServer";
    if (std::system(registrar.c_str()) != 0) return 1;
    bench::RunInterleaved(argc, argv);
    if (bare > 0) {
        kill(bare, SIGTERM);
        waitpid(bare, nullptr, 0);
    }
    return 0;
}
