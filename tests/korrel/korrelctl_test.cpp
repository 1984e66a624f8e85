// korrelctl as a new user meets it: a wrong --db or a missing profile is explained in words,
// and the administration commands register folders by path, pack them, show what a package
// holds and keep item records.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/dispatch.h"
#include "db/jet.h"
#include "db/sqlite.h"
#include "form_left_open.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "mapi/forms.h"
#include "mapi/imessage.h"
#include "mapi_fixture.h"
#include "message_helpers.h"
#include "storage/storage.h"
#include "tool_run.h"

namespace {

struct Result {
    int code = -1;
    std::string output;  // stdout and stderr
};

// Runs korrelctl with the arguments; what it writes to stdout and stderr, together.
Result Korrelctl(const std::vector<std::string>& args) {
    testing_support::ToolRun run = testing_support::RunTool(KORRELCTL, args);
    return {run.code, run.out + run.err};
}

bool Says(const Result& result, const std::string& words) {
    return result.output.find(words) != std::string::npos;
}

class KorrelctlTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(Korrelctl({"register"}).code, 0);
        database_ = (root_.path() / "korrel.mdb").string();
        ASSERT_EQ(jetdb::CreateLibraryDatabase(database_).number, 0);
    }
    std::string database_;
};

TEST_F(KorrelctlTest, ALogonThatCannotWorkSaysWhatIsWrongAndWhatToDo) {
    const auto dir = root_.path();
    std::ofstream(dir / "empty.mdb").close();
    std::ofstream(dir / "random.mdb") << "\x13\x37 not a database at all";
    {
        db::Connection other;  // a database of somebody else: no library tables
        ASSERT_EQ(
            db::jet::OpenJet((dir / "foreign.db").string(), db::Connection::Mode::kCreate, &other),
            SQLITE_OK);
        ASSERT_EQ(other.Execute("CREATE TABLE notes (text TEXT)"), SQLITE_OK);
    }
    const struct {
        std::vector<std::string> args;
        const char* words;
    } cases[] = {
        {{"logon"}, "name the library database with --db PATH"},
        {{"logon", "--db", (dir / "missing.mdb").string()}, "does not exist; make one with"},
        {{"logon", "--db", dir.string()}, "is a folder, not a library database"},
        {{"logon", "--db", (dir / "empty.mdb").string()}, "it is empty"},
        {{"logon", "--db", (dir / "random.mdb").string()}, "not a database file"},
        {{"logon", "--db", (dir / "foreign.db").string()}, "has no table tblItem"},
    };
    for (const auto& c : cases) {
        Result result = Korrelctl(c.args);
        EXPECT_EQ(result.code, 2) << result.output;
        EXPECT_TRUE(Says(result, c.words)) << result.output;
    }
    Result noProfile = Korrelctl({"logon", "--db", database_});
    EXPECT_EQ(noProfile.code, 1);
    EXPECT_TRUE(Says(noProfile, "no default MAPI profile")) << noProfile.output;
    EXPECT_TRUE(Says(noProfile, "store demo")) << noProfile.output;
}

class KorrelctlAdminTest : public mapi_test::MapiFixture {
  protected:
    void SetUp() override {
        MapiFixture::SetUp();
        ASSERT_EQ(Korrelctl({"register"}).code, 0);
        database_ = (root_.path() / "korrel.mdb").string();
        ASSERT_EQ(jetdb::CreateLibraryDatabase(database_).number, 0);
    }
    Result Run(std::vector<std::string> args) {
        args.insert(args.end(), {"--db", database_});
        return Korrelctl(args);
    }
    // The calendar's contents table.
    com::ComPtr<mapi::IMAPITable> Contents() {
        com::ComPtr<mapi::IMAPITable> table;
        EXPECT_EQ(OpenCalendar()->GetContentsTable(0, table.Put()), com::S_OK);
        mapi::SizedSPropTagArray<1> columns{1, {mapi::PR_SUBJECT_W}};
        EXPECT_EQ(table->SetColumns(columns.get(), 0), com::S_OK);
        return table;
    }
    std::string database_;
};

