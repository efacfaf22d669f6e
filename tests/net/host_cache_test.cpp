#include "net/host_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#undef HOST_NOT_FOUND  // the resolver's macro would hide the status member

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "net/test_support.h"
#include "url/url.h"
#include "util/files.h"

// Only names every system resolves without a network ("localhost") are used.
namespace voln {
namespace {

class HostCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { host_cache_clear(); }
  void TearDown() override { host_cache_clear(); }
  test::fresh_settings fresh;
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
    ASSERT_TRUE(host_lookup(c.text, a));
    EXPECT_EQ(dotted(a), c.address);
  }
}

TEST_F(HostCacheTest, NumericLookupLeavesTheCacheAloneAndNamesAreRemembered) {
  settings.debug = 1;
  in_addr a{};
  ASSERT_TRUE(host_lookup("127.0.0.1", a));
  ASSERT_TRUE(host_lookup("localhost", a));
  EXPECT_EQ(dotted(a), "127.0.0.1");
  test::log_capture log;
  // The name came in through the lookup, as the first for its address; the
  // numeric text did not.
  EXPECT_EQ(realhost("LocalHost"), "localhost");
  EXPECT_EQ(realhost("127.0.0.1"), "localhost");
  EXPECT_EQ(log.text(),
            "Checking for LocalHost.\n"
            "LocalHost was already used, by that name.\n"
            "Checking for 127.0.0.1.\n"
            "This is the first time I hear about host 127.0.0.1 by that name.\n");
}

TEST_F(HostCacheTest, RealhostNamesAnAddressByTheFirstNameMet) {
  settings.debug = 1;
  test::log_capture log;
  EXPECT_EQ(realhost("localhost"), "localhost");
  EXPECT_EQ(realhost("127.0.0.1"), "localhost");
  EXPECT_EQ(realhost("127.0.0.1"), "localhost");
  EXPECT_EQ(realhost("LOCALHOST"), "localhost");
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
  host_cache_clear();
  EXPECT_EQ(realhost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(realhost("localhost"), "127.0.0.1");
}

TEST_F(HostCacheTest, HostsMatch) {
  struct match_case {
    const char* a;
    const char* b;
    bool simple;
    bool match;
  };
  const std::vector<match_case> cases = {
      {"http://Example.COM/a", "ftp://user:pw@example.com:21/b/c", true, true},
      {"URL: http://www.x.org", "www.X.org/index.html", true, true},
      {"http://localhost:8080/", "ftp://127.0.0.1/", false, true},
      {"http://localhost:8080/", "ftp://127.0.0.1/", true, false},
      {"http://localhost/", "http://127.0.0.2/", true, false},
      // A bare scheme has no room for the slashes it is taken to have.
      {"http:", "HTTP:", true, true},
      {"ftp:/", "ftp://x/", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + (c.simple ? " (simple)" : ""));
    host_cache_clear();
    settings.simplehostcheck = c.simple;
    EXPECT_EQ(hosts_match(c.a, c.b), c.match);
  }
}

TEST_F(HostCacheTest, SuffixMatchIgnoresLabelsAndCase) {
  struct suffix_case {
    std::vector<std::string> list;
    const char* text;
    bool match;
  };
  const std::vector<suffix_case> cases = {
      {{"example.com"}, "www.Example.COM", true},
      {{"ample.com"}, "www.example.com", true},
      {{"org", "com"}, "x.com", true},
      {{"www.example.com"}, "example.com", false},
      {{"net"}, "x.com", false},
      {{""}, "anything", true},
      {{}, "anything", false},
      {{"x.com"}, "x.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suffix_match(c.list, c.text), c.match);
  }
}

TEST_F(HostCacheTest, DomainAccepted) {
  struct domain_case {
    std::vector<std::string> domains;
    std::vector<std::string> excluded;
    const char* host;
    bool accepted;
  };
  const std::vector<domain_case> cases = {
      {{}, {}, "any.host", true},
      {{"foo.edu"}, {}, "www.foo.edu", true},
      {{"foo.edu"}, {}, "www.bar.com", false},
      {{"oo.edu"}, {}, "www.foo.edu", true},
      {{"foo.edu"}, {"www.foo.edu"}, "www.foo.edu", false},
      {{"foo.edu"}, {"www.foo.edu"}, "ftp.foo.edu", true},
      {{}, {"com"}, "x.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    settings.domains = c.domains;
    settings.excludedomains = c.excluded;
    parsed_url u;
    u.host = c.host;
    EXPECT_EQ(domain_accepted(u), c.accepted);
  }
}

TEST_F(HostCacheTest, ResolverErrorTexts) {
  for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL}) EXPECT_STREQ(resolver_error_text(code), "Host not found");
  for (int code : {EAI_MEMORY, EAI_SERVICE, 0}) EXPECT_STREQ(resolver_error_text(code), "Unknown error");
}

TEST_F(HostCacheTest, DefaultEmailIsTheLoginAndAFullHostNameOrNothing) {
  std::optional<std::string> login = user_login_name();
  if (!login) GTEST_SKIP() << "no login name";
  test::log_capture log;
  const std::string& email = default_email();
  ASSERT_EQ(email.rfind(*login + "@", 0), 0u) << email;
  std::string host = email.substr(login->size() + 1);
  EXPECT_TRUE(host.empty() || host.find('.') != std::string::npos) << email;
  // A warning was given exactly when the host part is empty.
  EXPECT_EQ(log.text().find("voln: Warning: ") != std::string::npos, host.empty());
  EXPECT_EQ(&default_email(), &email);
}

}  // namespace
}  // namespace voln
