// Message boxes. Every question and notice of the host goes through one Prompt, so that
// tests answer the questions instead of a person. The program's prompt shows QMessageBox.
#pragma once

#include <string>

namespace plenara {

enum class PromptButtons { kOk, kYesNo };
enum class PromptIcon { kNone, kInformation, kExclamation, kQuestion, kCritical };
enum class PromptAnswer { kOk, kYes, kNo };

struct PromptRequest {
    std::string text;
    std::string title = "Plenara";
    PromptButtons buttons = PromptButtons::kOk;
    PromptIcon icon = PromptIcon::kNone;
    bool topMost = false;  // above every other window (a system-modal box)
};

class Prompt {
  public:
    virtual ~Prompt() = default;
    // Shows the request and waits for the answer; an OK box answers kOk.
    virtual PromptAnswer Ask(const PromptRequest& request) = 0;
};

// The program's prompt: a modal QMessageBox.
class MessageBoxPrompt : public Prompt {
  public:
    PromptAnswer Ask(const PromptRequest& request) override;
};

}  // namespace plenara
