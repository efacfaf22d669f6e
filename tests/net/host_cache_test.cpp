#include "net/host_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#undef HOST_NOT_FOUND  // the resolver's macro would hide the status member

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "net/test_support.h"
#include "util/files.h"

// Only names every system resolves without a network ("localhost") are used.
namespace voln {
namespace {

class HostCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { log_set_debug(false); }
  host_cache cache;
};

std::string dotted(const in_addr& a) { return inet_ntoa(a); }

TEST_F(HostCacheTest, NumericAddressesFollowTheClassicRules) {
  struct numeric_case {
    const char* text;
    const char* address;
  };
  const std::vector<numeric_case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"10.1.2", "10.1.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    in_addr a{};
    ASSERT_TRUE(host_lookup(cache, c.text, a));
    EXPECT_EQ(dotted(a), c.address);
  }
}

TEST_F(HostCacheTest, ANumericAddressFillsTheWholeText) {
  // Each would pass a parse that stops at white space; none is a name either.
  for (const char* text : {"127.0.0.1 evil", "127.0.0.1\tx", "127.0.0.1\n", "127.0.0.1 ", " 127.0.0.1"}) {
    SCOPED_TRACE(text);
    in_addr a{};
    EXPECT_FALSE(host_lookup(cache, text, a));
    EXPECT_STREQ(resolver_error_text(cache.last_error), "Host not found");
  }
  EXPECT_TRUE(cache.entries.empty());
}

TEST_F(HostCacheTest, NumericLookupLeavesTheCacheAloneAndNamesAreRemembered) {
  log_set_debug(true);
  in_addr a{};
  ASSERT_TRUE(host_lookup(cache, "127.0.0.1", a));
  ASSERT_TRUE(host_lookup(cache, "localhost", a));
  EXPECT_EQ(dotted(a), "127.0.0.1");
  test::log_capture log;
  // The name came in through the lookup, as the first for its address; the
  // numeric text did not.
  EXPECT_EQ(realhost(cache, "LocalHost"), "localhost");
  EXPECT_EQ(realhost(cache, "127.0.0.1"), "localhost");
  EXPECT_EQ(log.text(),
            "Checking for LocalHost.\n"
            "LocalHost was already used, by that name.\n"
            "Checking for 127.0.0.1.\n"
            "This is the first time I hear about host 127.0.0.1 by that name.\n");
}

TEST_F(HostCacheTest, RealhostNamesAnAddressByTheFirstNameMet) {
  log_set_debug(true);
  test::log_capture log;
  EXPECT_EQ(realhost(cache, "localhost"), "localhost");
  EXPECT_EQ(realhost(cache, "127.0.0.1"), "localhost");
  EXPECT_EQ(realhost(cache, "127.0.0.1"), "localhost");
  EXPECT_EQ(realhost(cache, "LOCALHOST"), "localhost");
  EXPECT_EQ(log.text(),
            "Checking for localhost.\n"
            "This is the first time I hear about host localhost by that name.\n"
            "Checking for 127.0.0.1.\n"
            "This is the first time I hear about host 127.0.0.1 by that name.\n"
            "Checking for 127.0.0.1.\n"
            "We've dealt with host 127.0.0.1, but under the name 127.0.0.1.\n"
            "Checking for LOCALHOST.\n"
            "LOCALHOST was already used, by that name.\n");

  // Met first under its number, the address keeps that name.
  cache = host_cache{};
  EXPECT_EQ(realhost(cache, "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(realhost(cache, "localhost"), "127.0.0.1");
}

TEST_F(HostCacheTest, ResolverErrorTexts) {
  for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL}) EXPECT_STREQ(resolver_error_text(code), "Host not found");
  for (int code : {EAI_MEMORY, EAI_SERVICE, 0}) EXPECT_STREQ(resolver_error_text(code), "Unknown error");
}

TEST_F(HostCacheTest, DefaultEmailIsTheLoginAndAFullHostNameOrNothing) {
  std::optional<std::string> login = user_login_name();
  if (!login) GTEST_SKIP() << "no login name";
  test::log_capture log;
  std::optional<std::string> answer = default_email();
  ASSERT_TRUE(answer);
  const std::string& email = *answer;
  ASSERT_EQ(email.rfind(*login + "@", 0), 0u) << email;
  std::string host = email.substr(login->size() + 1);
  EXPECT_TRUE(host.empty() || host.find('.') != std::string::npos) << email;
  // A warning was given exactly when the host part is empty.
  EXPECT_EQ(log.text().find("voln: Warning: ") != std::string::npos, host.empty());
}

}  // namespace
}  // namespace voln