TEST_F(KorrelctlAdminTest, FoldersByPathArePackedAndThePackageShowsThem) {
    const std::string calendar = "\\\\Mailbox - Ann\\Calendar";
    Result added = Run({"folders", "add", calendar, "--id", "{CAL}", "--json"});
    ASSERT_EQ(added.code, 0) << added.output;
    EXPECT_TRUE(Says(added, "\"ID\": \"{CAL}\"")) << added.output;
    Result sent = Run({"folders", "send", calendar, "--id", "{CAL}", "--to", "bob@example.com"});
    ASSERT_EQ(sent.code, 0) << sent.output;
    Result shown = Run({"packages", "show", "bob@example.com", "--json"});
    ASSERT_EQ(shown.code, 0) << shown.output;
    EXPECT_TRUE(Says(shown, "\"Kind\": \"folder\"")) << shown.output;
    EXPECT_TRUE(Says(shown, "\"ID\": \"{CAL}\"")) << shown.output;

    const struct {
        std::vector<std::string> args;
        int code;
        const char* words;
    } mistakes[] = {
        {{"folders", "add", "\\\\Mailbox - Ann\\Calender"}, 1, "has no sub-folder \"Calender\""},
        {{"folders", "add", "\\\\Mailbox - Bob\\Calendar"}, 1, "has no store \"Mailbox - Bob\""},
        {{"folders", "add", "Calendar"}, 1, "is not a folder path"},
        {{"folders", "add", calendar, "--id", "../escape"}, 2, "cannot name a folder"},
        {{"folders", "find", calendar, "--id", "{NONE}"}, 1, "no registered folder"},
        {{"packages", "add", "bob@example.com"}, 1, "exists already"},
        {{"packages", "show", "nobody"}, 1, "no package file for \"nobody\""},
        {{"item", "get", "--id", "{NONE}"}, 1, "no record of that item"},
        {{"unlock", "00AA", "00BB"}, 1, "not locked"},
        {{"folders", "--json"}, 2, "folders needs add, list, find, remove or send"},
    };
    for (const auto& m : mistakes) {
        Result result = Run(m.args);
        EXPECT_EQ(result.code, m.code) << result.output;
        EXPECT_TRUE(Says(result, m.words)) << result.output;
    }

    // Without a folder, list shows every folder of the profile.
    Result all = Run({"folders", "list"});
    ASSERT_EQ(all.code, 0) << all.output;
    for (const char* path : {"\\\\Mailbox - Ann\\Calendar", "\\\\Mailbox - Ann\\Deleted Items",
                             "\\\\Mailbox - Ann\\Inbox"})
        EXPECT_TRUE(Says(all, path)) << path << "\n" << all.output;
}

TEST_F(KorrelctlAdminTest, ItemRecordsAndLocks) {
    ASSERT_EQ(Run({"item", "import", "{X}", "00AA", "00BB"}).code, 0);
    Result got = Run({"item", "get", "--entry", "00AA", "--json"});
    ASSERT_EQ(got.code, 0) << got.output;
    EXPECT_TRUE(Says(got, "\"ID\": \"{X}\"")) << got.output;
    ASSERT_EQ(Run({"item", "delete", "{X}"}).code, 0);
    EXPECT_EQ(Run({"item", "get", "--id", "{X}"}).code, 1);
    Result locked = Run({"lock", "00AA", "00BB", "--keep"});
    EXPECT_EQ(locked.code, 0);
    EXPECT_TRUE(Says(locked, "locked")) << locked.output;
}

// An Outlook item file with a subject (and a body when one is given).
void WriteMessageFile(const std::string& path, const char16_t* subject,
                      const std::u16string& body = {}) {
    com::ComPtr<com::IStorage> file;
    ASSERT_EQ(storage::StgCreateDocfile(
                  path.c_str(), com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE,
                  0, file.Put()),
              com::S_OK);
    com::ComPtr<mapi::IMessage> message;
    ASSERT_EQ(mapi::OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, file.Get(),
                                   nullptr, 0, 0, message.Put()),
              com::S_OK);
    mapi::SPropValue values[2]{};
    values[0].ulPropTag = mapi::PR_SUBJECT_W;
    values[0].Value.lpszW = const_cast<char16_t*>(subject);
    values[1].ulPropTag = mapi::PROP_TAG(mapi::PT_UNICODE, 0x1000);
    values[1].Value.lpszW = const_cast<char16_t*>(body.c_str());
    ASSERT_EQ(message->SetProps(body.empty() ? 1 : 2, values, nullptr), com::S_OK);
    ASSERT_EQ(message->SaveChanges(0), com::S_OK);
    message.Reset();
    ASSERT_EQ(file->Commit(com::STGC_DEFAULT), com::S_OK);
}

// An item file written into the calendar as a new item, then as the same item again, then
// deleted; each run is a session of its own.
TEST_F(KorrelctlAdminTest, ItemSubmitWritesAndDeletesMessages) {
    const std::string calendar = "\\\\Mailbox - Ann\\Calendar";
    const std::string first = (root_.path() / "first.msg").string();
    const std::string second = (root_.path() / "second.msg").string();
    WriteMessageFile(first, u"From a file");
    WriteMessageFile(second, u"Changed in a file");
    auto subjects = [&] {
        std::vector<std::u16string> found;
        for (const auto& row : mapi_test::AllRows(Contents().Get()))
            if (const mapi::Property* subject = mapi::FindProperty(row, mapi::PR_SUBJECT_W))
                found.push_back(std::get<std::u16string>(subject->value));
        return found;
    };
    Result created = Run({"item", "submit", calendar, "--file", first, "--id", "{SUB}"});
    ASSERT_EQ(created.code, 0) << created.output;
    EXPECT_TRUE(Says(created, "submitted {SUB}")) << created.output;
    EXPECT_EQ(subjects(), std::vector<std::u16string>{u"From a file"});
    Result again = Run({"item", "submit", calendar, "--file", second, "--id", "{SUB}"});
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(subjects(), std::vector<std::u16string>{u"Changed in a file"});
    Result deleted = Run({"item", "submit", calendar, "--id", "{SUB}", "--delete"});
    ASSERT_EQ(deleted.code, 0) << deleted.output;
    EXPECT_TRUE(subjects().empty());

    const struct {
        std::vector<std::string> args;
        int code;
        const char* words;
    } mistakes[] = {
        {{"item", "submit", calendar, "--id", "{SUB}"}, 2, "needs --file MSG or --delete"},
        {{"item", "submit", "--file", first}, 2, "needs the item's FOLDER"},
        {{"item", "submit", calendar, "--id", "{SUB}", "--delete"}, 1, "no record of that item"},
        {{"item", "submit", calendar, "--file", (root_.path() / "none.msg").string()},
         1,
         "cannot read"},
    };
    for (const auto& m : mistakes) {
        Result result = Run(m.args);
        EXPECT_EQ(result.code, m.code) << result.output;
        EXPECT_TRUE(Says(result, m.words)) << result.output;
    }
}

