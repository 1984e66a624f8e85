/*
 * Starts a child with posix_spawn from argument and environment vectors built by the two helpers.
 * The child is tracked by pid_, which is positive only while a started child has not been reaped.
 * Wait and Kill both reap the child and set pid_ back to -1.
 */
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

// Declared here so that SpawnEnvironment can copy this process's environment pointers.
extern char** environ;

namespace testing_support {

std::vector<char*> SpawnArguments(const std::string& program, const std::vector<std::string>& args,
                                  std::vector<std::string>* words) {
    *words = {program};
    words->insert(words->end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : *words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

std::vector<char*> SpawnEnvironment(std::vector<std::string>* extra) {
    std::vector<char*> envp;
    for (std::string& entry : *extra)
        envp.push_back(entry.data());
    for (char** entry = environ; *entry != nullptr; ++entry)
        envp.push_back(*entry);
    envp.push_back(nullptr);
    return envp;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
    std::vector<std::string> words;
    std::vector<char*> argv = SpawnArguments(program, args, &words);
    std::vector<std::string> extra = environment;
    std::vector<char*> envp = SpawnEnvironment(&extra);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must be a path; on failure pid_ stays -1.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0)
        pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) Kill();
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // For example, a child ended by SIGKILL (signal 9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Wait();
}

}  // namespace testing_support
