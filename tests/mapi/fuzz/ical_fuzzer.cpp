// libFuzzer target: arbitrary bytes as a calendar server's copy of an appointment, read into
// an appointment (with and without the replica's copy to keep from), written back, and read
// once more; and as a calendar file, split into its items and joined again. Any crash, hang, leak or oversized allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ical_file.h"
#include "ical_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    mapi::MemoryNameMap names;
    mapi::MessageContent cached;
    cached.props = {{mapi::PR_SUBJECT_W, std::u16string(u"Planning")}};
    for (const mapi::MessageContent* replica :
         {static_cast<mapi::MessageContent*>(nullptr), &cached}) {
        mapi::MessageContent content;
        std::string uid;
        if (com::FAILED(mapi::IcalToAppointment(text, &names, replica, &content, &uid))) continue;
        std::string written;
        if (com::FAILED(mapi::AppointmentToIcal(content, &names, uid, &written))) continue;
        mapi::MessageContent again;
        (void)mapi::IcalToAppointment(written, &names, nullptr, &again, &uid);
    }
    std::vector<std::string> items;
    std::string why, joined;
    if (com::SUCCEEDED(mapi::SplitCalendar(text, &items, &why)))
        (void)mapi::JoinCalendars(items, &joined);
    return 0;
}
