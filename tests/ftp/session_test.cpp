#include "ftp/session.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voln {
namespace {

TEST(FtpExpectedSize, FindsTheCountInParentheses) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"150 Opening data connection for a.txt (1234 bytes).", 1234},
      {"150 Opening data connection.", 0},
      {"150 x (1234", 0},  // the digits run to the end
      {"150 x (abc) ( 99 Bytes)", 99},
      {"150 (7 byte)", 7},
      {"150 (12 files) (34 BYTES)", 34},
      {"150 (", 0},
      {"150 ( ", 0},
      {"", 0},
      // More than 64 bits can hold is no size at all.
      {"150 (99999999999999999999 bytes)", 0},
      {"150 (9223372036854775807 bytes)", 9223372036854775807LL},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(ftp_expected_size(text), size) << text;
}

TEST(CwdPath, ReachesRelativeDirectoriesThroughTheLoginDirectory) {
  struct path_case {
    const char* at;
    const char* wanted;
    const char* home;
    std::optional<std::string> path;
  };
  const std::vector<path_case> cases = {
      {"", "pub", "", "pub"},  // from the login directory a relative one is as it is
      {"", "/pub", "", "/pub"},
      {"pub", "/srv/x", "", "/srv/x"},
      {"pub", "other", "", std::nullopt},  // moved away, and the login directory unknown
      {"pub", "", "", std::nullopt},
      {"pub", "other", "/", "/other"},
      {"pub", "", "/home/ann", "/home/ann"},
      {"/pub", "a/b", "/home/ann", "/home/ann/a/b"},
      {"pub", "other", "/home/ann/", "/home/ann/other"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " -> " + c.wanted + " from " + c.home);
    EXPECT_EQ(cwd_path(c.at, c.wanted, c.home), c.path);
  }
}

}  // namespace
}  // namespace voln
