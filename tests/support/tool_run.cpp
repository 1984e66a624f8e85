/*
 * Runs a program with its input from /dev/null and its output and error streams sent into two
 * pipes, and gathers both with poll until each reaches its end or the time limit passes. On the
 * limit the program is killed with SIGKILL, and in every case it is then reaped. When the spawn
 * itself fails, the ToolRun comes back as it was built.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_process.h"

namespace testing_support {

namespace {

// A pipe whose ends close with it.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // O_CLOEXEC keeps these ends out of the child, apart from the two that dup2 places on its
        // stdout and stderr.
        if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void CloseWriteEnd() {
        close(fds[1]);
        fds[1] = -1;
    }
};

// Reads both pipes until both are at their end or `deadline` passes; false on the deadline.
bool Collect(Pipe& out, Pipe& err, ToolRun* run, std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    std::string* into[2] = {&run->out, &run->err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll error other than an interruption is reported like a timeout, so the child gets
        // killed.
        if (ready <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

}  // namespace

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit, const std::vector<std::string>& environment) {
    ToolRun run;
    Pipe out, err;
    std::vector<std::string> words;
    std::vector<char*> argv = SpawnArguments(program, args, &words);
    std::vector<std::string> extra = environment;
    std::vector<char*> envp = SpawnEnvironment(&extra);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    // The parent must drop its own write ends, or the reads would never see end of file after the
    // child exits.
    out.CloseWriteEnd();
    err.CloseWriteEnd();
    run.timedOut = !Collect(out, err, &run, std::chrono::steady_clock::now() + limit);
    if (run.timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // On a timeout, code keeps its default; for example, an exit with status 3 gives 3, and death
    // by SIGSEGV (signal 11) gives 139.
    if (!run.timedOut) run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace testing_support
