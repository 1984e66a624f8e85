#include "instance.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "win/paths.h"

namespace desk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMutexName = "_outlook_mutex_";
constexpr const char* kWakeEvent = "DeskNewExplorer";
// How long a process that was told to end may take before it is killed.
constexpr win::DWORD kEndTimeoutMs = 3000;

fs::path DeskFolder() {
    return fs::path(win::GetSpecialFolder(win::CSIDL_APPDATA)) / "Desk";
}
fs::path RequestFolder() {
    return DeskFolder() / "requests";
}
fs::path PidFile() {
    return DeskFolder() / "desk.pid";
}

std::string AnswerEventName(pid_t pid) {
    return "DeskAnswer." + std::to_string(pid);
}

bool Owned(win::DWORD waited, win::DWORD index) {
    return waited == win::WAIT_OBJECT_0 + index || waited == win::WAIT_ABANDONED_0 + index;
}

// Writes `text` to `path` as a whole (a reader never sees half of it).
bool WriteWhole(const fs::path& path, const std::string& text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    fs::path part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        if (!(out << text)) return false;
    }
    fs::rename(part, path, error);
    return !error;
}

// The running desk's process id as it published it; 0 when there is none or it is not this
// program (a process id taken again by another program is never ended).
pid_t PublishedDesk() {
    std::ifstream in(PidFile());
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid == ::getpid()) return 0;
    std::error_code error;
    fs::path theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || theirs != fs::read_symlink("/proc/self/exe", error) || error) return 0;
    return static_cast<pid_t>(pid);
}

// Ends the running desk that does not answer, then takes the mutex it leaves behind.
bool ReplaceRunningDesk(win::HANDLE mutex, std::string* error) {
    pid_t running = PublishedDesk();
    if (running == 0) {
        *error =
            "a desk holds the mutex \"_outlook_mutex_\" but does not answer, and its process "
            "is not known; end it and start desk again";
        return false;
    }
    std::fprintf(stderr, "desk: the running desk (process %d) does not answer; it is replaced\n",
                 static_cast<int>(running));
    ::kill(running, SIGTERM);
    if (Owned(win::WaitForSingleObject(mutex, kEndTimeoutMs), 0)) return true;
    ::kill(running, SIGKILL);  // its event loop does not run: SIGTERM cannot reach it
    if (Owned(win::WaitForSingleObject(mutex, kEndTimeoutMs), 0)) return true;
    *error = "the running desk (process " + std::to_string(running) + ") could not be ended";
    return false;
}

// Queues `request` and waits for the answer, or for the mutex when the running desk ends.
// True with `*owner` when this process got the mutex; true without it when the running desk
// answered; false when it did not answer in time.
bool HandOver(StartRequest request, win::HANDLE mutex, bool* owner) {
    const pid_t self = ::getpid();
    win::UniqueHandle answer(
        win::CreateEvent(win::FALSE, win::FALSE, AnswerEventName(self).c_str()));
    win::UniqueHandle wake(win::CreateEvent(win::FALSE, win::FALSE, kWakeEvent));
    fs::path file = RequestFolder() / std::to_string(self);
    if (!answer || !WriteWhole(file, request == StartRequest::kWindow ? "window" : "ping"))
        return false;
    if (wake) win::SetEvent(wake.get());
    win::HANDLE handles[] = {answer.get(), mutex};
    win::DWORD waited = win::WaitForMultipleObjects(2, handles, win::FALSE, kAnswerTimeoutMs);
    std::error_code ignored;
    fs::remove(file, ignored);  // still there unless the running desk took it
    *owner = Owned(waited, 1);
    return Owned(waited, 0) || *owner;
}

void PublishSelf() {
    WriteWhole(PidFile(), std::to_string(::getpid()) + "\n");
}

}  // namespace

Instance::~Instance() {
    if (!mutex || handedOver) return;
    std::ifstream in(PidFile());
    long pid = 0;
    if (in >> pid && pid == ::getpid()) {
        in.close();
        std::error_code ignored;
        fs::remove(PidFile(), ignored);
    }
    win::ReleaseMutex(mutex.get());
}

bool StartInstance(StartRequest request, Instance* instance, std::string* error) {
    instance->mutex.reset(win::CreateMutex(win::TRUE, kMutexName));
    if (!instance->mutex) {
        *error = "the mutex \"_outlook_mutex_\" could not be created";
        return false;
    }
    if (win::GetLastError() != static_cast<win::DWORD>(win::ERROR_ALREADY_EXISTS)) {
        PublishSelf();
        return true;
    }
    bool owner = false;
    if (HandOver(request, instance->mutex.get(), &owner)) {
        instance->handedOver = !owner;
    } else if (!ReplaceRunningDesk(instance->mutex.get(), error)) {
        instance->mutex.reset();
        return false;
    }
    if (!instance->handedOver) PublishSelf();
    return true;
}

std::vector<RequestQueue::Request> RequestQueue::Take() {
    std::vector<Request> taken;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(RequestFolder(), error)) {
        const fs::path& path = entry.path();
        if (path.has_extension()) continue;  // one being written
        Request request;
        std::string what;
        {
            std::ifstream in(path);
            in >> what;
        }
        std::error_code removed;
        fs::remove(path, removed);
        try {
            request.from = static_cast<pid_t>(std::stol(path.filename().string()));
        } catch (const std::exception&) {
            continue;  // not a request
        }
        if (request.from <= 0 || ::kill(request.from, 0) != 0) continue;  // it has gone
        request.what = what == "ping" ? StartRequest::kPing : StartRequest::kWindow;
        taken.push_back(request);
    }
    return taken;
}

void RequestQueue::Answer(pid_t from) {
    win::UniqueHandle answer(
        win::OpenEvent(win::EVENT_MODIFY_STATE, win::FALSE, AnswerEventName(from).c_str()));
    if (answer) win::SetEvent(answer.get());
}

}  // namespace desk
