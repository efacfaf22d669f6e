#include "net/tls.h"

#include <string>

#include <gtest/gtest.h>

namespace voln {
namespace {

TEST(AlpnOffer, EachNameBehindItsLength) {
  using namespace std::string_literals;
  EXPECT_EQ(alpn_wire_list({"h2", "http/1.1"}), "\x02h2\x08http/1.1"s);
  EXPECT_EQ(alpn_wire_list({}), "");
  // What a length byte cannot say is not offered at all.
  EXPECT_EQ(alpn_wire_list({"", std::string(256, 'x'), "h2"}), "\x02h2"s);
  EXPECT_EQ(alpn_wire_list({std::string(255, 'y')}), "\xff"s + std::string(255, 'y'));
}

}  // namespace
}  // namespace voln
