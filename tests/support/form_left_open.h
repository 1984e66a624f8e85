// A process that opens an item in desk's editor and ends while the editor stays open leaves
// its form's objects (the form, its host, the proxies to desk) to the end of the process: the
// form lets go of them only when desk reports the editor closed. LeakSanitizer would report
// them at exit, so the commands that do this run with leak checking off for that process.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace testing_support {

// While it lives, processes started from this one run without LeakSanitizer's exit check.
class FormLeftOpen {
  public:
    FormLeftOpen() {
        if (const char* options = getenv("ASAN_OPTIONS")) saved_ = options;
        setenv("ASAN_OPTIONS", (saved_ ? *saved_ + ":" : std::string()).append("detect_leaks=0").c_str(), 1);
    }
    ~FormLeftOpen() {
        if (saved_)
            setenv("ASAN_OPTIONS", saved_->c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    FormLeftOpen(const FormLeftOpen&) = delete;
    FormLeftOpen& operator=(const FormLeftOpen&) = delete;

  private:
    std::optional<std::string> saved_;
};

}  // namespace testing_support
