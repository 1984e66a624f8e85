// A call into another process: IDispatch::Invoke with two arguments through the COM runtime
// (local test server, STA) beside a bare sd-bus peer-to-peer method call with the same two
// integers (a one-threaded server of our own in a child process), for one and four clients.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_root.h"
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

void BM_BareSdBusCall(benchmark::State& state) {
    sd_bus* bus = nullptr;
    std::string address = "unix:path=" + BareSocket();
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_start(bus) < 0) {
        state.SkipWithError("no bare server");
        return;
    }
    std::int32_t sum = 0;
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
    state.SetItemsProcessed(state.iterations());
    sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_BareSdBusCall)->Threads(1)->Threads(4)->UseRealTime();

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
            state.SetItemsProcessed(state.iterations());
        }
    }
    CoUninitialize();
}
BENCHMARK(BM_RemoteInvoke)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    pid_t bare = StartBareServer();
    std::string registrar = std::string(COM_LOCAL_SERVER) + " -RegServer";
    if (std::system(registrar.c_str()) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bare > 0) {
        kill(bare, SIGTERM);
        waitpid(bare, nullptr, 0);
    }
    return 0;
}
