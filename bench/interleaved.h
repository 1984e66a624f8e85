// Runs the benchmarks of a program with their runs interleaved at random, for pairs that are
// compared side by side: both sides then meet the machine in the same states.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace bench {

// Initialize, run and shut down Google Benchmark; a flag given on the command line comes
// after the interleaving and wins.
inline void RunInterleaved(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    argc = static_cast<int>(arguments.size());
    benchmark::Initialize(&argc, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

}  // namespace bench
