/*
 * A process-wide trace log. Trace writes timestamped lines tagged with operation and step to a
 * file and/or stdout, as chosen by the flags given once to Initialize. Detail writes prefixed
 * lines to the debug output and to a ".info" file beside the trace path. One mutex guards all
 * state. The trace file opens on the first Trace that needs it, with a banner. Counted holders let
 * the last ReleaseHolder close the log; the detail file stays open until destruction.
 */
#include "trace_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "win/debug.h"
#include "win/paths.h"
#include "win/time.h"

namespace korrel {

namespace {

constexpr const char* kRule = "======================================================\r\n";
constexpr const char* kBuilt = __DATE__ " " __TIME__;

// vsnprintf returns the full length the text would have had, so the min keeps only what fit: with
// limit 10 and a 25-character result, 10 characters are kept. A negative result (a formatting
// error) yields an empty string.
std::string Format(size_t limit, const char* format, va_list args) {
    std::vector<char> text(limit + 1);
    int length = std::vsnprintf(text.data(), text.size(), format, args);
    if (length < 0) return "";
    return std::string(text.data(), std::min(static_cast<size_t>(length), limit));
}

void WriteAll(int fd, const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    // Partial writes advance the cursor and write the rest; a write interrupted by a signal
    // (EINTR) is retried.
    while (left > 0) {
        ssize_t written = ::write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a failing sink loses the line, silently
        at += written;
        left -= static_cast<size_t>(written);
    }
}

win::SYSTEMTIME UtcNow() {
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    return now;
}

}  // namespace

TraceLog::TraceLog() = default;

TraceLog::~TraceLog() {
    Close();
    std::lock_guard lock(mutex_);
    if (detailFile_ >= 0) ::close(detailFile_);
}

TraceLog& TraceLog::Process() {
    static TraceLog* log = new TraceLog();  // process-wide by design; lives as long as it
    return *log;
}

void TraceLog::Initialize(unsigned flags, const std::string* path) {
    std::lock_guard lock(mutex_);
    // A second Initialize is ignored until Close clears initialized_. bannerWritten_ is never
    // reset, so a log initialized again writes no second banner.
    if (initialized_) return;
    crc_ = MakeCrc32Table();
    path_ = path != nullptr ? *path : win::GetDriveRoot() + "/KORREL.TXT";
    // The path is cut to 260 bytes before ".info" is added, so both files derive from the same cut
    // path.
    if (path_.size() > 260) path_.resize(260);
    if (detailFile_ >= 0) ::close(detailFile_);
    std::string detail = path_ + ".info";
    detailFile_ = ::open(detail.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (detailFile_ < 0) {
        int error = errno;
        char text[512];
        // The errno is folded into an HRESULT-style code: ENOENT (2) is shown as 0x80070002.
        std::snprintf(text, sizeof text, "_tfopen failed, hRes = 0x%08X, dwErr = 0x%08X = \"%s\"\n",
                      0x80070000u | static_cast<unsigned>(error), static_cast<unsigned>(error),
                      std::strerror(error));
        win::OutputDebugString(text);
    }
    initialized_ = true;
    flags_ = flags;
}

// Runs under mutex_, from Trace. When the open fails, traceFile_ stays -1, so the next Trace tries
// to open it again.
void TraceLog::OpenTraceFileIfNeeded() {
    if (traceFile_ < 0 && (flags_ & kTraceToFile))
        traceFile_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (bannerWritten_) return;
    bannerWritten_ = true;  // once, even when the file could not be opened
    if (traceFile_ < 0) return;
    win::SYSTEMTIME now = UtcNow();
    char started[160];
    std::snprintf(started, sizeof started,
                  "Library Compiled: %s\r\nLog Started: %d/%d/%d - %d:%d\r\n", kBuilt, now.wMonth,
                  now.wDay, now.wYear, now.wHour, now.wMinute);
    WriteAll(traceFile_, std::string(kRule) + started + kRule);
}

void TraceLog::Trace(const char* operation, int step, const char* format, ...) {
    std::lock_guard lock(mutex_);
    // Nothing is formatted for a log that goes nowhere (the time takes the locale's formats).
    if (!initialized_ || (flags_ & (kTraceToFile | kTraceToConsole)) == 0) return;
    win::SYSTEMTIME now = UtcNow();
    std::string when =
        win::FormatDate(win::DATE_SHORTDATE, now) + " " + win::FormatTime(win::TIME_NOSECONDS, now);
    char head[512];
    std::snprintf(head, sizeof head, "%s %s(%d) ", when.c_str(), operation ? operation : "", step);
    std::string line = head;
    va_list args;
    va_start(args, format);
    // Two bytes are kept for the "\r\n" so the whole line fits kTraceLineLimit. When the head
    // alone fills that limit, room is 0 and the message is dropped.
    size_t room = kTraceLineLimit > line.size() + 2 ? kTraceLineLimit - line.size() - 2 : 0;
    line += Format(room, format, args);
    va_end(args);
    line += "\r\n";
    OpenTraceFileIfNeeded();
    if ((flags_ & kTraceToFile) && traceFile_ >= 0) WriteAll(traceFile_, line);
    if (flags_ & kTraceToConsole) WriteAll(STDOUT_FILENO, line);
}

void TraceLog::Detail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = Format(4095, format, args);
    va_end(args);
    win::SYSTEMTIME now = UtcNow();
    // Hours above 12 are shown on a 12-hour clock: hour 15 prints as 03 PM.
    int hour = now.wHour > 12 ? now.wHour - 12 : now.wHour;
    char prefix[260];
    std::snprintf(prefix, sizeof prefix, "0x%04x %02d:%02d:%02d.%03d%s  %02d-%02d-%4d 0x%08X: ",
                  static_cast<unsigned>(::syscall(SYS_gettid)), hour, now.wMinute, now.wSecond,
                  now.wMilliseconds, now.wHour > 12 ? "PM" : "AM", now.wMonth, now.wDay, now.wYear,
                  1u);
    // Formatting happens outside the lock; only the writes are serialized. The console gets the
    // message without the prefix.
    std::string line = std::string(prefix) + message;
    win::OutputDebugString(line);
    std::lock_guard lock(mutex_);
    if (detailFile_ >= 0) WriteAll(detailFile_, line);
    if (initialized_ && (flags_ & kTraceToConsole)) WriteAll(STDOUT_FILENO, message);
}

void TraceLog::Close() {
    std::lock_guard lock(mutex_);
    if (!initialized_) return;
    path_.clear();
    initialized_ = false;
    if (traceFile_ >= 0) ::close(traceFile_);
    traceFile_ = -1;
}

void TraceLog::AddHolder() {
    std::lock_guard lock(mutex_);
    ++holders_;
}

void TraceLog::ReleaseHolder() {
    {
        std::lock_guard lock(mutex_);
        // A release with no holders left still closes the log, as does the release of the last
        // holder.
        if (holders_ > 0 && --holders_ > 0) return;
    }
    Close();
}

std::string TraceLog::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

// The HRESULT is returned unchanged, so callers can trace a failure and return it in one step.
HRESULT TraceFailure(const char* operation, int step, HRESULT hr) {
    TraceLog::Process().Trace(operation, step, "0x%X", static_cast<unsigned>(hr));
    return hr;
}

}  // namespace korrel
