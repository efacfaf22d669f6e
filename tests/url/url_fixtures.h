// Shared fixtures of the URL tests: fresh settings, a scratch working
// directory, and the log captured into a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings.h"
#include "log/log.h"
#include "net/host_cache.h"
#include "log/log.h"

namespace voln::url_testing {

// Every test starts from the default settings, whatever the last one changed.
class fresh_settings : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings(); }
  void TearDown() override {
    reset_settings();
    log_set_debug(false);
    log_set_verbosity(verbosity::verbose);
  }

  // The run's host cache, for the functions that look names up.
  host_cache hosts;
};

// Works in a temporary directory of its own and returns afterwards.
class in_temp_dir : public fresh_settings {
 protected:
  void SetUp() override {
    fresh_settings::SetUp();
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "voln-url-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
    fresh_settings::TearDown();
  }

  static void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

// Sends the log into a file for the lifetime of the object.
class log_capture {
 public:
  log_capture() : path_((std::filesystem::temp_directory_path() /
                         ("voln-url-log-" + std::to_string(::getpid()))).string()) {
    (void)log_open(path_.c_str(), false);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  ~log_capture() {
    log_finish();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string path_;
};

}  // namespace voln::url_testing
