// A temporary directory that the test works in and that is removed after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace voln::testing {

class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voln-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  ~scratch_dir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Works inside a scratch directory and returns to where it was afterwards.
class in_scratch_dir {
 public:
  in_scratch_dir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~in_scratch_dir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  const scratch_dir& dir() const { return dir_; }

 private:
  scratch_dir dir_;
  std::filesystem::path previous_;
};

}  // namespace voln::testing
