#include "receive_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "db/oledb.h"
#include "listing.h"

namespace korrelctl {

namespace {

namespace fs = std::filesystem;
using com::Bstr;
using com::ComPtr;
using com::HRESULT;
using com::S_OK;

constexpr size_t kPathColumnSize = 255;  // tblUnfinishedReceiveJob.Path

// The session's library database, as the library names it.
std::string DatabasePath(korrel3::ISession2* session) {
    Bstr path;
    if (com::FAILED(session->get_DBPath(path.Put()))) return {};
    return path.utf8();
}

// Where the library puts a package file it could not apply in full: "krdata/failed" beside
// the library database.
fs::path QuarantineFolder(const std::string& databasePath) {
    return fs::path(databasePath).parent_path() / "krdata" / "failed";
}

std::set<std::string> QuarantinedNames(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

// The rows of tblUnfinishedReceiveJob, read through a connection of korrelctl's own: the job
// deletes its row after its file, so a path with neither file nor row is a job that ended.
class JobRecords {
  public:
    HRESULT Open(const std::string& databasePath) {
        return OpenLibraryDatabase(databasePath, &source_, &session_);
    }
    // The recorded paths; nothing when the table cannot be read just now (the library may
    // be writing it), so that the caller looks again.
    std::optional<std::set<std::string>> Paths() const {
        std::unique_ptr<db::oledb::Command> select;
        std::unique_ptr<db::oledb::Rowset> rows;
        long ignored = 0;
        HRESULT hr = session_->Prepare("SELECT Path FROM tblUnfinishedReceiveJob", &select);
        if (com::SUCCEEDED(hr)) hr = select->Execute(&ignored, &rows);
        if (com::FAILED(hr)) return std::nullopt;
        std::set<std::string> paths;
        while ((hr = rows->MoveNext()) == S_OK) {
            std::string path;
            bool isNull = false;
            if (com::SUCCEEDED(rows->GetString(0, kPathColumnSize + 1, &path, &isNull)) && !isNull)
                paths.insert(path);
        }
        if (com::FAILED(hr)) return std::nullopt;
        return paths;
    }

  private:
    std::shared_ptr<db::oledb::DataSource> source_;
    std::unique_ptr<db::oledb::Session> session_;
};

// One job korrelctl waits for. The job's last steps are: its file leaves its path (deleted,
// or moved into the quarantine folder), then its row goes. So a job has ended when its row,
// once seen, is gone; or, when its row was never seen (recording it failed, or the job was
// over before the first look), when its file has left. A row that stays long after the file
// has left is one the job could not delete: the wait gives up on it rather than hang.
struct Job {
    std::string path;
    bool rowSeen = false;
    int looksSinceFileLeft = 0;
};

constexpr int kLooksForALeftRow = 50;  // five seconds

bool JobsEnded(const JobRecords& records, std::vector<Job>* jobs) {
    std::optional<std::set<std::string>> recorded = records.Paths();
    if (!recorded) return false;
    bool ended = true;
    for (Job& job : *jobs) {
        const bool row = recorded->count(job.path) != 0;
        std::error_code error;
        const bool file = fs::exists(job.path, error);
        job.rowSeen = job.rowSeen || row;
        if (!file) ++job.looksSinceFileLeft;
        if (row ? job.looksSinceFileLeft <= kLooksForALeftRow : !job.rowSeen && file) ended = false;
    }
    return ended;
}

// Serves the apartment, where the job's callbacks print their lines, until every job has
// ended or korrelctl is interrupted; false when interrupted.
bool WaitForJobs(const JobRecords& records, const std::vector<std::string>& paths) {
    std::vector<Job> jobs;
    for (const std::string& path : paths)
        jobs.push_back({path});
    CatchInterrupts();
    ServeApartmentUntil([&] { return Interrupted() || JobsEnded(records, &jobs); });
    if (!Interrupted()) return true;
    std::fputs(
        "korrelctl: interrupted; the library keeps what it has not applied, and \"korrelctl "
        "resume\" applies it\n",
        stderr);
    return false;
}

// The files that ended in the quarantine folder during the wait: new names there that
// begin with a job file's stem (the library may number a name that is taken).
std::vector<fs::path> PutAside(const fs::path& folder, const std::set<std::string>& before,
                               const std::vector<std::string>& paths) {
    std::vector<fs::path> found;
    for (const std::string& name : QuarantinedNames(folder)) {
        if (before.count(name) != 0) continue;
        for (const std::string& path : paths)
            if (name.rfind(fs::path(path).stem().string(), 0) == 0) {
                found.push_back(folder / name);
                break;
            }
    }
    return found;
}

// Whether a receive job (of this or another process) holds the file: it opens a package
// exclusively while it applies it, and a second job leaves the file to it.
bool BeingApplied(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // and with it the look's own lock
    return held;
}

// Registers the local copy of the shared folder under the shared folder's ID.
int RegisterTarget(korrel3::ISession2* session, const AdminOptions& options) {
    if (options.folder.empty() && options.id.empty()) return 0;
    if (options.folder.empty()) return BadArguments("--id needs --folder FOLDER (the local copy)");
    if (options.id.empty())
        return BadArguments("--folder needs --id ID (the ID of the shared folder)");
    std::vector<ComPtr<korrel3::IFolder>> folders;
    std::vector<FolderRow> rows;
    AdminOptions registration;
    registration.id = options.id;
    if (int code = RegisterNamed(session, {options.folder}, registration, &folders, &rows))
        return code;
    std::printf("receiving into %s as %s\n", options.folder.c_str(), rows[0].id.c_str());
    return 0;
}

// What korrelctl knows of a package before the library applies it: its contents, or why it
// does not read as a package.
struct PackageLook {
    std::string path;
    PackageContents contents;
    HRESULT read = S_OK;
    std::string problem;
    bool wholeRun = true;  // every item of the file was handed over in this run (not a resume)
};

PackageLook LookAt(const std::string& path) {
    PackageLook look;
    look.path = path;
    look.read = ReadPackage(path, &look.contents, &look.problem);
    return look;
}

// Why a package was put aside: a damaged file, a package for another folder ID than the one
// the local copy is registered under, and each item that was not applied.
void ExplainPutAside(const PackageLook& look, const ReceiveReport& report,
                     const std::string& targetId) {
    if (com::FAILED(look.read)) {
        std::fprintf(stderr, "korrelctl: %s was refused: the file is damaged (%s, 0x%08X)\n",
                     look.path.c_str(), look.problem.c_str(), static_cast<unsigned>(look.read));
        return;
    }
    std::set<std::string> foreign;
    for (const PackageContents::Item& item : look.contents.items)
        if (!item.folderId.empty() && item.folderId != targetId) foreign.insert(item.folderId);
    for (const std::string& folder : foreign)
        std::fprintf(stderr,
                     targetId.empty()
                         ? "korrelctl: this package is for folder %s: name the local copy with "
                           "--folder FOLDER --id %s\n"
                         : "korrelctl: this package is for folder %s, not %s: receive it into that "
                           "folder's copy\n",
                     folder.c_str(), targetId.empty() ? folder.c_str() : targetId.c_str());
    for (const PackageContents::Item& item : look.contents.items) {
        if (!look.wholeRun || report.Received(item.id)) continue;
        std::string why = !item.folderId.empty() && item.folderId != targetId
                              ? "its folder " + item.folderId + " is not registered here"
                              : "the library could not apply it";
        std::fprintf(stderr, "korrelctl: not applied: item %s \"%s\" (%s)\n", item.id.c_str(),
                     item.subject.c_str(), why.c_str());
    }
}

// Waits for the jobs of `looks`, then says what was received and what was put aside, and why.
int FinishJobs(korrel3::ISession2* session, const ReceiveReport& report, const JobRecords& records,
               const std::vector<PackageLook>& looks, const std::set<std::string>& before,
               const std::string& targetId) {
    std::vector<std::string> paths;
    for (const PackageLook& look : looks)
        paths.push_back(look.path);
    if (!WaitForJobs(records, paths)) return 1;
    const fs::path quarantine = QuarantineFolder(DatabasePath(session));
    const std::vector<fs::path> aside = PutAside(quarantine, before, paths);
    std::printf(
        "received %ld folder(s) and %ld item(s); %ld item(s) written, %ld deletion(s), %ld "
        "declined\n",
        report.folders(), report.items(), report.written(), report.deletions(), report.declined());
    for (const fs::path& file : aside) {
        for (const PackageLook& look : looks)
            if (file.filename().string().rfind(fs::path(look.path).stem().string(), 0) == 0)
                ExplainPutAside(look, report, targetId);
        std::fprintf(stderr,
                     "korrelctl: not everything in the package could be applied; it is kept "
                     "as %s (see \"packages failed\")\n",
                     file.c_str());
    }
    return aside.empty() ? 0 : 3;
}

// Opens korrelctl's connections to the library database: the job records it waits on, and
// what the report judges late packages by.
int OpenRecords(korrel3::ISession2* session, ReceiveReport& report, JobRecords* records) {
    HRESULT hr = records->Open(DatabasePath(session));
    std::unique_ptr<LateArrivals> arrivals;
    if (com::SUCCEEDED(hr)) hr = LateArrivals::Open(session, DatabasePath(session), &arrivals);
    if (com::FAILED(hr)) return Fail("opening the library database", hr);
    report.JudgeWith(std::move(arrivals));
    return 0;
}

int Receive(korrel3::ISession2* session, ReceiveReport& report,
            const std::vector<std::string>& args, const AdminOptions& options) {
    if (args.size() != 1) return BadArguments("receive needs one package FILE");
    std::error_code error;
    if (!fs::is_regular_file(args[0], error))
        return Failure("receive: there is no file " + args[0]);
    const std::string path = fs::absolute(args[0], error).lexically_normal().string();
    if (path.size() > kPathColumnSize)
        return BadArguments("receive: the path of " + args[0] + " is longer than " +
                            std::to_string(kPathColumnSize) + " characters; move the file");
    if (int code = RegisterTarget(session, options)) return code;
    JobRecords records;
    if (int code = OpenRecords(session, report, &records)) return code;
    const std::set<std::string> before = QuarantinedNames(QuarantineFolder(DatabasePath(session)));
    const std::string tag = fs::path(path).filename().string();
    if (BeingApplied(path))
        std::printf("%s is being applied by another receive or resume; waiting for it to end\n",
                    path.c_str());
    const PackageLook look = LookAt(path);  // before the library takes the file away
    HRESULT hr = session->ProcessStorageFile(Bstr(path).get(), Bstr(tag).get());
    if (com::FAILED(hr)) return Fail("ProcessStorageFile", hr);
    return FinishJobs(session, report, records, {look}, before, options.id);
}

int Resume(korrel3::ISession2* session, ReceiveReport& report, const std::vector<std::string>& args,
           const AdminOptions& options) {
    if (!args.empty()) return BadArguments("resume takes no FILE (only --folder and --id)");
    if (int code = RegisterTarget(session, options)) return code;
    JobRecords records;
    if (int code = OpenRecords(session, report, &records)) return code;
    std::optional<std::set<std::string>> recorded = records.Paths();
    if (!recorded) return Fail("reading the unfinished receive jobs", com::E_FAIL);
    if (recorded->empty()) {
        std::printf("no unfinished receive jobs\n");
        return 0;
    }
    for (const std::string& path : *recorded)
        std::printf("resuming %s\n", path.c_str());
    std::fflush(stdout);
    const std::set<std::string> before = QuarantinedNames(QuarantineFolder(DatabasePath(session)));
    std::vector<PackageLook> looks;  // before the jobs take the files away
    for (const std::string& path : *recorded) {
        looks.push_back(LookAt(path));
        looks.back().wholeRun = false;  // an earlier run may have applied some of its items
    }
    HRESULT hr = session->ResumeJobs(korrel3::kr_rs_Both);
    if (com::FAILED(hr)) return Fail("ResumeJobs", hr);
    return FinishJobs(session, report, records, looks, before, options.id);
}

std::string LocalTime(fs::file_time_type time) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

bool IsReceiveCommand(const std::string& command) {
    return command == "receive" || command == "resume";
}

int RunReceiveCommand(korrel3::ISession2* session, ReceiveReport& report,
                      const std::string& command, const std::vector<std::string>& args,
                      const AdminOptions& options) {
    const int code = command == "receive" ? Receive(session, report, args, options)
                                          : Resume(session, report, args, options);
    report.JudgeWith(nullptr);  // the session it asks may go after this
    return code;
}

int ListFailedPackages(korrel3::ISession2* session, bool json) {
    const fs::path folder = QuarantineFolder(DatabasePath(session));
    Listing listing({"Name", "Size", "Time"});
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) continue;
        listing.Add({it->path().filename().string(), std::to_string(it->file_size(ignored)),
                     LocalTime(it->last_write_time(ignored))});
    }
    listing.Print(json);
    if (!json) std::printf("(in %s)\n", folder.c_str());
    return 0;
}

}  // namespace korrelctl
