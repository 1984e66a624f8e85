// The compound-file workloads measured side by side: what each writes and reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench_smoke.h"

namespace bench {

struct Workload {
    const char* name;
    size_t storages;  // 0: streams go into the root
    size_t streams;   // per storage (or in the root)
    size_t streamSize;
    size_t TotalBytes() const { return (storages == 0 ? 1 : storages) * streams * streamSize; }
};

inline const std::vector<Workload>& Workloads() {
    static const std::vector<Workload> all = {
        {"one_64MiB_stream", 0, 1, Sized<size_t>(64u << 20, 256u << 10)},
        {"10000_streams_of_1KiB", 0, Sized<size_t>(10000, 100), 1024},
        {"200_storages_5x16KiB", Sized<size_t>(200, 10), 5, 16u << 10},
    };
    return all;
}

inline std::string StreamName(size_t i) {
    return "stream" + std::to_string(i);
}
inline std::string StorageName(size_t i) {
    return "storage" + std::to_string(i);
}

}  // namespace bench
