// CLibVelmora: the maker's helper library (log, about box, context help, problem report),
// bound by name at run time. When the library cannot be loaded, its initialisation raises
// (start-up shows the error and stops) and every other call does nothing. Used on the
// user-interface thread.
#pragma once

#include <functional>
#include <string>

#include "velmora/velmora.h"

namespace plenara {

inline constexpr char kVelmoraLibraryName[] = "libLibVelmora.so";

class CLibVelmora {
  public:
    // Looks for `libraryName` in `programFolder` first, then where the system looks for
    // shared libraries.
    explicit CLibVelmora(const std::string& programFolder,
                         const std::string& libraryName = kVelmoraLibraryName);
    ~CLibVelmora();
    CLibVelmora(const CLibVelmora&) = delete;
    CLibVelmora& operator=(const CLibVelmora&) = delete;

    bool loaded() const { return library_ != nullptr; }

    // LibVelmoraInitEx with the host's module handle; the record stays the caller's and must
    // outlive this object. Raises HostError 53 ("File not found: <library>") when the
    // library was not loaded, 453 when it lacks the function.
    void InitEx(const VelmoraInitRecord& record);
    long InitComplete();
    void LogMsg(const std::string& text, long line, const std::string& source, long level,
                long category);
    void ShowAbout();
    void ShowContextHelp(const std::string& helpFile);
    void ReportProblem();

  private:
    template <typename Fn>
    Fn Function(const char* name) const;

    std::string libraryName_;
    void* library_ = nullptr;
    VelmoraModule module_ = nullptr;
};

// mLibVelmora: the host's two callbacks in the initialisation record. What the wizard
// callback runs (make the main window top-most, show the wizard, log its own errors as
// "mLibVelmora.Callback_AddinPath()") is set by the host's main window, since the callback
// has no arguments; nothing escapes into the library.
const char* Callback_AddinPath();
void Callback_ShowWizard();
void SetWizardCallback(std::function<void()> showWizard);

// The record the host passes at start-up: its product name, version and help folder.
VelmoraInitRecord MakeInitRecord(const char* productName, const char* version,
                                 const char* helpFolder);

}  // namespace plenara
