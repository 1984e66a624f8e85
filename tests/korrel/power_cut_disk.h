// A disk that loses whatever was not synced, for tests of what survives a power loss. While
// installed it is SQLite's default file layer in this process: every connection opened
// meanwhile goes through it to the real files. For each database file (and its log) whose
// name holds ".mdb" it keeps the content the file had at its last sync, or at its first
// opening: what a disk that writes nothing unsynced would hold after a power cut.
//
// Threads: any connection's thread syncs through it; the kept contents are guarded by one
// lock. Connections opened while it was installed may outlive it (the forwarding stays).
#pragma once

#include <string>

namespace korrel_test {

class PowerCutDisk {
  public:
    PowerCutDisk();   // installs it as the default
    ~PowerCutDisk();  // the previous default again; the kept contents are forgotten
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    // The database `path` as a power cut would leave it, written to `copy` (the database
    // file and, when one was kept, its log as "<copy>-wal"), for opening as a database of
    // its own.
    static void CopyAfterPowerCut(const std::string& path, const std::string& copy);
};

}  // namespace korrel_test
