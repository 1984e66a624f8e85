// Workload sizes for a smoke run. With BENCH_SMOKE set in the environment every benchmark
// runs its workloads at a small size and a single pass (the test command runs each benchmark
// this way, so that a crash or a failed check in one fails the tests); without it, at the
// sizes its figures are given for.
#pragma once

#include <cstdlib>

namespace bench {

inline bool Smoke() {
    static const bool smoke = std::getenv("BENCH_SMOKE") != nullptr;
    return smoke;
}

// `full` in a measuring run, `small` in a smoke run.
template <class T>
T Sized(T full, T small) {
    return Smoke() ? small : full;
}

}  // namespace bench
