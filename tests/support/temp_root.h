// A fresh, empty platform root for one test: STANDIN_ROOT points at a new temporary folder
// while the fixture lives, and the folder is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testing_support {

class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// A test fixture that gives every test its own root.
class RootTest : public ::testing::Test {
  protected:
    TempRoot root_;
};

}  // namespace testing_support
