/*
 * Loads the helper library at run time and reaches each of its functions by name when it is
 * called. InitEx must come first: it records the host's module handle, and every later call passes
 * that handle. If the library or a function is missing, the call does nothing, InitComplete gives
 * 0, and only InitEx raises. The two host callbacks go to the library through the record from
 * MakeInitRecord, and the wizard callback runs whatever the main window has set.
 */
#include "app/lib_velmora.h"

#include <dlfcn.h>

#include "app/host_error.h"

namespace plenara {
namespace {

// The program's own module handle.
VelmoraModule ProgramModule() {
    // A function-local static lives for the whole run, so its address is a fixed handle that is
    // the same on every call.
    static const int anchor = 0;
    return &anchor;
}

// The wizard opener of the host's main window; set and called on the user-interface thread.
std::function<void()>& WizardCallback() {
    // Created on first use and kept for the whole run, so the callback can be set and called at
    // any time.
    static std::function<void()> callback;
    return callback;
}

}  // namespace

CLibVelmora::CLibVelmora(const std::string& programFolder, const std::string& libraryName)
    : libraryName_(libraryName) {
    // A name that contains '/' is a path and is used as it stands; a bare name is tried in the
    // program folder first, and if that fails dlopen searches its usual places.
    if (libraryName.find('/') == std::string::npos && !programFolder.empty())
        library_ = dlopen((programFolder + libraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) library_ = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

CLibVelmora::~CLibVelmora() {
    if (library_ != nullptr) dlclose(library_);
}

template <typename Fn>
Fn CLibVelmora::Function(const char* name) const {
    // Looks the name up on every call; the result is null when the library is not loaded or does
    // not export the name.
    if (library_ == nullptr) return nullptr;
    return reinterpret_cast<Fn>(dlsym(library_, name));
}

void CLibVelmora::InitEx(const VelmoraInitRecord& record) {
    // The one call whose failure is reported: without the library the program does not start.
    if (library_ == nullptr)
        throw HostError(ErrorInfo{53, "File not found: " + libraryName_, "Plenara", 0});
    auto fn = Function<LibVelmoraInitExFn>("LibVelmoraInitEx");
    if (fn == nullptr)
        throw HostError(ErrorInfo{
            453, "Can't find DLL entry point LibVelmoraInitEx in " + libraryName_, "Plenara", 0});
    // Set before the library is called, so InitComplete, LogMsg and the others pass the same
    // handle; until then they pass null.
    module_ = ProgramModule();
    fn(module_, &record);
}

long CLibVelmora::InitComplete() {
    auto fn = Function<LibVelmoraInitCompleteFn>("LibVelmoraInitComplete");
    // A missing function counts as 0, the same as an unloaded library.
    return fn ? fn(module_) : 0;
}

void CLibVelmora::LogMsg(const std::string& text, long line, const std::string& source, long level,
                         long category) {
    if (auto fn = Function<LibVelmoraLogMsgFn>("LibVelmoraLogMsg"))
        fn(module_, text.c_str(), line, source.c_str(), level, category);
}

void CLibVelmora::ShowAbout() {
    if (auto fn = Function<LibVelmoraShowAboutFn>("LibVelmoraShowAbout")) fn(module_);
}

void CLibVelmora::ShowContextHelp(const std::string& helpFile) {
    if (auto fn = Function<LibVelmoraShowContextHelpFn>("LibVelmoraShowContextHelp"))
        fn(module_, helpFile.c_str());
}

void CLibVelmora::ReportProblem() {
    if (auto fn = Function<LibVelmoraReportProblemFn>("LibVelmoraReportProblem")) fn(module_);
}

const char* Callback_AddinPath() {
    // A string literal lasts for the whole run, so the pointer stays valid after the library's
    // call returns.
    return "";
}

void Callback_ShowWizard() {
    // Called by the library: nothing may escape into it.
    try {
        // An empty callback does nothing, so the library may ask for the wizard before the main
        // window has set one.
        if (WizardCallback()) WizardCallback()();
    } catch (...) {
    }
}

void SetWizardCallback(std::function<void()> showWizard) {
    WizardCallback() = std::move(showWizard);
}

// Fills in the caller's three texts and puts the two host callbacks into the record; the caller
// keeps the record.
VelmoraInitRecord MakeInitRecord(const char* productName, const char* version,
                                 const char* helpFolder) {
    VelmoraInitRecord record;
    record.productName = productName;
    record.productVersion = version;
    record.helpFolder = helpFolder;
    record.showWizard = &Callback_ShowWizard;
    record.addinPath = &Callback_AddinPath;
    return record;
}

}  // namespace plenara
