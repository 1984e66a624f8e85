/*
 * Creates a unique temporary folder and points the platform root variable at it; on destruction it
 * restores the variable's earlier value, or removes it, and deletes the folder.
 */
#include "temp_root.h"

#include <cstdlib>

#include "win/root.h"

namespace testing_support {

TempRoot::TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // hadPrevious_ tells an unset variable from a set one.
    if (const char* previous = std::getenv(win::kRootVariable)) {
        previous_ = previous;
        hadPrevious_ = true;
    }
    setenv(win::kRootVariable, path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (hadPrevious_)
        setenv(win::kRootVariable, previous_.c_str(), 1);
    else
        unsetenv(win::kRootVariable);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
