// Waiting in tests that talk to other processes: serving the thread's apartment until a
// condition holds (events and call-backs arrive as calls into it), and whether a process
// still runs. For tests that link the COM runtime.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "com/apartment.h"

namespace testing_support {

// Waits until `done` holds, serving this thread's apartment; false after `limit`.
template <class F>
bool ServeUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        com::CoRunPendingCalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while process `pid` runs (a zombie has ended).
inline bool ProcessRuns(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace testing_support
