// The host's error object: what a failing statement reports (number, description, source and
// the line label of the statement), and the exception that carries it up to the procedure's
// one error handler.
#pragma once

#include <stdexcept>
#include <string>

namespace plenara {

struct ErrorInfo {
    long number = 0;
    std::string description;
    std::string source;
    long line = 0;  // the line label (10, 20, 30 ...) of the failing statement
};

class HostError : public std::runtime_error {
  public:
    explicit HostError(ErrorInfo info)
        : std::runtime_error(info.description), info_(std::move(info)) {}
    const ErrorInfo& info() const { return info_; }

  private:
    ErrorInfo info_;
};

}  // namespace plenara
