/*
 * Turns a start-up step that failed, and its error, into a StartFailure: the reason is the error's
 * description, and the hint is chosen by step. For the init step, the hint also depends on the
 * line label and on whether the description mentions "can't create object". Every hint ends with
 * the same pointer to scripts/run.
 */
#include "app/start_failure.h"

namespace plenara {

namespace {

// Appended to every hint after the step's own text, so the person is always pointed to the full
// set-up.
constexpr char kAllSteps[] = " (scripts/run does every step of the set-up)";

bool CannotCreate(const ErrorInfo& error) {
    // A case-sensitive substring test on the description; any other wording takes the hint for the
    // other cause.
    return error.description.find("can't create object") != std::string::npos;
}

// Label 50 or 70 with "can't create object" asks for a registration; the same labels with any
// other error point at the profile or the database. Label 60 has one hint, and any other label,
// e.g. 80, points at the log.
std::string InitHint(const ErrorInfo& error, long line) {
    switch (line) {
        case 50:
            if (CannotCreate(error))
                return "register the Redemption-style layer: run regsvr32 "
                       "build/platform/outlook/libredemption.so";
            return "make a default profile: run store demo, or store profile create NAME and "
                   "store profile default NAME";
        case 60:
            return "the merge database could not be opened: check that its folder can be written";
        case 70:
            if (CannotCreate(error)) return "register the sharing library: run korrelctl register";
            return "the sharing library's database is missing or damaged: korrelctl logon --db "
                   "PATH says which, and jetdb create-library PATH makes an empty one";
        default:
            return "the helper library's log (Velmora/LibVelmora/Plenara.log under the user's "
                   "data folder) has the details";
    }
}

}  // namespace

StartFailure DescribeStartFailure(StartStep step, const ErrorInfo& error, long line) {
    // The reason is the error's description as it stands; the hint starts empty and is filled by
    // the switch below.
    StartFailure failure{error.description, {}};
    switch (step) {
        case StartStep::kRegistry:
            failure.hint =
                "the registry of the platform root could not be read or written: check "
                "its folder \"registry\"";
            break;
        case StartStep::kHelperLibrary:
        case StartStep::kErrorLogger:
            failure.hint =
                "the helper library LibVelmora belongs beside the program: build the "
                "target LibVelmora";
            break;
        case StartStep::kOutlookVersion:
            failure.hint = "register desk as Outlook: run desk --register";
            break;
        case StartStep::kInit:
            failure.hint = InitHint(error, line);
            break;
    }
    // Added after the switch so each case gets it; a step value that no case names leaves only
    // this suffix as the hint.
    failure.hint += kAllSteps;
    return failure;
}

}  // namespace plenara
