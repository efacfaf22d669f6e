#include "ftp/session.h"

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

}  // namespace
}  // namespace voln
