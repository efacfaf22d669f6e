#include "net/host_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#undef HOST_NOT_FOUND  // the resolver's macro would hide the status member

#include <atomic>
#include <string>
#include <thread>
#include <utility>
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

// The texts of every address a lookup gives, in its order.
std::vector<std::string> lookup(host_cache& cache, const std::string& host,
                                address_family family = address_family::any) {
  std::vector<ip_address> addresses;
  int error = 0;
  if (!host_lookup(cache, host, family, addresses, error)) return {};
  std::vector<std::string> texts;
  for (const ip_address& a : addresses) texts.push_back(address_text(a));
  return texts;
}

using texts = std::vector<std::string>;

TEST_F(HostCacheTest, NumericAddressesFollowTheClassicRulesOrAreIPv6Literals) {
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
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[0:0::1]", "::1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lookup(cache, c.text), texts{c.address});
  }
  EXPECT_TRUE(cache.entries.empty());
}

TEST_F(HostCacheTest, TheFamilySettingFiltersEveryAddress) {
  struct family_case {
    const char* host;
    address_family family;
    texts expected;
  };
  const std::vector<family_case> cases = {
      {"127.0.0.1", address_family::inet4, {"127.0.0.1"}},
      {"127.0.0.1", address_family::inet6, {}},
      {"[::1]", address_family::inet6, {"::1"}},
      {"[::1]", address_family::inet4, {}},
      {"localhost", address_family::inet4, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(lookup(cache, c.host, c.family), c.expected);
  }
  // Nothing of the family left is a failure the messages can name.
  std::vector<ip_address> none;
  int error = 0;
  EXPECT_FALSE(host_lookup(cache, "[::1]", address_family::inet4, none, error));
  EXPECT_STREQ(resolver_error_text(error), "Host not found");
}

TEST_F(HostCacheTest, TheCacheKeepsEveryAddressOfAName) {
  // A name's entry is what later look-ups give, whatever the resolver says.
  cache.entries.push_back({"dual", "::1", true, {*numeric_host("::1"), *numeric_host("127.0.0.1")}});
  EXPECT_EQ(lookup(cache, "DUAL"), (texts{"::1", "127.0.0.1"}));
  EXPECT_EQ(lookup(cache, "dual", address_family::inet4), texts{"127.0.0.1"});
  EXPECT_EQ(lookup(cache, "dual", address_family::inet6), texts{"::1"});
}

TEST_F(HostCacheTest, ANumericAddressFillsTheWholeText) {
  // Each would pass a parse that stops at white space; none is a name either.
  for (const char* text : {"127.0.0.1 evil", "127.0.0.1\tx", "127.0.0.1\n", "127.0.0.1 ", " 127.0.0.1",
                           "[::1] evil", "[::1]x"}) {
    SCOPED_TRACE(text);
    std::vector<ip_address> a;
    int error = 0;
    EXPECT_FALSE(host_lookup(cache, text, address_family::any, a, error));
    EXPECT_STREQ(resolver_error_text(error), "Host not found");
  }
  EXPECT_TRUE(cache.entries.empty());
}

TEST_F(HostCacheTest, NumericLookupLeavesTheCacheAloneAndNamesAreRemembered) {
  log_set_debug(true);
  EXPECT_EQ(lookup(cache, "127.0.0.1"), texts{"127.0.0.1"});
  EXPECT_EQ(lookup(cache, "localhost"), texts{"127.0.0.1"});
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
  host_cache fresh;
  EXPECT_EQ(realhost(fresh, "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(realhost(fresh, "localhost"), "127.0.0.1");
}

TEST_F(HostCacheTest, ANameTheResolverCouldNotAnswerIsNotAskedAgain) {
  // As a failed look-up leaves it; no query goes out for these.
  cache.failed.emplace("dead.example", EAI_NONAME);
  cache.failed.emplace("reverse 127.0.0.9", EAI_NONAME);
  std::vector<ip_address> addresses;
  int error = 0;
  EXPECT_FALSE(host_lookup(cache, "Dead.Example", address_family::any, addresses, error));
  EXPECT_EQ(error, EAI_NONAME);
  EXPECT_EQ(realhost(cache, "dead.example"), "dead.example");
  EXPECT_EQ(realhost(cache, "127.0.0.9"), "127.0.0.9");
  EXPECT_TRUE(cache.entries.empty());
}

// Transfers side by side share the cache: a failure reported after another
// transfer's look-up must still name its own cause. Each remembered failure
// below has its own code.
TEST_F(HostCacheTest, EachLookupGetsItsOwnResolverError) {
  const std::vector<std::pair<std::string, int>> failures = {
      {"gone.example", EAI_NONAME}, {"busy.example", EAI_AGAIN}, {"broken.example", EAI_MEMORY}};
  for (const auto& [name, code] : failures) cache.failed.emplace(name, code);

  // One transfer's look-up, then another's, then the first one's report.
  std::vector<ip_address> addresses;
  int first = 0;
  int second = 0;
  EXPECT_FALSE(host_lookup(cache, "gone.example", address_family::any, addresses, first));
  EXPECT_FALSE(host_lookup(cache, "broken.example", address_family::any, addresses, second));
  EXPECT_STREQ(resolver_error_text(first), "Host not found");
  EXPECT_STREQ(resolver_error_text(second), "Unknown error");
  // A look-up that succeeds meanwhile leaves a failure's code alone.
  EXPECT_EQ(lookup(cache, "127.0.0.1"), texts{"127.0.0.1"});
  EXPECT_EQ(first, EAI_NONAME);
}

TEST(HostCacheParallel, EveryTransferGetsItsOwnResolverError) {
  host_cache cache;
  const std::vector<std::pair<std::string, int>> failures = {
      {"gone.example", EAI_NONAME}, {"busy.example", EAI_AGAIN}, {"broken.example", EAI_MEMORY}};
  for (const auto& [name, code] : failures) cache.failed.emplace(name, code);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& [name, code] = failures[static_cast<std::size_t>(t + i) % failures.size()];
        std::vector<ip_address> found;
        int error = 0;
        if (host_lookup(cache, name, address_family::any, found, error) || error != code) ++wrong;
        if (lookup(cache, "localhost", address_family::inet4) != texts{"127.0.0.1"}) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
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
