// Receive jobs (CStorageProcessor): one received package file applied on the session's
// receive pool. Every folder description in it is offered to the client (onFolderReceived);
// every item is offered (onItemReceived, on a thread the job starts for its item pass, while
// the job waits for the answer or for the pool's stop) and, unless the client declines, written into the
// local copy of its shared folder. Each element is destroyed once applied, so a job stopped
// by shutdown keeps its file and its row in tblUnfinishedReceiveJob and, resumed, applies
// only the rest.
//
// A job that ends without being stopped deletes its file when every element applied. A file
// that could not be opened or kept elements that failed is not lost: it is moved into the
// quarantine folder beside the library database ("krdata/failed/") and a trace line names
// it. Either way the job's row goes.
//
// Threads: made on the caller's thread (ProcessStorageFile, ResumeJobs), run on a pool
// thread in a single-threaded apartment of its own, which serves incoming calls while it
// waits. The job is owned by the pool from Add until its thread is done with it; the state
// it shares with an item's callback thread is reference-counted (see storage_processor.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/objidl.h"
#include "db/oledb.h"
#include "korrel/korrel3.h"
#include "session_link.h"
#include "thread_pool.h"

namespace korrel {

using com::HRESULT;
class Session2;

// "<folder of the database>/krdata/failed/" for a database path (either separator).
std::string QuarantineDirectoryFor(const std::string& databasePath);

class StorageProcessor final : public PoolJob {
  public:
    StorageProcessor(Session2* session, std::string path, std::string tag);
    void Run(win::HANDLE stopEvent) override;
    const std::string& path() const { return path_; }
    const std::string& tag() const { return tag_; }

  private:
    struct Pass;
    HRESULT Apply(win::HANDLE stop);
    HRESULT DoFolders(com::IStorage* folders);
    HRESULT DoItems(com::IStorage* items, win::HANDLE stop);
    HRESULT ApplyItems(Pass& pass, com::IStorage* items, const std::vector<std::u16string>& names,
                       win::HANDLE stop);
    HRESULT ApplyItem(Pass& pass, com::IStorage* items, const std::u16string& name,
                      win::HANDLE stop);
    void Finish(HRESULT result);
    HRESULT Quarantine();
    HRESULT ForgetRecord();

    SessionPointer session_;
    const std::string path_;
    const std::string tag_;
    std::uint64_t fileSize_ = 0;
};

}  // namespace korrel
