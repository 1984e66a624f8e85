// What a start-up that did not come up tells the person who started the program: the reason
// (the error of the failing step) and what to do about it. The program prints both on its
// terminal; the message boxes and the log lines of the failing steps stay as they are.
#pragma once

#include <string>

#include "app/host_error.h"

namespace plenara {

// The start-up steps whose failure ends the start (CAppl::Init).
enum class StartStep { kRegistry, kHelperLibrary, kErrorLogger, kOutlookVersion, kInit };

struct StartFailure {
    std::string reason;  // empty: the start did not fail
    std::string hint;    // what to do, in a sentence
};

// `line`: the line label of the failing statement of CAppl_Init() (steps 5 to 13).
StartFailure DescribeStartFailure(StartStep step, const ErrorInfo& error, long line);

}  // namespace plenara
