// CPU time of a process, for benchmarks that report it beside wall time (a client and its
// server, or this process and a server it talks to).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// CPU seconds used so far by a process: this one (every thread) with pid 0, another from its
// /proc entry (0 when it cannot be read).
inline double CpuSeconds(pid_t pid) {
    if (pid == 0) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return 0;
    // After the name: state, then utime and stime are the 12th and 13th fields.
    std::istringstream fields(text.substr(name + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
