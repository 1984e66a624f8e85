// The other process of the cross-process latency benchmarks: logs on to a profile and saves
// COUNT messages into its calendar, each stamped with the time just before SaveChanges, at
// irregular intervals (10 to 30 ms unless given) so that saves neither queue up nor keep step
// with the reader's polling. With "modify" it changes the calendar's first COUNT messages
// instead of creating new ones.
//   store_bench_writer PROFILE COUNT [MIN_MS MAX_MS [modify]]
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_calendar.h"

using namespace mapi;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5 && argc != 6) return 2;
    std::string name = argv[1];
    std::u16string profile(name.begin(), name.end());
    long count = std::strtol(argv[2], nullptr, 10);
    const int minPause = argc > 3 ? std::atoi(argv[3]) : 10;
    const int maxPause = argc > 3 ? std::atoi(argv[4]) : 30;
    const bool modify = argc > 5 && std::string(argv[5]) == "modify";
    if (FAILED(MAPIInitialize(nullptr))) return 1;
    HRESULT hr = S_OK;
    {
        ComPtr<IMAPISession> session;
        ComPtr<IMsgStore> store;
        ComPtr<IMAPIFolder> calendar;
        hr = MAPILogonEx(0, profile.c_str(), nullptr, MAPI_EXTENDED, session.Put());
        if (SUCCEEDED(hr)) hr = bench::OpenFirstCalendar(session.Get(), &store, &calendar);
        std::vector<Binary> existing;
        if (SUCCEEDED(hr) && modify) hr = bench::EntryIds(calendar.Get(), &existing);
        std::mt19937 random(42);
        std::uniform_int_distribution<int> pause(minPause, maxPause);
        for (long i = 0; i < count && SUCCEEDED(hr); ++i) {
            if (maxPause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            ComPtr<IMessage> message;
            if (!modify) {
                hr = calendar->CreateMessage(nullptr, 0, message.Put());
            } else if (static_cast<size_t>(i) < existing.size()) {
                Binary& id = existing[static_cast<size_t>(i)];
                ULONG type = 0;
                ComPtr<IUnknown> object;
                hr = calendar->OpenEntry(static_cast<ULONG>(id.size()),
                                         reinterpret_cast<ENTRYID*>(id.data()), nullptr,
                                         MAPI_MODIFY, &type, object.Put());
                message = QueryTo<IMessage>(object.Get());
            } else {
                hr = MAPI_E_NOT_FOUND;
            }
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
