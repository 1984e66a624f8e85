/*
 * Turns exceptions into error objects and hands them to the error logger together with the
 * reporting procedure's name, line label and comment.
 */
#include "app/host.h"

namespace plenara {

ErrorInfo ErrorFromException(const std::exception& error) {
    if (const auto* host = dynamic_cast<const HostError*>(&error)) return host->info();
    return ErrorInfo{5, error.what(), "Plenara", 0};
}

void Host::Log(ErrorInfo error, const std::string& procedure, long line,
               const std::string& comments) {
    error.line = line;
    if (logger) logger->Log(error, error.description, procedure, comments);
}

void Host::LogException(const std::exception& error, const std::string& procedure, long line,
                        const std::string& comments) {
    Log(ErrorFromException(error), procedure, line, comments);
}

std::string LineComment(long line) {
    return " Line = " + std::to_string(line);
}

}  // namespace plenara
