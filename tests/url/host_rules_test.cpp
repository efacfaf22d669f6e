/*
 * Runs tables of cases through three host checks: whether two URLs name the same host, whether a
 * text ends in one of several suffixes, and whether a host passes the lists of accepted and
 * excluded domains. Each row builds its own cache or options, so no result depends on an earlier
 * row and rows can be added or reordered freely.
 */
#include "url/host_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Only names every system resolves without a network ("localhost") are used.
namespace voln {
namespace {

class HostRulesTest : public ::testing::Test {};

TEST_F(HostRulesTest, HostsMatch) {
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
      // An IPv6 literal is the host with its brackets, not up to its first colon.
      {"http://[::1]:8080/a", "ftp://u@[::1]/b", true, true},
      {"http://[::1]/", "http://[::2]/", true, false},
      {"http://[::1]/", "http://[::2]/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + (c.simple ? " (simple)" : ""));
    // A fresh cache for each row keeps one row's lookup from answering for a later one.
    host_cache cache;
    EXPECT_EQ(hosts_match(cache, c.simple, c.a, c.b), c.match);
  }
}

TEST_F(HostRulesTest, SuffixMatchIgnoresLabelsAndCase) {
  struct suffix_case {
    std::vector<std::string> list;
    const char* text;
    bool match;
  };
  // One fitting suffix is enough: "org" misses x.com and "com" hits it. The empty suffix ends
  // every text and so matches anything, while an empty list matches nothing.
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

TEST_F(HostRulesTest, DomainAccepted) {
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
    options opt;
    opt.domains = c.domains;
    opt.excludedomains = c.excluded;
    // Just the host is filled in, so the verdict can rest on nothing else in the record.
    parsed_url u;
    u.host = c.host;
    EXPECT_EQ(domain_accepted(opt, u), c.accepted);
  }
}

}  // namespace
}  // namespace voln
