#pragma once
// Test programs that need Qt register this environment: it gives the backend a private
// LOCALAPPDATA (a fresh temporary folder) and creates the application object before
// the first test, and removes both after the last.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::test {

inline std::filesystem::path make_temp_dir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

template <class App>
class QtAppEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        dir_ = make_temp_dir("quorvel-app-test");
        setenv("LOCALAPPDATA", dir_.c_str(), 1);
        app_ = std::make_unique<App>(argc_, argv_);
    }
    void TearDown() override {
        app_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::filesystem::path& data_root() const { return dir_; }

  private:
    int argc_ = 1;
    char name_[16] = "quorvel-test";
    char* argv_[2] = {name_, nullptr};
    std::filesystem::path dir_;
    std::unique_ptr<App> app_;
};

}  // namespace quorvel::test
