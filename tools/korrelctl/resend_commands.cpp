#include "resend_commands.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "com/apartment.h"
#include "console_client.h"
#include "folder_lookup.h"

namespace korrelctl {

namespace {

using com::Bstr;
using com::ComPtr;
using com::HRESULT;
using com::LONG;
using com::S_OK;
using com::Variant;

constexpr int kBarWidth = 40;

// What korrelctl learns of the job's end.
struct JobEnd {
    bool ended = false;
    LONG count = 0, total = 0;
};

// The job's progress object. The job holds it until it ends: its last reference going is the
// sign that the job is done. Called on korrelctl's thread (the job's calls are carried there).
class ProgressBar final
    : public com::ComObject<ProgressBar, korrel3::Dual<korrel3::IKorrelProgress>> {
  public:
    ProgressBar(JobEnd* end, bool draw) : end_(end), draw_(draw) {}
    ~ProgressBar() override {
        if (draw_ && end_->total > 0) std::fputs("\n", stderr);
        end_->ended = true;
    }
    HRESULT SetLimits(LONG, LONG max) override {
        end_->total = max;
        Draw();
        return S_OK;
    }
    HRESULT Progress(LONG count, LONG total) override {
        end_->count = count;
        end_->total = total;
        Draw();
        return S_OK;
    }

  private:
    // Drawn on stderr and left with the cursor at its start, so that a callback's line
    // printed next overwrites it.
    void Draw() const {
        if (!draw_ || end_->total <= 0) return;
        const auto filled =
            static_cast<size_t>(static_cast<long long>(end_->count) * kBarWidth / end_->total);
        std::fprintf(stderr, "\033[K[%s%s] %ld/%ld\r", std::string(filled, '#').c_str(),
                     std::string(kBarWidth - filled, '.').c_str(), static_cast<long>(end_->count),
                     static_cast<long>(end_->total));
        std::fflush(stderr);
    }

    JobEnd* end_;
    const bool draw_;
};

// Serves the apartment (the job's callbacks and progress arrive there) until the job has
// let its progress object go; an interrupt cancels the job first.
void WaitForJob(korrel3::ISession2* session, const JobEnd& end) {
    CatchInterrupts();
    bool cancelled = false;
    ServeApartmentUntil([&] {
        if (Interrupted() && !cancelled) {
            cancelled = true;
            std::fputs("korrelctl: interrupted; cancelling the resend\n", stderr);
            session->CancelResend(Variant::Missing().get());
        }
        return end.ended;
    });
}

// The ID a folder gets when none is named: the same for the same folder in every run, so
// that its hash file (named by the ID) remembers what the last scan saw.
std::string StableFolderId(const std::string& entryIdHex) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (char c : entryIdHex) {
        hash ^= static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        hash *= 0x100000001b3ULL;
    }
    char text[24];
    std::snprintf(text, sizeof text, "folder-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Where the one FOLDER of the command line is: its EntryID in hex.
int NamedEntryId(korrel3::ISession2* session, const std::vector<std::string>& args,
                 const AdminOptions& options, std::string* entryId) {
    if (!options.entry.empty()) {
        *entryId = options.entry;
        return 0;
    }
    if (args.size() != 1) return BadArguments("name one FOLDER (\"\\\\Store\\Folder\")");
    ComPtr<com::IUnknown> raw;
    HRESULT hr = session->get_Raw(raw.Put());
    auto mapiSession = com::QueryTo<mapi::IMAPISession>(raw.Get());
    if (com::FAILED(hr) || !mapiSession)
        return Fail("the session's MAPI session", com::FAILED(hr) ? hr : com::E_NOINTERFACE);
    FolderLocation location;
    std::string problem;
    hr = FindFolderByPath(mapiSession.Get(), args[0], &location, &problem);
    if (com::FAILED(hr)) return Failure("no folder " + args[0] + ": " + problem);
    *entryId = location.entryId;
    return 0;
}

// send, poll and share. share first packs the folder's description for the recipients, so
// that they learn its ID, then every item as send does.
int RunResend(korrel3::ISession2* session, const std::string& command,
              const std::vector<std::string>& args, const AdminOptions& options) {
    const bool share = command == "share";
    const bool all = command == "send" || share;
    if (all && options.to.empty()) return BadArguments(command + " needs --to RECIPIENTS");
    AdminOptions registration = options;
    if (registration.id.empty()) {
        std::string entryId;
        if (int code = NamedEntryId(session, args, options, &entryId)) return code;
        registration.id = StableFolderId(entryId);
    }
    std::vector<ComPtr<korrel3::IFolder>> folders;
    std::vector<FolderRow> rows;
    if (int code = RegisterNamed(session, args, registration, &folders, &rows)) return code;
    if (folders.size() != 1) return BadArguments(command + " takes one FOLDER");
    HRESULT hr = S_OK;
    if (share) {
        hr = folders[0]->Send(Variant(options.to.c_str()).get());
        if (com::FAILED(hr)) return Fail("sending the folder's description", hr);
        std::printf("shared %s with %s: its description is packed\n", rows[0].id.c_str(),
                    options.to.c_str());
        std::fflush(stdout);
    }
    JobEnd end;
    {
        // From here on only the job holds the progress object.
        auto bar = com::MakeObject<ProgressBar>(&end, isatty(STDERR_FILENO) != 0);
        hr =
            folders[0]->Resend(Bstr(options.to).get(), Variant::Missing().get(), Variant(all).get(),
                               Variant(static_cast<com::IDispatch*>(bar.Get())).get());
    }
    if (com::FAILED(hr)) return Fail("Resend", hr);
    WaitForJob(session, end);
    std::printf("%s %s: %ld of %ld item(s) handled%s\n", command.c_str(), rows[0].id.c_str(),
                static_cast<long>(end.count), static_cast<long>(end.total),
                Interrupted() ? " (cancelled)" : "");
    return Interrupted() ? 1 : 0;
}

}  // namespace

bool IsResendCommand(const std::string& command) {
    return command == "send" || command == "poll" || command == "share" || command == "cancel";
}

int RunResendCommand(korrel3::ISession2* session, const std::string& command,
                     const std::vector<std::string>& args, const AdminOptions& options) {
    if (command != "cancel") return RunResend(session, command, args, options);
    if (!args.empty()) return BadArguments("cancel takes no arguments");
    HRESULT hr = session->CancelResend(Variant::Missing().get());
    if (com::FAILED(hr)) return Fail("CancelResend", hr);
    std::printf("resend jobs cancelled; their records are forgotten\n");
    return 0;
}

}  // namespace korrelctl
