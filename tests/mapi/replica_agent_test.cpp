// The agent that keeps a calendar-server store in step while a process runs, against a real
// server (Radicale): `store watch` and desk show an event another client wrote within a poll, a
// change made while the server is away reaches it once the server is back with no command
// run, and edits made on both sides before a pass both survive it; stopping an agent does not
// wait for the server. Every wait is for an event (a line printed, a pass reported) with a
// limit.
#include "mapi/replica_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "caldav_server.h"
#include "child_process.h"
#include "core/message_store.h"
#include "dav/dav.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "mapi/mapi.h"
#include "temp_root.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunTool;
using testing_support::ToolRun;

constexpr const char* kName = "Mailbox - Ann";
constexpr const char* kCalendar = "\\\\Mailbox - Ann\\Calendar";

std::string Calendar(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Phone//EN\r\n"
           "BEGIN:VEVENT\r\nUID:" +
           uid +
           "\r\nDTSTAMP:20261214T080000Z\r\nDTSTART:20261215T090000Z\r\n"
           "DTEND:20261215T100000Z\r\nSUMMARY:" +
           summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// What an agent reports, in order: a pass with its result, or a local change it saw that
// left nothing new to send (no pass).
struct Report {
    bool skipped = false;
    mapi::SyncResult result;
};

// The passes and skipped changes an agent reports, for a test thread to wait on.
class Passes {
  public:
    mapi::ReplicaAgent::PassListener Listener() {
        return [this](const mapi::SyncResult& result) { Add({false, result}); };
    }
    mapi::ReplicaAgent::SkipListener SkipListener() {
        return [this] { Add({true, {}}); };
    }
    // Waits until a pass reported so far satisfies `done`; false after `limit`.
    template <class F>
    bool WaitFor(F done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return Find(done, 0) < reports_.size(); });
    }
    // What the agent reported next after the first pass that satisfies `first`; nothing when
    // no such pass, or nothing after it, comes within `limit`.
    template <class F>
    std::optional<Report> NextAfter(F first, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return Find(first, 0) + 1 < reports_.size(); }))
            return std::nullopt;
        return reports_[Find(first, 0) + 1];
    }
    // Forgets what was reported so far.
    void Clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

  private:
    void Add(Report report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        changed_.notify_all();
    }
    // The index of the first pass from `from` on that satisfies `done`, or reports_.size().
    template <class F>
    size_t Find(F done, size_t from) const {
        for (size_t i = from; i < reports_.size(); ++i)
            if (!reports_[i].skipped && done(reports_[i].result)) return i;
        return reports_.size();
    }

    std::mutex mutex_;  // guards reports_ (the agent's thread adds, the test's thread reads)
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// A listening socket on a free port of the loopback address (a child the test starts
// inherits it, and may serve on it).
int Listen(std::uint16_t* port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// Runs `work` on a thread of its own; Wait tells whether it returned within a limit, and the
// destructor waits for it.
class Returns {
  public:
    explicit Returns(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              work();
              std::lock_guard lock(mutex_);
              returned_ = true;
              done_.notify_all();
          }) {}
    ~Returns() { thread_.join(); }
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return returned_; });
    }

  private:
    std::mutex mutex_;  // guards returned_
    std::condition_variable done_;
    bool returned_ = false;
    std::thread thread_;
};

// A stand-in for the server on a port of its own, forwarding to the test server: stopped,
// the port refuses connections as a server that is down does; started again, it serves on
// the same port.
class Frontend {
  public:
    explicit Frontend(std::string upstream) : upstream_(std::move(upstream)) { Start(); }
    void Start() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the stand-in
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        // "cut" with a limit no answer reaches: every request passes as it is.
        proxy_ = std::make_unique<testing_support::ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{CUTTING_PROXY, std::to_string(listener),
                                                         upstream_, "cut", "1000000"});
        ::close(listener);
        ASSERT_TRUE(proxy_->running());
    }
    void Stop() { proxy_.reset(); }  // SIGKILL; the listening socket goes with it
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string upstream_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing_support::ChildProcess> proxy_;
};