// send packs every item for the recipients, poll reports only what changed since (with the
// same folder ID in every run), packages take hands the files over and forgets them.
TEST_F(KorrelctlAdminTest, SendPollAndTakeThePackages) {
    const std::string calendar = "\\\\Mailbox - Ann\\Calendar";
    com::ComPtr<mapi::IMAPIFolder> folder = OpenCalendar();
    const mapi::Binary first = SaveMessage(folder.Get(), u"First");
    SaveMessage(folder.Get(), u"Second");
    Result sent = Run({"send", calendar, "--to", "bob@example.com"});
    ASSERT_EQ(sent.code, 0) << sent.output;
    EXPECT_TRUE(Says(sent, "2 of 2 item(s) handled")) << sent.output;
    EXPECT_FALSE(Says(sent, "onItemResend")) << sent.output;  // per-item lines with --verbose
    Result shown = Run({"packages", "show", "bob@example.com"});
    EXPECT_TRUE(Says(shown, "First") && Says(shown, "Second")) << shown.output;

    Result quiet = Run({"poll", calendar});
    ASSERT_EQ(quiet.code, 0) << quiet.output;
    EXPECT_FALSE(Says(quiet, "onItemResend")) << quiet.output;
    com::ComPtr<mapi::IMessage> message = Open<mapi::IMessage>(first, mapi::MAPI_MESSAGE);
    mapi::SPropValue subject{};
    subject.ulPropTag = mapi::PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<char16_t*>(u"First, moved");
    ASSERT_EQ(message->SetProps(1, &subject, nullptr), com::S_OK);
    ASSERT_EQ(message->SaveChanges(0), com::S_OK);
    Result polled = Run({"poll", calendar});
    ASSERT_EQ(polled.code, 0) << polled.output;
    EXPECT_TRUE(Says(polled, "subject=") || Says(polled, "onItemResend")) << polled.output;
    EXPECT_TRUE(Says(polled, "1 of 1 item(s) handled")) << polled.output;

    const auto outbox = root_.path() / "outbox";
    Result taken = Run({"packages", "take", "--to", outbox.string()});
    ASSERT_EQ(taken.code, 0) << taken.output;
    EXPECT_TRUE(Says(taken, "took bob@example.com")) << taken.output;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outbox))
        files += entry.path().extension() == ".krl" ? 1u : 0u;
    EXPECT_EQ(files, 1u);
    Result listed = Run({"packages", "list"});
    EXPECT_FALSE(Says(listed, "bob@example.com")) << listed.output;

    Result verbose = Run({"send", calendar, "--to", "bob@example.com", "--verbose"});
    ASSERT_EQ(verbose.code, 0) << verbose.output;
    EXPECT_TRUE(Says(verbose, "onItemResend")) << verbose.output;

    Result cancelled = Run({"cancel"});
    EXPECT_EQ(cancelled.code, 0) << cancelled.output;
    EXPECT_EQ(Run({"send", calendar}).code, 2);  // no recipients
}

