// A real calendar server (Radicale, run by /usr/bin/python3) for the tests of one test
// program: started on first use in a fresh temporary folder (under /dev/shm when there is
// one), on a port the kernel picks, stopped with SIGTERM when the program ends (and by the
// kernel when the program dies). Users and their rights are added per test; the server
// reads both files again for every request.
//
// A server that cannot be started is a test failure, never a skip: Shared() reports it with
// the server's log, and CaldavTest's SetUp stops the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

// One account on the server: the user's name and password, the base URL of the server and
// the user's principal URL (base + "/" + user + "/").
struct CaldavAccount {
    std::string user;
    std::string password;
    std::string base;
    std::string principal;
};

class CaldavServer {
  public:
    // The program's server; started on first use. Check running() (CaldavTest does).
    static CaldavServer& Shared();

    CaldavServer();
    ~CaldavServer();  // SIGTERM, waits for the server, removes its folder
    CaldavServer(const CaldavServer&) = delete;
    CaldavServer& operator=(const CaldavServer&) = delete;

    bool running() const { return process_ != nullptr && process_->running(); }
    // The server's process (exec'd in place of its shell), or -1 when it is not running.
    pid_t pid() const { return running() ? process_->pid() : -1; }
    // "http://127.0.0.1:PORT", without a trailing slash.
    const std::string& base() const { return base_; }
    const std::filesystem::path& folder() const { return folder_; }
    // What the server has logged so far.
    std::string Log() const;

    // A new user, named `name` with a number that makes it unique in this program, who may
    // read the server's root and read and write their own principal and calendars.
    CaldavAccount AddUser(const std::string& name, const std::string& password = "secret");
    // Lets `user` use the collections of `owner` that match `collections` (a regular
    // expression below the owner's principal, e.g. "[^/]+" for all calendars) with
    // `permissions` in Radicale's letters ("r" read, "w" write, "R"/"W" for principals).
    void Grant(const std::string& user, const std::string& owner, const std::string& collections,
               const std::string& permissions);

  private:
    void Start();
    // Writes the users and rights files anew (through a rename, so the server never reads
    // half of one); the caller holds mutex_.
    void WriteAccessFiles();

    std::filesystem::path folder_;
    std::string base_;
    std::unique_ptr<ChildProcess> process_;

    // Guards what follows: tests of one program may add users from several threads.
    mutable std::mutex mutex_;
    int nextUser_ = 1;
    std::vector<std::pair<std::string, std::string>> users_;
    std::vector<std::string> grants_;  // rights-file sections, in the order they were granted
};

// A fixture whose tests need the shared server: it fails (and stops) the test when the
// server is not running.
class CaldavTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server().running()) << "the calendar server did not start:\n" << server().Log();
    }
    static CaldavServer& server() { return CaldavServer::Shared(); }
};

}  // namespace testing_support
