// The program in this process: a platform root with the demo profile, the Redemption-style
// layer and desk registered, the user-interface thread's apartment pumped by Qt, a prompt
// and windows that record what they are asked, and the hidden main window.
#pragma once

#include <signal.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/appl.h"
#include "app/event_pump.h"
#include "app/frm_main.h"
#include "child_process.h"
#include "com/apartment.h"
#include "host_fixture.h"
#include "win/kernel.h"

namespace plenara_test {

class RecordingWindows : public plenara::HostWindows {
  public:
    void ShowWizard() override {
        ++wizard;
        if (whileWizardOpen) whileWizardOpen();
    }
    void ShowManagementPanel() override { ++panel; }
    // Runs while the wizard "is open", as the event loop of a modal window would.
    std::function<void()> whileWizardOpen;
    int wizard = 0;
    int panel = 0;
};

inline int RunChild(const char* program, const std::vector<std::string>& args) {
    testing_support::ChildProcess child(program, args);
    return child.Wait();
}

// Waits until `done` holds, letting Qt's events and the apartment's calls run; false after
// `seconds`.
template <class F>
bool Eventually(F done, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        plenara::DoEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool DeskRuns() {
    win::UniqueHandle mutex(win::OpenMutex(0x1F0001, win::FALSE, "_outlook_mutex_"));
    return static_cast<bool>(mutex);
}

class ProgramTest : public HostTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(RunChild(STORE_TOOL, {"demo"}), 0);
        ASSERT_EQ(RunChild(REGSVR32_TOOL, {"/s", REDEMPTION_LIBRARY}), 0);
        ASSERT_EQ(RunChild(REGSVR32_TOOL, {"/s", KORREL_LIBRARY}), 0);
        ASSERT_EQ(RunChild(DESK_PROGRAM, {"--register"}), 0);
        pump_ = std::make_unique<plenara::ApartmentPump>();
        ASSERT_TRUE(com::SUCCEEDED(pump_->status()));
        HostTest::SetUp();
    }
    void TearDown() override {
        form_.reset();
        KillStartedDesk();
        HostTest::TearDown();
        host_.reset();
        pump_.reset();
    }

    // The hidden main window, loaded with `commandLine`.
    bool Load(const std::string& commandLine = "") {
        form_ = std::make_unique<plenara::FrmMain>(*host_, windows_, commandLine);
        return form_->LoadApplication();
    }

    // desk started from outside the test (by the shell): ended through the process id in the
    // note of its running object.
    void KillStartedDesk() {
        std::filesystem::path active = root_.path() / "com" / "active";
        std::error_code error;
        for (const auto& note : std::filesystem::directory_iterator(active, error)) {
            std::ifstream in(note.path());
            std::string socket;
            std::getline(in, socket);
            pid_t pid = std::atoi(std::filesystem::path(socket).stem().string().c_str());
            if (pid > 0 && pid != getpid()) kill(pid, SIGKILL);
        }
    }

    RecordingWindows windows_;
    std::unique_ptr<plenara::ApartmentPump> pump_;
    std::unique_ptr<plenara::FrmMain> form_;
};

}  // namespace plenara_test