// A take killed while it moves a package file onto another file system (here by the file
// size limit, SIGXFSZ, in the middle of the copy) leaves the file recorded where it was; the
// next take hands it over whole.
TEST_F(KorrelctlAdminTest, ATakeKilledWhileMovingLeavesThePackageForTheNext) {
    const auto outbox = std::filesystem::path("/dev/shm") / root_.path().filename();
    struct stat here {}, there {};
    if (::stat(root_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to move packages onto";
    const std::string calendar = "\\\\Mailbox - Ann\\Calendar";
    com::ComPtr<mapi::IMAPIFolder> folder = OpenCalendar();
    // Long agendas: the package outgrows the size limit below, the database's writes do not.
    const std::u16string agenda(100 * 1024, u'x');
    for (const char16_t* subject : {u"Budget review", u"Offsite planning", u"Hiring panel"}) {
        com::ComPtr<mapi::IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.Put()), com::S_OK);
        mapi_test::SetText(message.Get(), mapi::PR_SUBJECT_W, subject);
        mapi_test::SetText(message.Get(), mapi::PROP_TAG(mapi::PT_UNICODE, 0x1000), agenda.c_str());
        ASSERT_EQ(message->SaveChanges(0), com::S_OK);
    }
    ASSERT_EQ(Run({"send", calendar, "--to", "bob@example.com"}).code, 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit small{256 * 1024, 256 * 1024};  // the copy dies after 256 KiB
        setrlimit(RLIMIT_FSIZE, &small);
        execl(KORRELCTL, KORRELCTL, "packages", "take", "--to", outbox.c_str(), "--db",
              database_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

    Result taken = Run({"packages", "take", "--to", outbox.string()});
    EXPECT_EQ(taken.code, 0) << taken.output;
    EXPECT_TRUE(Says(taken, "took bob@example.com")) << taken.output;
    std::vector<std::filesystem::path> packages;
    for (const auto& entry : std::filesystem::directory_iterator(outbox))
        if (entry.path().extension() == ".krl") packages.push_back(entry.path());
    ASSERT_EQ(packages.size(), 1u);
    Result shown = Run({"packages", "show", packages[0].string()});
    EXPECT_TRUE(Says(shown, "Budget review") && Says(shown, "Hiring panel")) << shown.output;
    std::error_code ignored;
    std::filesystem::remove_all(outbox, ignored);
}

// A package write that does not reach the disk (here the file size limit, with SIGXFSZ
// ignored, so the write fails with EFBIG) is reported as a failure, and the package keeps
// what it held before.
TEST_F(KorrelctlAdminTest, APackingThatCannotBeWrittenFailsAndKeepsThePackage) {
    const std::string calendar = "\\\\Mailbox - Ann\\Calendar";
    const std::string small = (root_.path() / "small.msg").string();
    const std::string large = (root_.path() / "large.msg").string();
    WriteMessageFile(small, u"Budget review");
    WriteMessageFile(large, u"Offsite planning", std::u16string(300 * 1024, u'x'));
    ASSERT_EQ(Run({"item", "submit", calendar, "--file", small, "--id", "{SMALL}"}).code, 0);
    ASSERT_EQ(Run({"item", "submit", calendar, "--file", large, "--id", "{LARGE}"}).code, 0);
    ASSERT_EQ(Run({"item", "send", "--id", "{SMALL}", "--to", "bob@example.com"}).code, 0);

    // Room for what the library writes besides the package, not for the large item.
    std::uintmax_t largest = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
        if (entry.is_regular_file() && entry.path().extension() != ".msg" &&
            entry.path().filename().string().find(".store") == std::string::npos)
            largest = std::max(largest, entry.file_size());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = static_cast<rlim_t>(largest + 64 * 1024);
        const rlimit small_files{limit, limit};
        setrlimit(RLIMIT_FSIZE, &small_files);
        execl(KORRELCTL, KORRELCTL, "item", "send", "--id", "{LARGE}", "--to", "bob@example.com",
              "--db", database_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);

    Result shown = Run({"packages", "show", "bob@example.com"});
    EXPECT_EQ(shown.code, 0) << shown.output;
    EXPECT_TRUE(Says(shown, "Budget review")) << shown.output;
    EXPECT_FALSE(Says(shown, "Offsite planning")) << shown.output;
}

// korrelctl watch in a process of its own, its output read as it comes; interrupted at the end.
class Watcher {
  public:
    explicit Watcher(std::vector<std::string> args, const char* program = KORRELCTL) {
        int pipes[2];
        if (pipe(pipes) != 0) return;
        std::vector<char*> argv{const_cast<char*>(program)};  // made before the fork
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipes[1], 1);
            dup2(pipes[1], 2);
            close(pipes[0]);
            execv(program, argv.data());
            _exit(127);
        }
        close(pipes[1]);
        out_ = pipes[0];
    }
    ~Watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // Reads until the output holds `words` or ten seconds have passed.
    bool WaitFor(const std::string& words) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find(words) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd wait{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0) return false;
            output_.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    const std::string& output() const { return output_; }
    // Ends the program at once, as a power cut would.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// A message saved by another process (this test) is seen by the watching korrelctl, one line
// per callback with the entry and subject.
TEST_F(KorrelctlAdminTest, WatchPrintsWhatAnotherProcessChanges) {
    mapi::Binary entry;
    {
        Watcher watcher(
            {"watch", "\\\\Mailbox - Ann\\Calendar", "--id", "{CAL}", "--db", database_});
        ASSERT_TRUE(watcher.WaitFor("watching {CAL}")) << watcher.output();
        entry = SaveMessage(OpenCalendar().Get(), u"Seen elsewhere");
        EXPECT_TRUE(watcher.WaitFor("subject=\"Seen elsewhere\" ignore=FALSE")) << watcher.output();
        EXPECT_TRUE(watcher.output().find("onItemAdded") != std::string::npos ||
                    watcher.output().find("onItemChanged") != std::string::npos)
            << watcher.output();
    }
    // The recorded item is packed on request.
    const std::string hex = mapi::HexFromBin(entry.data(), entry.size());
    Result sent = Run({"item", "send", "--entry", hex, "--to", "bob@example.com"});
    ASSERT_EQ(sent.code, 0) << sent.output;
    Result shown = Run({"packages", "show", "bob@example.com", "--json"});
    EXPECT_TRUE(Says(shown, "\"Kind\": \"item\"")) << shown.output;
    EXPECT_EQ(Run({"item", "send", "--entry", hex}).code, 2);

    // And opened in desk's editor (a stand-in of it, kept running by this process).
    ASSERT_EQ(testing_support::RunTool(FAKE_DESK, {"-RegServer"}).code, 0);
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), com::S_OK);
    {
        com::CLSID clsid{};
        ASSERT_EQ(com::CLSIDFromProgID(mapi::kFormApplicationProgId, &clsid), com::S_OK);
        com::ComPtr<com::IDispatch> desk;
        ASSERT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_LOCAL_SERVER,
                                        com::IDispatch::kIid, desk.PutVoid()),
                  com::S_OK);
        std::optional<testing_support::FormLeftOpen> leftOpen(std::in_place);
        Result displayed = Run({"item", "display", "\\\\Mailbox - Ann\\Calendar", "--entry", hex});
        leftOpen.reset();  // korrelctl has ended with the editor still open
        EXPECT_TRUE(Says(displayed, "opened in the item editor")) << displayed.output;
        std::vector<com::Variant> none;
        com::Variant editing;
        EXPECT_EQ(com::InvokeByName(desk.Get(), u"EditorEntryID", com::DISPATCH_PROPERTYGET, none,
                                    editing.ptr()),
                  com::S_OK);
        EXPECT_EQ(com::BstrView(editing.get().bstrVal), com::Utf8ToUtf16(hex));
    }
    com::CoUninitialize();
}

