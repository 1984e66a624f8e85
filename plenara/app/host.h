// The process-wide objects of the host that every part reaches: the registry, the helper
// library, the error logger, the prompt for message boxes, and the folders and switches read
// at start-up. The application object creates one and owns it for the whole run; tests make
// their own. Used on the user-interface thread only.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "app/error_logger.h"
#include "app/lib_velmora.h"
#include "app/prompt.h"
#include "app/registry.h"

namespace plenara {

struct Host {
    Host(Prompt& askUser, std::unique_ptr<CLibVelmora> library)
        : prompt(askUser), lib(std::move(library)) {}

    CRegistry registry;                    // oRegistry; its root is the user's between calls
    Prompt& prompt;                        // every message box goes through it
    std::unique_ptr<CLibVelmora> lib;      // oLib
    std::unique_ptr<CErrorLogger> logger;  // oErrorLogger, from start-up step 4 on
    std::string programFolder;             // the program's own folder, ending in "/"
    std::string instDir;                   // InstDir, ending in "/"
    std::string myDir;                     // MyDir, ending in "/"
    bool debugLog = false;                 // bDebugLog

    // Reports through the error logger; nothing when there is none yet. `line` is the line
    // label of the reporting procedure's failing statement, which the helper library's log
    // records whatever line the error object carries (a callee's, or none).
    void Log(ErrorInfo error, const std::string& procedure, long line, const std::string& comments);
    void LogException(const std::exception& error, const std::string& procedure, long line,
                      const std::string& comments);
};

// The usual comment of an error report: " Line = " and the line label.
std::string LineComment(long line);

// An error object for an exception that is no HostError.
ErrorInfo ErrorFromException(const std::exception& error);

}  // namespace plenara