class ReplicaAgentTest : public testing_support::CaldavTest {
  protected:
    void SetUp() override {
        CaldavTest::SetUp();
        account_ = server().AddUser("ann");
        secret_ = (root_.path() / "ann.secret").string();
        std::ofstream(secret_) << account_.password << "\n";
        chmod(secret_.c_str(), 0600);
        dav::Account settings{
            account_.base + "/", account_.user, secret_, "", true, 10'000, 60'000};
        ASSERT_TRUE(dav::Client::Open(settings, &client_).ok());
        calendar_ = "/" + account_.user + "/calendar/";
        ASSERT_TRUE(client_->MakeCalendar(calendar_, "Calendar").ok());
        cache_ = (root_.path() / "ann.cache").string();
        ASSERT_EQ(mapi::CreateProfile("Outlook"), mapi::S_OK);
    }

    // The replica at `url` in the profile, after its first pass.
    void AddReplica(const std::string& url) {
        replica_ = {url, account_.user, secret_};
        std::string reason;
        std::shared_ptr<mapi::StoreFile> store;
        ASSERT_EQ(mapi::CreateReplica(cache_, u"Mailbox - Ann", 3, replica_, &reason, &store),
                  mapi::S_OK)
            << reason;
        mapi::SyncResult result;
        ASSERT_EQ(mapi::SyncReplica(*store, replica_, {}, &result), mapi::S_OK) << result.error;
        ASSERT_EQ(mapi::AddProfileStore("Outlook",
                                        {cache_, kName, 3, "caldav", url, account_.user, secret_}),
                  mapi::S_OK);
    }
    void PutEvent(const std::string& name, const std::string& uid, const std::string& summary) {
        dav::Condition create;
        create.mustBeNew = true;
        std::string etag;
        dav::Result put = client_->Put(calendar_ + name, Calendar(uid, summary), create, &etag);
        ASSERT_TRUE(put.ok()) << put.reason;
    }
    // The server's events, as another client reads them.
    std::string OnServer() {
        std::vector<dav::Resource> items;
        EXPECT_TRUE(client_->CalendarQuery(calendar_, "", "", &items).ok());
        std::string all;
        for (const dav::Resource& item : items)
            all += item.data;
        return all;
    }
    static ToolRun Store(const std::vector<std::string>& args) { return RunTool(STORE_TOOL, args); }
    std::string ItemId(const std::string& subject) {
        std::istringstream lines(Store({"items", kCalendar}).out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(subject) != std::string::npos) return line.substr(0, line.find(' '));
        return "";
    }

    testing_support::TempRoot root_;
    testing_support::CaldavAccount account_;
    std::string secret_, cache_, calendar_;
    mapi::ReplicaAccount replica_;
    std::unique_ptr<dav::Client> client_;
};

