// The recurrence value's reader: whatever it accepts writes back to what reads the same, and
// expands in bounded time and memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mapi/recurrence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mapi::recur;
    AppointmentRecurrence read;
    if (!Parse({data, size}, &read)) return 0;
    AppointmentRecurrence again;
    if (!Parse(Write(read), &again) || !(again == read)) std::abort();
    // A year from the series' start, and a month far after it.
    std::vector<Occurrence> occurrences;
    const std::int64_t start = read.pattern.startDate;
    Expand(read, start, start + 366 * kMinutesPerDay, &occurrences);
    Expand(read, MinutesOf({4000, 1, 1}), MinutesOf({4000, 2, 1}), &occurrences);
    for (size_t i = 1; i < occurrences.size(); ++i)
        if (occurrences[i].start < occurrences[i - 1].start) std::abort();
    return 0;
}