// Two mailboxes, each in a platform root of its own with its own profile and library
// database: Ann's in the test's root (set up and changed in this process), Bob's in a folder
// of it, reached only through tools started with STANDIN_ROOT pointing there. What Ann shares
// reaches Bob only as files copied from one root to the other.
class TwoMailboxesTest : public KorrelctlAdminTest {
  protected:
    void SetUp() override {
        KorrelctlAdminTest::SetUp();
        bob_ = root_.path() / "bob";
        std::filesystem::create_directories(bob_ / "inbox");
        bobDatabase_ = (bob_ / "korrel.mdb").string();
        ASSERT_EQ(jetdb::CreateLibraryDatabase(bobDatabase_).number, 0);
        ASSERT_EQ(AtBob(STORE_TOOL, {"profile", "create", "Outlook"}).code, 0);
        Result added = AtBob(STORE_TOOL, {"add", "--kind", "3", "--name", "Mailbox - Bob",
                                          (bob_ / "bob.store").string()});
        ASSERT_EQ(added.code, 0) << added.output;
        ASSERT_EQ(AtBob(KORRELCTL, {"register"}).code, 0);
    }
    // A tool in Bob's root (korrelctl with Bob's library database). The variable is set for
    // the child only: this process's own platform calls stay in Ann's root.
    Result AtBob(const std::string& tool, std::vector<std::string> args) {
        args.insert(args.begin(), {"STANDIN_ROOT=" + bob_.string(), tool});
        if (tool == KORRELCTL) args.insert(args.end(), {"--db", bobDatabase_});
        testing_support::ToolRun run = testing_support::RunTool("/usr/bin/env", args);
        return {run.code, run.out + run.err};
    }
    Result Receive(const std::string& file) {
        return AtBob(KORRELCTL, {"receive", file, "--folder", kBobCalendar, "--id", "{TEAM}"});
    }
    // Ann's package files, taken with korrelctl and copied into Bob's inbox as a mail
    // transport would; their paths there, in name order.
    std::vector<std::string> Carry() {
        const auto outbox = root_.path() / ("outbox" + std::to_string(++carried_));
        Result taken = Run({"packages", "take", "--to", outbox.string()});
        EXPECT_EQ(taken.code, 0) << taken.output;
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
            const auto to = bob_ / "inbox" / entry.path().filename();
            std::filesystem::copy_file(entry.path(), to);
            paths.push_back(to.string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // The subjects in Bob's calendar, sorted, as the store tool lists them.
    std::vector<std::string> BobSubjects() {
        Result items = AtBob(STORE_TOOL, {"items", kBobCalendar, "--json"});
        EXPECT_EQ(items.code, 0) << items.output;
        std::vector<std::string> subjects;
        const std::string key = "\"subject\":\"";
        for (size_t at = items.output.find(key); at != std::string::npos;
             at = items.output.find(key, at)) {
            at += key.size();
            subjects.push_back(items.output.substr(at, items.output.find('"', at) - at));
        }
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
    void SetSubject(const mapi::Binary& entry, const char16_t* text) {
        com::ComPtr<mapi::IMessage> message = Open<mapi::IMessage>(entry, mapi::MAPI_MESSAGE);
        mapi::SPropValue subject{};
        subject.ulPropTag = mapi::PR_SUBJECT_W;
        subject.Value.lpszW = const_cast<char16_t*>(text);
        ASSERT_EQ(message->SetProps(1, &subject, nullptr), com::S_OK);
        ASSERT_EQ(message->SaveChanges(0), com::S_OK);
    }
    void Delete(const mapi::Binary& entry) {
        mapi::SBinary binary{static_cast<mapi::ULONG>(entry.size()),
                             const_cast<mapi::BYTE*>(entry.data())};
        mapi::ENTRYLIST list{1, &binary};
        ASSERT_EQ(OpenCalendar()->DeleteMessages(&list, 0, nullptr, 0), com::S_OK);
    }

    static constexpr const char* kAnnCalendar = "\\\\Mailbox - Ann\\Calendar";
    static constexpr const char* kBobCalendar = "\\\\Mailbox - Bob\\Calendar";
    std::filesystem::path bob_;
    std::string bobDatabase_;
    int carried_ = 0;
};

// Ann shares her calendar with Bob; Bob's copy then follows an edit and a deletion, each
// carried as package files (the change in Bob's package, the deletion in the folder's own).
TEST_F(TwoMailboxesTest, ASharedCalendarArrivesAndFollowsChangesAndDeletions) {
    com::ComPtr<mapi::IMAPIFolder> calendar = OpenCalendar();
    SaveMessage(calendar.Get(), u"Standup");
    const mapi::Binary review = SaveMessage(calendar.Get(), u"Review");
    const mapi::Binary lunch = SaveMessage(calendar.Get(), u"Lunch");
    Result shared = Run({"share", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"});
    ASSERT_EQ(shared.code, 0) << shared.output;
    EXPECT_TRUE(Says(shared, "3 of 3 item(s) handled")) << shared.output;
    std::vector<std::string> files = Carry();
    ASSERT_EQ(files.size(), 1u);
    Result received = Receive(files[0]);
    ASSERT_EQ(received.code, 0) << received.output;
    EXPECT_TRUE(Says(received, "received folder {TEAM}")) << received.output;
    EXPECT_TRUE(Says(received, "\"Review\"")) << received.output;
    EXPECT_TRUE(Says(received, "3 item(s) written")) << received.output;
    EXPECT_FALSE(std::filesystem::exists(files[0]));
    EXPECT_EQ(BobSubjects(), (std::vector<std::string>{"Lunch", "Review", "Standup"}));

    SetSubject(review, u"Review, moved");
    Delete(lunch);
    Result polled = Run({"poll", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"});
    ASSERT_EQ(polled.code, 0) << polled.output;
    files = Carry();
    ASSERT_EQ(files.size(), 2u);  // Bob's package and the folder's own, with the deletion
    std::string outputs;
    for (const std::string& file : files) {
        Result applied = Receive(file);
        EXPECT_EQ(applied.code, 0) << applied.output;
        outputs += applied.output;
    }
    EXPECT_NE(outputs.find("\"Review, moved\""), std::string::npos) << outputs;
    EXPECT_NE(outputs.find("1 deletion(s)"), std::string::npos) << outputs;
    EXPECT_EQ(BobSubjects(), (std::vector<std::string>{"Review, moved", "Standup"}));
}

// A package that cannot be applied is put aside (exit code 3) with the reason: one for
// another folder ID than the local copy's names that folder and each item not applied; a
// damaged file is called damaged.
TEST_F(TwoMailboxesTest, AReceiveNamesWhatItRefusedAndWhy) {
    com::ComPtr<mapi::IMAPIFolder> calendar = OpenCalendar();
    SaveMessage(calendar.Get(), u"Standup");
    SaveMessage(calendar.Get(), u"Review");
    ASSERT_EQ(Run({"share", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"}).code, 0);
    std::vector<std::string> files = Carry();
    ASSERT_EQ(files.size(), 1u);
    const struct {
        std::string file, folderId;
        std::vector<std::string> reasons;
    } cases[] = {
        {files[0],
         "{OTHER}",
         {"this package is for folder {TEAM}, not {OTHER}",
          "\"Standup\" (its folder {TEAM} is not registered here)",
          "\"Review\" (its folder {TEAM} is not registered here)"}},
        {(bob_ / "inbox" / "damaged.krl").string(), "{TEAM}", {"was refused: the file is damaged"}},
    };
    std::ofstream(cases[1].file, std::ios::binary) << std::string(2048, '\x5a');
    for (const auto& c : cases) {
        Result result =
            AtBob(KORRELCTL, {"receive", c.file, "--folder", kBobCalendar, "--id", c.folderId});
        EXPECT_EQ(result.code, 3) << result.output;
        for (const std::string& reason : c.reasons)
            EXPECT_TRUE(Says(result, reason)) << reason << "\n" << result.output;
    }
    EXPECT_TRUE(BobSubjects().empty());
}

// A receive killed in the middle of a large package leaves the rest for resume, which
// applies it once: every item ends in Bob's calendar exactly once. Damaged package files are
// put aside and listed.
TEST_F(TwoMailboxesTest, AnInterruptedReceiveResumesOnceAndBadFilesArePutAside) {
    constexpr int kItems = 300;
    com::ComPtr<mapi::IMAPIFolder> calendar = OpenCalendar();
    for (int i = 0; i < kItems; ++i) {
        const std::string text = "Item " + std::to_string(1000 + i);
        SaveMessage(calendar.Get(), std::u16string(text.begin(), text.end()).c_str());
    }
    ASSERT_EQ(Run({"share", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"}).code, 0);
    const std::vector<std::string> files = Carry();
    ASSERT_EQ(files.size(), 1u);
    const std::string truncated = (bob_ / "inbox" / "truncated.krl").string();
    std::filesystem::copy_file(files[0], truncated);
    std::filesystem::resize_file(truncated, std::filesystem::file_size(files[0]) / 2);
    {
        Watcher receiving({"STANDIN_ROOT=" + bob_.string(), KORRELCTL, "receive", files[0],
                           "--folder", kBobCalendar, "--id", "{TEAM}", "--db", bobDatabase_},
                          "/usr/bin/env");
        ASSERT_TRUE(receiving.WaitFor("received item")) << receiving.output();
        receiving.Kill();
    }
    ASSERT_TRUE(std::filesystem::exists(files[0])) << "the receive ended before the kill";
    EXPECT_LT(BobSubjects().size(), static_cast<size_t>(kItems));
    Result resumed = AtBob(KORRELCTL, {"resume", "--folder", kBobCalendar, "--id", "{TEAM}"});
    ASSERT_EQ(resumed.code, 0) << resumed.output;
    EXPECT_TRUE(Says(resumed, "resuming " + files[0])) << resumed.output;
    const std::vector<std::string> subjects = BobSubjects();
    EXPECT_EQ(subjects.size(), static_cast<size_t>(kItems));
    EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(),
              static_cast<size_t>(kItems));
    EXPECT_TRUE(Says(AtBob(KORRELCTL, {"resume"}), "no unfinished receive jobs"));

    const std::string random = (bob_ / "inbox" / "random.krl").string();
    std::ofstream(random, std::ios::binary) << std::string(4096, '\x5a') << "\x13\x37";
    EXPECT_EQ(AtBob(KORRELCTL, {"receive", (bob_ / "none.krl").string()}).code, 1);
    EXPECT_EQ(AtBob(KORRELCTL, {"receive", random, "--folder", kBobCalendar}).code, 2);
    for (const std::string& bad : {random, truncated}) {
        Result result = Receive(bad);
        EXPECT_EQ(result.code, 3) << result.output;
        EXPECT_TRUE(Says(result, "see \"packages failed\"")) << result.output;
    }
    Result failed = AtBob(KORRELCTL, {"packages", "failed", "--json"});
    ASSERT_EQ(failed.code, 0) << failed.output;
    EXPECT_TRUE(Says(failed, "random") && Says(failed, "truncated")) << failed.output;
}

// Message times are kept to the second: waits until the clock is in the next one, so that
// what is done after is newer than what was done before.
void NextSecond() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(1));
}

// Packages travel by mail, so they come late, out of order and twice: each is received from
// a copy kept aside, as many times as the mail brings it.
class LatePackagesTest : public TwoMailboxesTest {
  protected:
    // An appointment saved in Ann's calendar with the store tool; its entry identifier.
    std::string AnnPut(const std::string& subject) {
        testing_support::ToolRun run = testing_support::RunTool(
            STORE_TOOL, {"put", kAnnCalendar, "--subject", subject, "--start", "2026-12-14 09:00",
                         "--end", "2026-12-14 09:30"});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        return run.out.substr(0, run.out.find('\n'));
    }
    void AnnSet(const std::string& entry, const std::string& subject) {
        testing_support::ToolRun run =
            testing_support::RunTool(STORE_TOOL, {"set", entry, "--subject", subject});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
    }
    // Ann's changes since the last poll, packed for Bob; the package files, copied aside.
    std::vector<std::string> AnnPoll() {
        Result polled = Run({"poll", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"});
        EXPECT_EQ(polled.code, 0) << polled.output;
        return Kept(Carry());
    }
    std::vector<std::string> Kept(const std::vector<std::string>& files) {
        std::vector<std::string> kept;
        for (const std::string& file : files) {
            const auto copy = bob_ / ("kept" + std::to_string(kept_++) + ".krl");
            std::filesystem::copy_file(file, copy);
            std::filesystem::remove(file);
            kept.push_back(copy.string());
        }
        return kept;
    }
    // Bob receives a kept package (a fresh copy of it, as a mail that came again).
    Result BobReceives(const std::vector<std::string>& kept) {
        Result all;
        for (const std::string& file : kept) {
            const auto arrived = bob_ / "inbox" / ("arrived" + std::to_string(kept_++) + ".krl");
            std::filesystem::copy_file(file, arrived);
            Result one = Receive(arrived.string());
            EXPECT_EQ(one.code, 0) << one.output;
            all.code = std::max(all.code, one.code);
            all.output += one.output;
        }
        return all;
    }
    // Bob's entry identifier of the appointment with `subject`.
    std::string BobEntry(const std::string& subject) {
        const std::string items = AtBob(STORE_TOOL, {"items", kBobCalendar, "--json"}).output;
        const size_t at = items.find("\"subject\":\"" + subject + "\"");
        const size_t entry = items.rfind("\"entryid\":\"", at);
        if (at == std::string::npos || entry == std::string::npos) return {};
        const size_t start = entry + 11;
        return items.substr(start, items.find('"', start) - start);
    }
    int kept_ = 0;
};

// Version 1 is shared, 2 and 3 follow; Bob gets 1 only after Ann wrote 3, then 3, then the
// late 2 and 1 again. Each is newer or older by what its sender's message says, not by when
// it arrived: 3 is written, 2 and the repeated 1 are declined, and Bob keeps 3 — and his own
// edit of it.
TEST_F(LatePackagesTest, AnOlderVersionArrivingLateIsDeclined) {
    const std::string entry = AnnPut("Standup v1");
    ASSERT_EQ(Run({"share", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"}).code, 0);
    const std::vector<std::string> v1 = Kept(Carry());
    NextSecond();
    AnnSet(entry, "Standup v2");
    const std::vector<std::string> v2 = AnnPoll();
    NextSecond();
    AnnSet(entry, "Standup v3");
    const std::vector<std::string> v3 = AnnPoll();
    NextSecond();  // Bob writes version 1 after Ann wrote version 3

    EXPECT_TRUE(Says(BobReceives(v1), "1 item(s) written"));
    Result newer = BobReceives(v3);
    EXPECT_TRUE(Says(newer, "1 item(s) written, 0 deletion(s), 0 declined")) << newer.output;
    EXPECT_EQ(BobSubjects(), std::vector<std::string>{"Standup v3"});
    const struct {
        const std::vector<std::string>* files;
        const char* name;
    } late[] = {{&v2, "v2"}, {&v1, "v1"}};
    for (const auto& c : late) {
        Result older = BobReceives(*c.files);
        EXPECT_EQ(older.code, 0) << older.output;
        EXPECT_TRUE(Says(
            older, std::string("declined \"Standup ") + c.name + "\": older than the local copy"))
            << older.output;
        EXPECT_TRUE(Says(older, "0 item(s) written, 0 deletion(s), 1 declined")) << older.output;
        EXPECT_EQ(BobSubjects(), std::vector<std::string>{"Standup v3"});
    }
    // Bob's own later edit is newer than version 3, which comes once more.
    NextSecond();
    ASSERT_EQ(
        AtBob(STORE_TOOL, {"set", BobEntry("Standup v3"), "--subject", "Standup, Bob's"}).code, 0);
    Result again = BobReceives(v3);
    EXPECT_TRUE(Says(again, "declined \"Standup v3\": older than the local copy")) << again.output;
    EXPECT_EQ(BobSubjects(), std::vector<std::string>{"Standup, Bob's"});
}

// An item deleted in Bob's mailbox — by a received deletion (also one that came before the
// add), or by Bob himself (seen by a poll) — stays deleted when its add comes (again); once the
// record of the deletion is older than the setting DeletedItemDays, the add is written again.
TEST_F(LatePackagesTest, AnItemDeletedHereStaysDeletedUntilTheRecordIsPruned) {
    const std::string lunch = AnnPut("Lunch");
    AnnPut("Review");
    ASSERT_EQ(Run({"share", kAnnCalendar, "--id", "{TEAM}", "--to", "b@example.org"}).code, 0);
    const std::vector<std::string> added = Kept(Carry());
    ASSERT_TRUE(Says(BobReceives(added), "2 item(s) written"));
    const std::string retro = AnnPut("Retro");  // its add reaches Bob after its deletion
    const std::vector<std::string> retroAdded = AnnPoll();
    NextSecond();  // the deletions come after the adds were written
    ASSERT_EQ(testing_support::RunTool(STORE_TOOL, {"rm", lunch}).code, 0);
    ASSERT_EQ(testing_support::RunTool(STORE_TOOL, {"rm", retro}).code, 0);
    Result deletion = BobReceives(AnnPoll());
    EXPECT_TRUE(Says(deletion, "2 deletion(s)")) << deletion.output;
    Result retroLate = BobReceives(retroAdded);
    EXPECT_TRUE(Says(retroLate, "declined \"Retro\": deleted here on ")) << retroLate.output;
    const std::string review = BobEntry("Review");
    ASSERT_FALSE(review.empty());
    ASSERT_EQ(AtBob(STORE_TOOL, {"rm", review}).code, 0);
    Result seen = AtBob(KORRELCTL, {"poll", kBobCalendar, "--id", "{TEAM}"});
    ASSERT_EQ(seen.code, 0) << seen.output;
    ASSERT_TRUE(BobSubjects().empty());

    Result again = BobReceives(added);
    EXPECT_TRUE(Says(again, "declined \"Lunch\": deleted here on ")) << again.output;
    EXPECT_TRUE(Says(again, "declined \"Review\": deleted here on ")) << again.output;
    EXPECT_TRUE(Says(again, "0 item(s) written, 0 deletion(s), 2 declined")) << again.output;
    EXPECT_TRUE(BobSubjects().empty());

    Result setting =
        AtBob(REG_TOOL, {"add", "HKCU\\Software\\Velmora\\Korrel\\1.0\\korrelctl\\Settings", "/v",
                         "DeletedItemDays", "/t", "REG_DWORD", "/d", "0", "/f"});
    ASSERT_EQ(setting.code, 0) << setting.output;
    NextSecond();  // the records are older than no days at the next logon
    Result pruned = BobReceives(added);
    EXPECT_TRUE(Says(pruned, "2 item(s) written, 0 deletion(s), 0 declined")) << pruned.output;
    EXPECT_EQ(BobSubjects(), (std::vector<std::string>{"Lunch", "Review"}));
}

}  // namespace
