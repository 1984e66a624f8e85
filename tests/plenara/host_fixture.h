// A host for one test: a fresh platform root, a prompt that records questions and answers
// them from a script, and the helper library (present or absent).
#pragma once

#include <QApplication>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/system.h"
#include "temp_root.h"

namespace plenara_test {

// Answers questions from a queue (OK boxes answer kOk; an empty queue answers kNo).
class RecordingPrompt : public plenara::Prompt {
  public:
    plenara::PromptAnswer Ask(const plenara::PromptRequest& request) override {
        asked.push_back(request);
        if (request.buttons == plenara::PromptButtons::kOk) return plenara::PromptAnswer::kOk;
        if (answers.empty()) return plenara::PromptAnswer::kNo;
        plenara::PromptAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<plenara::PromptRequest> asked;
    std::deque<plenara::PromptAnswer> answers;
};

// The folder of the helper library that the build made.
inline std::string VelmoraFolder() {
    return std::filesystem::path(VELMORA_LIBRARY).parent_path().string() + "/";
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The helper library's folder in the user's data folder.
inline std::filesystem::path VelmoraDataFolder() {
    return std::filesystem::path(plenara::GetSpecialFolder(26)) / "Velmora" / "LibVelmora";
}

// `Base` gives the platform root (and whatever else a test needs first, such as a profile
// with stores and a logged-on session).
template <class Base = testing_support::RootTest>
class HostTestOn : public Base {
  protected:
    // `withLibrary`: load the built helper library; otherwise a name that does not exist.
    void MakeHost(bool withLibrary = true) {
        auto library = std::make_unique<plenara::CLibVelmora>(
            VelmoraFolder(), withLibrary ? plenara::kVelmoraLibraryName : "libNoSuchVelmora.so");
        host_ = std::make_unique<plenara::Host>(prompt_, std::move(library));
        host_->programFolder = VelmoraFolder();
        record_ = plenara::MakeInitRecord("Plenara", "1.0", "");
        if (withLibrary) host_->lib->InitEx(record_);
    }
    void SetUp() override {
        Base::SetUp();
        MakeHost();
    }
    // Windows a test left open (the helper library's boxes are modeless) go with it.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Base::TearDown();
    }

    std::string LibraryLog() { return ReadFile(VelmoraDataFolder() / "Plenara.log"); }

    RecordingPrompt prompt_;
    VelmoraInitRecord record_;
    std::unique_ptr<plenara::Host> host_;
};

using HostTest = HostTestOn<>;

}  // namespace plenara_test
