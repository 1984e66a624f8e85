// CErrorLogger: where every guarded procedure of the host reports its error. Reports go to
// the helper library's log; nothing is shown to the user except the one question of a
// critical report. The logger never raises.
#pragma once

#include <string>

#include "app/host_error.h"

namespace plenara {

struct Host;

class CErrorLogger {
  public:
    // Reads MaxErrorCounter (writing "20" back when it is missing or no number).
    explicit CErrorLogger(Host& host);

    // Hands the report to the helper library's log: text = description, line = the error's
    // line label, source = procedure + comments, levels 3 and 3. In the developer's own
    // folder it also shows the report.
    void Log(const ErrorInfo& error, const std::string& tDescription,
             const std::string& errProcedure, const std::string& comments) noexcept;
    // Like Log, then asks once per logger whether to report the problem; Yes starts the
    // helper library's problem report.
    void Critical(const ErrorInfo& error, const std::string& tDescription,
                  const std::string& errProcedure, const std::string& comments) noexcept;

    short MaxErrorCounter() const { return maxErrorCounter_; }
    bool asked() const { return asked_; }

  private:
    void PassToLibrary(const ErrorInfo& error, const std::string& tDescription,
                       const std::string& errProcedure, const std::string& comments) noexcept;

    Host& host_;
    short maxErrorCounter_ = 20;
    bool asked_ = false;
};

// The folder in which the program counts as the developer's own build.
inline constexpr char kDeveloperFolder[] = "D:\\projects\\Plenara";

}  // namespace plenara
