/*
 * Runs one Radicale server in a private temporary folder and drives it entirely through files in
 * that folder. Start writes the config, launches the server through the shell and polls its log
 * for the port. AddUser and Grant append to lists under mutex_ and rewrite the users and rights
 * files through WriteAccessFiles. The constructor writes those files before Start, so they exist
 * from the server's first request. The destructor ends the server with SIGTERM, reaps it and
 * deletes the folder.
 */
#include "caldav_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // the one the Debian packages serve
constexpr auto kStartLimit = std::chrono::seconds(60);

std::filesystem::path NewFolder() {
    std::error_code error;
    // The error_code keeps is_directory from throwing; on any error the system temporary folder is
    // used instead.
    std::filesystem::path parent = std::filesystem::is_directory("/dev/shm", error)
                                       ? std::filesystem::path("/dev/shm")
                                       : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "caldav-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside pattern itself, so pattern then names the new folder.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path temporary = path;
    temporary += ".new";
    {
        // The stream closes at the end of this block, so all the text is written before the
        // rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(temporary, path);
}

// Whether the child has ended, without reaping it (ChildProcess does that).
bool HasEnded(pid_t pid) {
    // info starts zeroed because, with WNOHANG and no ended child, waitid returns 0 without a
    // matching si_pid, and the check below relies on that.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

CaldavServer& CaldavServer::Shared() {
    // The server is built on the first call, only once even when threads race, and destroyed at
    // program exit.
    static CaldavServer server;
    return server;
}

CaldavServer::CaldavServer() : folder_(NewFolder()) {
    std::lock_guard lock(mutex_);
    WriteAccessFiles();
    Start();
}

CaldavServer::~CaldavServer() {
    if (running()) {
        kill(process_->pid(), SIGTERM);
        // Wait reaps the server and clears its pid, so the reset below kills nothing.
        process_->Wait();
    }
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void CaldavServer::Start() {
    // Port 0 lets the kernel pick a free port, which Start then reads back from the log.
    std::string config =
        "[server]\nhosts = 127.0.0.1:0\n"
        "[auth]\ntype = htpasswd\nhtpasswd_filename = " +
        (folder_ / "users").string() +
        "\nhtpasswd_encryption = plain\ndelay = 0\n"
        "[rights]\ntype = from_file\nfile = " +
        (folder_ / "rights").string() +
        "\n[storage]\nfilesystem_folder = " + (folder_ / "collections").string() +
        "\n[web]\ntype = none\n[logging]\nlevel = info\nmask_passwords = True\n";
    WriteFile(folder_ / "config", config);
    // The shell only sends the server's log to a file; exec leaves the server with its pid.
    // setpriv has the kernel end the server with SIGTERM should this program die first.
    std::string command = std::string("exec setpriv --pdeathsig TERM ") + kPython +
                          " -m radicale -C '" + (folder_ / "config").string() + "' 2>'" +
                          (folder_ / "log").string() + "' >&2";
    process_ = std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
    if (!process_->running()) {
        ADD_FAILURE() << "could not start " << kPython << " -m radicale";
        return;
    }
    // The port the kernel chose is in the line "Listening on '[127.0.0.1]:PORT'".
    const std::regex listening(R"(Listening on '\[127\.0\.0\.1\]:([0-9]+)')");
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        std::string log = Log();
        if (std::regex_search(log, match, listening)) {
            base_ = "http://127.0.0.1:" + match[1].str();
            return;
        }
        if (HasEnded(process_->pid())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the calendar server did not start listening:\n" << Log();
    // base_ stays empty in this case and running() turns false.
    process_.reset();  // kills it when it is still there
}

std::string CaldavServer::Log() const {
    std::ifstream in(folder_ / "log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CaldavAccount CaldavServer::AddUser(const std::string& name, const std::string& password) {
    std::lock_guard lock(mutex_);
    // The counter keeps names unique across calls: AddUser("alice") twice gives alice1 and then
    // alice2.
    std::string user = name + std::to_string(nextUser_++);
    users_.emplace_back(user, password);
    WriteAccessFiles();
    return {user, password, base_, base_ + "/" + user + "/"};
}

void CaldavServer::Grant(const std::string& user, const std::string& owner,
                         const std::string& collections, const std::string& permissions) {
    std::lock_guard lock(mutex_);
    // For example, Grant("bob1", "alice1", "[^/]+", "r") adds a section for bob1 whose collection
    // pattern is alice1/[^/]+ with permission r.
    grants_.push_back("user: " + user + "\ncollection: " + owner + "/" + collections +
                      "\npermissions: " + permissions + "\n");
    WriteAccessFiles();
}

void CaldavServer::WriteAccessFiles() {
    std::string users;
    for (const auto& [user, password] : users_)
        users += user + ":" + password + "\n";
    WriteFile(folder_ / "users", users);
    // The first section that matches decides. Everyone reads the root (where discovery
    // starts), owns their principal and the calendars below it; grants add the rest.
    std::string rights =
        "[root]\nuser: .+\ncollection:\npermissions: R\n\n"
        "[principal]\nuser: .+\ncollection: {user}\npermissions: RW\n\n"
        "[calendars]\nuser: .+\ncollection: {user}/[^/]+\npermissions: rw\n";
    // Grants are numbered in the order they were given and come after the three fixed sections, so
    // they decide only where none of those matched.
    for (size_t i = 0; i < grants_.size(); ++i)
        rights += "\n[grant" + std::to_string(i) + "]\n" + grants_[i];
    WriteFile(folder_ / "rights", rights);
}

}  // namespace testing_support