// What a child writes into a FIFO, read line by line with a deadline.
class Output {
  public:
    explicit Output(const std::string& fifo) : fd_(::open(fifo.c_str(), O_RDONLY)) {}
    ~Output() { ::close(fd_); }
    // Reads until a line holds `part`; false when none does before `limit` (or at its end).
    bool WaitForLine(const std::string& part, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.find(part) != std::string::npos) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[512];
            ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

// `store watch` syncs the profile's calendar-server store while it watches: an event written
// over plain HTTP is printed within PollSeconds + 1 s.
TEST_F(ReplicaAgentTest, WatchPrintsAnEventWrittenOnTheServerWithinAPoll) {
    AddReplica(account_.base + "/");
    std::string fifo = (root_.path() / "watch.out").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing_support::ChildProcess watch(
        "/bin/sh",
        {"-c", "exec \"$0\" watch \"$1\" --count 1 >\"$2\" 2>&1", STORE_TOOL, kCalendar, fifo},
        {"STANDIN_REPLICA_POLL_SECONDS=1"});
    ASSERT_TRUE(watch.running());
    Output output(fifo);
    ASSERT_TRUE(output.WaitForLine("watching", 30s));

    // Polling every second, the line comes within about 2 s; the limit leaves room for a
    // loaded machine while still failing when nothing polls (the watch would wait forever).
    PutEvent("standup.ics", "standup-20@example.com", "Standup from the phone");
    EXPECT_TRUE(output.WaitForLine("Standup from the phone", 15s));
    EXPECT_EQ(watch.Wait(), 0);
}

// With the server away a local change (made by another process) stays queued, and the agent
// retries with backoff; once the server is back the change is on it within 10 s, with no
// command run. The agent polls only hourly here: what brings the change is its retry.
TEST_F(ReplicaAgentTest, ChangeMadeWhileTheServerIsAwayReachesItOnceItIsBack) {
    Frontend frontend(account_.base);
    AddReplica(frontend.Url());
    Passes passes;
    mapi::ReplicaAgentTimes hourly;
    hourly.poll = 1h;
    mapi::ReplicaAgent agent(cache_, replica_, hourly, passes.Listener());
    auto failed = [](const mapi::SyncResult& r) { return r.hr == dav::DAV_E_UNREACHABLE; };
    auto sent = [](const mapi::SyncResult& r) { return com::SUCCEEDED(r.hr) && r.pushed == 1; };
    ASSERT_TRUE(passes.WaitFor([](const auto& r) { return com::SUCCEEDED(r.hr); }, 10s));

    frontend.Stop();
    ToolRun put = Store({"put", kCalendar, "--subject", "Written offline", "--start",
                         "2026-12-16 10:00", "--end", "2026-12-16 11:00"});
    ASSERT_EQ(put.code, 0) << put.err;
    ASSERT_TRUE(passes.WaitFor(failed, 10s));  // the change seen, its pass failed
    ToolRun status = Store({"sync", kName, "--status"});
    EXPECT_NE(status.out.find("queued: 1"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("failed: "), std::string::npos) << status.out;

    frontend.Start();
    ASSERT_TRUE(passes.WaitFor(sent, 10s));
    EXPECT_NE(OnServer().find("SUMMARY:Written offline"), std::string::npos);
    EXPECT_NE(Store({"sync", kName, "--status"}).out.find("queued: 0"), std::string::npos);
}

// Edits made on both sides before the agent's pass, to different properties of one event:
// the pass merges them, and both the server and the replica have both.
TEST_F(ReplicaAgentTest, DisjointEditsOnBothSidesSurviveAPass) {
    PutEvent("standup.ics", "standup-21@example.com", "Standup");
    AddReplica(account_.base + "/");
    std::string id = ItemId("Standup");
    ASSERT_FALSE(id.empty());
    std::string etag;
    dav::Result edited =
        client_->Put(calendar_ + "standup.ics",
                     Calendar("standup-21@example.com", "Standup (phone)"), {}, &etag);
    ASSERT_TRUE(edited.ok()) << edited.reason;
    ASSERT_EQ(Store({"set", id, "--location", "Room 9"}).code, 0);

    Passes passes;
    mapi::ReplicaAgent agent(cache_, replica_, {}, passes.Listener());
    ASSERT_TRUE(
        passes.WaitFor([](const auto& r) { return com::SUCCEEDED(r.hr) && r.pushed == 1; }, 10s));
    std::string there = OnServer();
    EXPECT_NE(there.find("SUMMARY:Standup (phone)"), std::string::npos) << there;
    EXPECT_NE(there.find("LOCATION:Room 9"), std::string::npos) << there;
    ToolRun shown = Store({"show", id});
    EXPECT_NE(shown.out.find("Standup (phone)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Room 9"), std::string::npos) << shown.out;
}

// A merge claim asked for (as Plenara asks, reading only the replica) is taken on the server
// by the agent's pass, so the merger finds it held without waiting for the server itself.
TEST_F(ReplicaAgentTest, AMergeClaimAskedForIsTakenByTheAgentsPass) {
    AddReplica(account_.base + "/");
    std::shared_ptr<mapi::StoreFile> store;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
    const auto folder = store->DefaultFolderKey(mapi::DefaultFolder::kCalendar);
    const std::vector<mapi::BYTE> id = store->EntryIdOf(mapi::ObjectKind::kFolder, folder);
    const std::string holder = "plenara:host-a/{6F9619FF-8B86-D011-B42D-00C04FC964FF}/Outlook/" +
                               mapi::HexFromBin(id.data(), id.size());
    mapi::MergeClaim claim;
    ASSERT_EQ(mapi::AskMergeClaim(*store, folder, holder, std::time(nullptr), {}, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, mapi::MergeClaim::State::kUnknown);

    Passes passes;
    mapi::ReplicaAgent agent(cache_, replica_, {}, passes.Listener());
    ASSERT_TRUE(passes.WaitFor([](const auto& r) { return com::SUCCEEDED(r.hr); }, 10s));
    ASSERT_EQ(mapi::AskMergeClaim(*store, folder, holder, std::time(nullptr), {}, &claim),
              mapi::S_OK);
    EXPECT_EQ(claim.state, mapi::MergeClaim::State::kHeld) << claim.reason;
    std::string value;
    bool present = false;
    ASSERT_TRUE(client_
                    ->GetProperty(calendar_, mapi::kMergeClaimNamespace, mapi::kMergeClaimProperty,
                                  &value, &present)
                    .ok());
    EXPECT_EQ(value, std::to_string(claim.at) + " " + holder);
}

// Two agents of one replica (as desk and Plenara keep): one syncs, the other waits for the
// lock without a pass of its own, and takes over when the first one ends.
TEST_F(ReplicaAgentTest, OneAgentSyncsAndAnotherTakesOverWhenItEnds) {
    AddReplica(account_.base + "/");
    Passes first, second;
    mapi::ReplicaAgentTimes often;
    often.poll = 100ms;
    auto syncing = std::make_unique<mapi::ReplicaAgent>(cache_, replica_, often, first.Listener());
    ASSERT_TRUE(first.WaitFor([](const auto& r) { return com::SUCCEEDED(r.hr); }, 10s));
    mapi::ReplicaAgent waiting(cache_, replica_, often, second.Listener());
    ASSERT_EQ(Store({"put", kCalendar, "--subject", "Planning", "--start", "2026-12-16 10:00",
                     "--end", "2026-12-16 11:00"})
                  .code,
              0);
    ASSERT_TRUE(first.WaitFor([](const auto& r) { return r.pushed == 1; }, 10s));
    EXPECT_FALSE(second.WaitFor([](const auto&) { return true; }, 0ms));

    syncing.reset();
    PutEvent("review.ics", "review-22@example.com", "Review");
    EXPECT_TRUE(second.WaitFor([](const auto& r) { return r.pulled == 1; }, 10s));
}

// A server that refuses the account stops the agent's passes: the reason stays for
// `store sync --status`, and the store goes on working from its replica. (Retries come
// after 10 ms here, so an agent that went on would have passed again while the store tool
// ran.)
TEST_F(ReplicaAgentTest, RefusedAccountStopsThePassesAndKeepsTheReason) {
    AddReplica(account_.base + "/");
    std::string wrong = (root_.path() / "wrong.secret").string();
    std::ofstream(wrong) << "not-the-password\n";
    chmod(wrong.c_str(), 0600);
    mapi::ReplicaAccount refused = replica_;
    refused.secretFile = wrong;
    Passes passes;
    mapi::ReplicaAgentTimes quick;
    quick.firstRetry = quick.lastRetry = 10ms;
    quick.debounce = 10ms;
    size_t reported = 0;
    {
        mapi::ReplicaAgent agent(cache_, refused, quick, [&](const mapi::SyncResult& result) {
            ++reported;  // the agent's thread; read after it was joined
            passes.Listener()(result);
        });
        ASSERT_TRUE(
            passes.WaitFor([](const auto& r) { return r.hr == dav::DAV_E_UNAUTHORIZED; }, 10s));
        ToolRun put = Store({"put", kCalendar, "--subject", "Written while refused", "--start",
                             "2026-12-16 10:00", "--end", "2026-12-16 11:00"});
        EXPECT_EQ(put.code, 0) << put.err;
        ToolRun status = Store({"sync", kName, "--status"});
        EXPECT_NE(status.out.find("refused the user name or password; sync stopped"),
                  std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("queued: 1"), std::string::npos) << status.out;
    }
    EXPECT_EQ(reported, 1u);
}

// The library's change finder sees what the agent pulls: `korrelctl poll` reports an event
// edited over plain HTTP once the agent brought the edit.
TEST_F(ReplicaAgentTest, KorrelctlPollReportsAnEditThatTheAgentPulled) {
    PutEvent("standup.ics", "standup-23@example.com", "Standup");
    AddReplica(account_.base + "/");
    ASSERT_EQ(RunTool(KORRELCTL, {"register"}).code, 0);
    std::string database = (root_.path() / "korrel.mdb").string();
    ASSERT_EQ(jetdb::CreateLibraryDatabase(database).number, 0);
    auto poll = [&] {
        ToolRun run = RunTool(KORRELCTL, {"poll", kCalendar, "--db", database});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        return run.out + run.err;
    };
    poll();  // the first scan
    EXPECT_NE(poll().find("0 of 0 item(s) handled"), std::string::npos);

    Passes passes;
    mapi::ReplicaAgentTimes often;
    often.poll = 100ms;
    mapi::ReplicaAgent agent(cache_, replica_, often, passes.Listener());
    std::string etag;
    ASSERT_TRUE(client_
                    ->Put(calendar_ + "standup.ics",
                          Calendar("standup-23@example.com", "Standup (moved)"), {}, &etag)
                    .ok());
    ASSERT_TRUE(passes.WaitFor([](const auto& r) { return r.pulled == 1; }, 10s));
    std::string polled = poll();
    EXPECT_NE(polled.find("1 of 1 item(s) handled"), std::string::npos) << polled;
}

// desk keeps the calendar-server stores of its profile in step from logon: an event written
// over plain HTTP reaches its watch of the calendar with no command run.
TEST_F(ReplicaAgentTest, DeskSeesAnEventWrittenOnTheServer) {
    AddReplica(account_.base + "/");
    ASSERT_EQ(mapi::SetDefaultProfile("Outlook"), mapi::S_OK);
    setenv("STANDIN_REPLICA_POLL_SECONDS", "1", 1);  // read as desk starts its agents
    mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    ASSERT_EQ(mapi::MAPIInitialize(&init), mapi::S_OK);
    {
        std::unique_ptr<desk::DeskSession> session;
        ASSERT_EQ(desk::DeskSession::Logon(&session), mapi::S_OK);
        unsetenv("STANDIN_REPLICA_POLL_SECONDS");
        const desk::FolderInfo* calendar = session->DefaultCalendar();
        ASSERT_NE(calendar, nullptr);
        std::mutex mutex;  // guards added (the store's notification thread adds)
        std::condition_variable changed;
        QStringList added;
        std::unique_ptr<desk::FolderWatch> watch;
        ASSERT_EQ(desk::FolderWatch::Start(
                      *session, *calendar,
                      [&](std::vector<desk::FolderChange> changes) {
                          std::lock_guard lock(mutex);
                          for (const desk::FolderChange& change : changes)
                              if (change.kind == desk::FolderChange::Kind::kAdded)
                                  added << change.row.appointment.subject;
                          changed.notify_all();
                      },
                      &watch),
                  mapi::S_OK);
        PutEvent("standup.ics", "standup-24@example.com", "Standup from the phone");
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(
            lock, 10s, [&] { return added.contains(QStringLiteral("Standup from the phone")); }));
        lock.unlock();
        watch.reset();
    }
    mapi::MAPIUninitialize();
}

// A server that refuses one change at every attempt (412 to each PUT of the item): the pass
// names it and it stays queued, but the journal lines of that pass's own merges start no
// further pass; the agent waits for its poll or a new change. An edit of the refused item
// is such a change. (Poll and retry are hourly here.)
TEST_F(ReplicaAgentTest, AnItemRefusedAtEveryAttemptDoesNotStartPassAfterPass) {
    PutEvent("standup.ics", "standup-30@example.com", "Standup");
    std::uint16_t port = 0;
    int listener = Listen(&port);
    ASSERT_GE(listener, 0);
    testing_support::ChildProcess standIn(
        "/usr/bin/python3", {CUTTING_PROXY, std::to_string(listener), account_.base, "refuse",
                             "PUT", "standup.ics", "412"});
    ::close(listener);
    AddReplica("http://127.0.0.1:" + std::to_string(port) + "/");
    Passes passes;
    mapi::ReplicaAgentTimes hourly;
    hourly.poll = hourly.firstRetry = 1h;
    mapi::ReplicaAgent agent(cache_, replica_, hourly, passes.Listener(), passes.SkipListener());
    ASSERT_TRUE(passes.WaitFor([](const auto& r) { return com::SUCCEEDED(r.hr); }, 10s));
    std::string id = ItemId("Standup");
    ASSERT_EQ(Store({"set", id, "--location", "Room 9"}).code, 0);

    auto refused = [](const mapi::SyncResult& r) { return !r.notSent.empty(); };
    std::optional<Report> next = passes.NextAfter(refused, 10s);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->skipped) << "another pass ran: " << next->result.notSent.size()
                               << " not sent";

    passes.Clear();
    ASSERT_EQ(Store({"set", id, "--location", "Room 10"}).code, 0);
    EXPECT_TRUE(passes.WaitFor(refused, 10s));
    EXPECT_NE(Store({"sync", kName, "--status"}).out.find("queued: 1"), std::string::npos);
}

// Stopping an agent whose request hangs (a server that took the connection and never
// answers) does not wait for the request's timeout (60 s): the destructor returns at once.
// The pass is reported as stopped, neither failed nor done, and the change it did not send
// stays queued.
TEST_F(ReplicaAgentTest, StoppingDuringARequestThatHangsIsPrompt) {
    AddReplica(account_.base + "/");
    ASSERT_EQ(Store({"put", kCalendar, "--subject", "Planning", "--start", "2026-12-16 10:00",
                     "--end", "2026-12-16 11:00"})
                  .code,
              0);
    std::uint16_t port = 0;
    int silent = Listen(&port);
    ASSERT_GE(silent, 0);
    mapi::ReplicaAccount account = replica_;
    account.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    Passes passes;
    auto agent = std::make_unique<mapi::ReplicaAgent>(cache_, account, mapi::ReplicaAgentTimes{},
                                                      passes.Listener());
    pollfd connecting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&connecting, 1, 10'000), 1);
    int connection = ::accept(silent, nullptr, nullptr);  // the pass's first request
    EXPECT_GE(connection, 0);
    {
        Returns stopped([&] { agent.reset(); });
        EXPECT_TRUE(stopped.Wait(5s));
    }
    ::close(connection);
    ::close(silent);
    EXPECT_TRUE(passes.WaitFor([](const auto& r) { return r.hr == dav::DAV_E_CANCELLED; }, 0ms));
    ToolRun status = Store({"sync", kName, "--status"});
    EXPECT_EQ(status.out.find("failed"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("queued: 1"), std::string::npos) << status.out;
}

// A pass that waits for its turn while a pass run by hand (`store sync`) holds the replica's
// sync lock gives up once its stop flag is set, rather than waiting for that pass to end.
// The flag is set before the pass begins, so the pass meets it in that wait.
TEST_F(ReplicaAgentTest, AStoppedPassDoesNotWaitForAPassRunByHand) {
    AddReplica(account_.base + "/");
    std::string before = Store({"sync", kName, "--status"}).out;
    int byHand = ::open((cache_ + ".sync").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(byHand, LOCK_EX), 0);
    std::shared_ptr<mapi::StoreFile> store;
    ASSERT_EQ(mapi::StoreFile::Open(cache_, &store), mapi::S_OK);
    std::atomic<bool> stop = true;
    mapi::SyncResult result;
    {
        Returns pass([&] { mapi::SyncReplica(*store, replica_, {}, &result, &stop); });
        EXPECT_TRUE(pass.Wait(5s));
        ::close(byHand);  // a pass still waiting goes on, and the thread ends
    }
    EXPECT_EQ(result.hr, dav::DAV_E_CANCELLED) << result.error;
    EXPECT_EQ(Store({"sync", kName, "--status"}).out, before);
}

}  // namespace
