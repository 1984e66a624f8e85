// Child processes for tests that need a second process: started with posix_spawn, inheriting
// the environment (and so the test's platform root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// posix_spawn's argument vector: `program`, then `args`; it points into `*words`, which the
// caller keeps until the spawn.
std::vector<char*> SpawnArguments(const std::string& program, const std::vector<std::string>& args,
                                  std::vector<std::string>* words);
// posix_spawn's environment: the "NAME=value" entries of `*extra`, then this process's
// environment (getenv finds the first of two duplicates, so `*extra` wins); it points into
// `*extra`, which the caller keeps until the spawn.
std::vector<char*> SpawnEnvironment(std::vector<std::string>* extra);

class ChildProcess {
  public:
    // Starts `program` with `args` and, besides this process's environment, the
    // "NAME=value" entries of `environment`; check running() afterwards.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();  // kills and reaps a child that is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the child to end; returns its exit code, or 128 + signal.
    int Wait();
    // SIGKILL, then waits; the child is gone when this returns.
    void Kill();

  private:
    pid_t pid_ = -1;
};

}  // namespace testing_support
