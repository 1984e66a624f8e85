// The other process of the cross-process latency benchmark: logs on to a profile and saves
// COUNT messages into its calendar, each stamped with the time just before SaveChanges, at
// irregular intervals of 10 to 30 ms so that saves neither queue up nor keep step with the
// reader's polling.
//   store_bench_writer PROFILE COUNT
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "bench_calendar.h"

using namespace mapi;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string name = argv[1];
    std::u16string profile(name.begin(), name.end());
    long count = std::strtol(argv[2], nullptr, 10);
    if (FAILED(MAPIInitialize(nullptr))) return 1;
    HRESULT hr = S_OK;
    {
        ComPtr<IMAPISession> session;
        ComPtr<IMsgStore> store;
        ComPtr<IMAPIFolder> calendar;
        hr = MAPILogonEx(0, profile.c_str(), nullptr, MAPI_EXTENDED, session.Put());
        if (SUCCEEDED(hr)) hr = bench::OpenFirstCalendar(session.Get(), &store, &calendar);
        std::mt19937 random(42);
        std::uniform_int_distribution<int> pause(10, 30);
        for (long i = 0; i < count && SUCCEEDED(hr); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            ComPtr<IMessage> message;
            hr = calendar->CreateMessage(nullptr, 0, message.Put());
            SPropValue stamp{};
            stamp.ulPropTag = bench::kSavedAtTag;
            stamp.Value.li = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
            if (SUCCEEDED(hr)) hr = message->SetProps(1, &stamp, nullptr);
            if (SUCCEEDED(hr)) hr = message->SaveChanges(0);
        }
    }
    MAPIUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
}
