// A host for one test: a fresh platform root, a prompt that records questions and answers
// them from a script, and the helper library (present or absent).
#pragma once

#include <QApplication>
#include <QWidget>
#include <sys/stat.h>

#include <cstdlib>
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
// The desktop's opener (xdg-open) replaced on PATH for the object's life by one that writes
// what it is given into a pipe: Next() waits for the opener and gives its argument.
class FakeOpener {
  public:
    explicit FakeOpener(const std::filesystem::path& root) : bin_(root / "fake-opener") {
        std::filesystem::create_directories(bin_);
        pipe_ = bin_ / "opened";
        ::mkfifo(pipe_.c_str(), 0600);
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\necho \"$1\" > " << pipe_.string() << "\n";
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
        path_ = std::getenv("PATH");
        ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
    }
    ~FakeOpener() { ::setenv("PATH", path_.c_str(), 1); }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    std::string Next() const {
        std::string opened = ReadFile(pipe_);
        if (!opened.empty() && opened.back() == '\n') opened.pop_back();
        return opened;
    }

  private:
    std::filesystem::path bin_, pipe_;
    std::string path_;
};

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
