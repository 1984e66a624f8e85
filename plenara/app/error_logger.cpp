/*
 * Reports host errors. Log and Critical both pass every report to the helper library's log; Log
 * also shows it in a prompt when the program folder is kDeveloperFolder, and Critical asks the
 * user once per logger whether to report the problem. The constructor reads MaxErrorCounter from
 * the current user's registry. Each step swallows its own exceptions, so reporting never throws.
 */
#include "app/error_logger.h"

#include "app/host.h"
#include "app/language.h"
#include "app/settings.h"

namespace plenara {

CErrorLogger::CErrorLogger(Host& host) : host_(host) {
    try {
        host_.registry.Init(win::HKEY_CURRENT_USER);
        // The value read is narrowed to short.
        maxErrorCounter_ = static_cast<short>(ReadMaxErrorCounter(host_.registry));
    } catch (...) {
        // the count stays 20
    }
}

void CErrorLogger::PassToLibrary(const ErrorInfo& error, const std::string& tDescription,
                                 const std::string& errProcedure,
                                 const std::string& comments) noexcept {
    try {
        if (host_.lib) host_.lib->LogMsg(tDescription, error.line, errProcedure + comments, 3, 3);
    } catch (...) {
    }
}

void CErrorLogger::Log(const ErrorInfo& error, const std::string& tDescription,
                       const std::string& errProcedure, const std::string& comments) noexcept {
    try {
        std::string folder = host_.programFolder;
        // One trailing '/' is dropped before the folder is compared with kDeveloperFolder.
        if (!folder.empty() && folder.back() == '/') folder.pop_back();
        if (folder == kDeveloperFolder)
            host_.prompt.Ask(PromptRequest{std::to_string(error.number) + " " + tDescription + " " +
                                           errProcedure + " " + comments});
    } catch (...) {
    }
    // Outside the try, so the library still receives the report even when the prompt threw.
    PassToLibrary(error, tDescription, errProcedure, comments);
}

void CErrorLogger::Critical(const ErrorInfo& error, const std::string& tDescription,
                            const std::string& errProcedure, const std::string& comments) noexcept {
    PassToLibrary(error, tDescription, errProcedure, comments);
    // asked_ is set before the prompt, so a later critical error, even one raised while the
    // question is still open, only logs.
    if (asked_) return;
    asked_ = true;
    try {
        PromptRequest question;
        question.text = "Plenara " + GetString(host_, "CErrorLogger", "msgbox1a") + "\n" +
                        GetString(host_, "CErrorLogger", "msgbox1b") + "\n" +
                        GetString(host_, "CErrorLogger", "msgbox1c");
        question.buttons = PromptButtons::kYesNo;
        question.icon = PromptIcon::kExclamation;
        // The problem report starts only on a Yes, and only when the library is loaded.
        if (host_.prompt.Ask(question) == PromptAnswer::kYes && host_.lib)
            host_.lib->ReportProblem();
    } catch (...) {
    }
}

}  // namespace plenara
