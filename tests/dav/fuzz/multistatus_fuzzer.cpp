// libFuzzer target: arbitrary bytes as a server's answer, read as a multistatus and as an
// error body, with the limits a client uses and with small ones that the inputs reach. Any
// crash, hang, leak or oversized allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "multistatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    dav::XmlLimits small;
    small.maxBytes = 1u << 16;
    small.maxDepth = 6;
    small.maxResponses = 8;
    small.maxPropsPerResponse = 8;
    small.maxChildren = 8;
    small.maxText = 256;
    for (const dav::XmlLimits& limits : {dav::XmlLimits{}, small}) {
        dav::Multistatus answer;
        std::string why;
        if (com::SUCCEEDED(dav::ReadMultistatus(text, size, &answer, &why, limits))) {
            // What a client looks at in every response.
            for (const dav::Response& response : answer.responses) {
                (void)response.Find(dav::kDavNs, "getetag");
                (void)response.Find(dav::kCalDavNs, "calendar-data");
            }
        }
        (void)dav::ReadErrorConditions(text, size, limits);
    }
    return 0;
}
