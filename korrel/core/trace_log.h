// The library's trace log: one line per failed step or life-cycle event (date, time,
// operation, step, message) in the trace file and on the console, a banner once per process,
// and the detail log of the notification path (debugger output, the ".info" companion file,
// the console). Nothing reads it back.
//
// The library keeps one per process (Process()); tests make their own. Every member may be
// called from any thread: `mutex_` guards the state, and each line is one write per sink.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "com/hresult.h"

namespace korrel {

using com::HRESULT;

inline constexpr unsigned kTraceToConsole = 0x1;
inline constexpr unsigned kTraceToFile = 0x2;

// A whole trace line is at most this long, and a detail message at most 4095 characters.
inline constexpr size_t kTraceLineLimit = 4096;

class TraceLog {
  public:
    TraceLog();
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // The library's own, for the life of the process.
    static TraceLog& Process();

    // Once; later calls change nothing. Without a path the file is "C:\KORREL.TXT" (the
    // drive root's KORREL.TXT). The detail file, the path plus ".info", is emptied here.
    void Initialize(unsigned flags, const std::string* path);
    // One trace line; nothing before Initialize or after Close.
    void Trace(const char* operation, int step, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void Detail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Close();
    // The Library objects that use the log: the last one to go closes it, so that one
    // Library's end does not silence another's session.
    void AddHolder();
    void ReleaseHolder();

    std::string path() const;
    // The reflected CRC-32 table (polynomial 0x04C11DB7) built by Initialize.
    const std::array<std::uint32_t, 256>& crcTable() const { return crc_; }

  private:
    void OpenTraceFileIfNeeded();  // with mutex_ held

    mutable std::mutex mutex_;  // guards everything below
    bool initialized_ = false;
    unsigned flags_ = 0;
    std::string path_;
    int traceFile_ = -1;
    bool bannerWritten_ = false;  // once per object (per process for Process())
    int detailFile_ = -1;
    int holders_ = 0;
    std::array<std::uint32_t, 256> crc_{};
};

// Writes "0x%X" of a failed step's code to the library's trace log and returns the code.
HRESULT TraceFailure(const char* operation, int step, HRESULT hr);

}  // namespace korrel
