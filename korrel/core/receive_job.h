// A receive job: applies one received package file on the receive pool. Its row in
// tblUnfinishedReceiveJob records it until it ends, so that ResumeJobs can queue it again
// after an interrupted run. Applying the package comes with the receiving code; until then
// the job runs without effect and leaves its row.
#pragma once

#include <string>

#include "thread_pool.h"

namespace korrel {

class ReceiveJob final : public PoolJob {
  public:
    ReceiveJob(std::string path, std::string tag) : path_(std::move(path)), tag_(std::move(tag)) {}
    void Run(win::HANDLE) override {}
    const std::string& path() const { return path_; }
    const std::string& tag() const { return tag_; }

  private:
    const std::string path_;
    const std::string tag_;
};

}  // namespace korrel
