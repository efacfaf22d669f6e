/*
 * Decides which proxy, if any, a URL is fetched through, and checks the choice layer by layer: by
 * scheme, for a whole URL, and for a host against the exempt list. A setting goes before the
 * environment variable of the same scheme. Because the environment belongs to the whole process,
 * the fixture saves and clears the three proxy variables before each test and puts them back
 * afterwards. An absent result means no proxy, which differs from an empty text.
 */
#include "url/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "url/url.h"
#include "url_fixtures.h"

namespace voln {
namespace {

using opt = std::optional<std::string>;

// Sets or clears the proxy variables for one test and restores them after.
class Proxy : public url_testing::fresh_settings {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy"}) {
      const char* v = std::getenv(name);
      // The value is copied before the variable is cleared, because the pointer from getenv may
      // not outlive a change to the environment. A missing variable is kept as nullopt, apart from
      // an empty one.
      saved_.push_back({name, v ? opt(v) : std::nullopt});
      ::unsetenv(name);
    }
    fresh_settings::SetUp();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was absent is removed again rather than set to "", since an empty one
      // would count as a proxy.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fresh_settings::TearDown();
  }

 private:
  std::vector<std::pair<std::string, opt>> saved_;
};

TEST_F(Proxy, ForScheme) {
  struct scheme_case {
    const char* what;
    opt http_setting, ftp_setting, http_env, ftp_env;
    int proto;
    opt result;
  };
  // {} means not set, while "" is a variable that exists but is empty; the latter is returned as
  // it is. A setting or variable of one scheme does not serve the other, and a scheme that is
  // neither http nor ftp gets nothing here.
  const std::vector<scheme_case> cases = {
      {"nothing set", {}, {}, {}, {}, URLHTTP, {}},
      {"http from environment", {}, {}, "http://p:3128/", {}, URLHTTP, "http://p:3128/"},
      {"ftp from environment", {}, {}, "http://p:1/", "p2:8080", URLFTP, "p2:8080"},
      {"setting wins", "set:1", {}, "env:2", {}, URLHTTP, "set:1"},
      {"ftp setting wins", {}, "fset:1", {}, "fenv:2", URLFTP, "fset:1"},
      {"no crossing over", "set:1", {}, "env:2", {}, URLFTP, {}},
      {"empty variable counts", {}, {}, "", {}, URLHTTP, ""},
      {"other scheme", "set:1", "fset:1", "env:2", "fenv:2", URLFILE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.httpproxy = c.http_setting;
    settings.ftpproxy = c.ftp_setting;
    // Each row sets or clears both variables, so no value is carried over from the row before.
    if (c.http_env) ::setenv("http_proxy", c.http_env->c_str(), 1); else ::unsetenv("http_proxy");
    if (c.ftp_env) ::setenv("ftp_proxy", c.ftp_env->c_str(), 1); else ::unsetenv("ftp_proxy");
    EXPECT_EQ(proxy_for_scheme(settings, c.proto), c.result);
  }
}

// https has a setting and a variable of its own; http's never serve it.
TEST_F(Proxy, HttpsHasItsOwn) {
  struct https_case {
    const char* what;
    opt https_setting, https_env, http_setting, http_env;
    opt result;
  };
  // In the last row both http sources are filled and the result is still empty, which proves there
  // is no fallback to them.
  const std::vector<https_case> cases = {
      {"nothing set", {}, {}, {}, {}, {}},
      {"from environment", {}, "http://p:3128/", {}, {}, "http://p:3128/"},
      {"setting wins", "set:1", "env:2", {}, {}, "set:1"},
      {"not http's", {}, {}, "hset:1", "henv:2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.httpsproxy = c.https_setting;
    settings.httpproxy = c.http_setting;
    if (c.https_env) ::setenv("https_proxy", c.https_env->c_str(), 1); else ::unsetenv("https_proxy");
    if (c.http_env) ::setenv("http_proxy", c.http_env->c_str(), 1); else ::unsetenv("http_proxy");
    EXPECT_EQ(proxy_for_scheme(settings, URLHTTPS), c.result);
  }
}

// The environment is read at each look-up, not once.
TEST_F(Proxy, ReadsTheEnvironmentEachTime) {
  ::setenv("http_proxy", "first:1", 1);
  EXPECT_EQ(proxy_for_scheme(settings, URLHTTP), opt("first:1"));
  ::setenv("http_proxy", "second:2", 1);
  EXPECT_EQ(proxy_for_scheme(settings, URLHTTP), opt("second:2"));
}

TEST_F(Proxy, EmptyVariableFailsToParse) {
  ::setenv("http_proxy", "", 1);
  opt text = proxy_for_scheme(settings, URLHTTP);
  // Guards the dereference below. The look-up itself succeeds with an empty text; it is the parser
  // that turns it down.
  ASSERT_TRUE(text);
  parsed_url u;
  EXPECT_EQ(parseurl(*text, u, false), URL_BAD_HOST);
}

// The one choice the transfer and the per-server count both make: the
// proxy switch, the scheme's proxy and the exempt hosts, in that order.
TEST_F(Proxy, ForUrl) {
  struct url_case {
    const char* what;
    const char* url;
    int useproxy;
    opt http_setting, ftp_env;
    std::vector<std::string> noproxy;
    opt result;
  };
  const std::vector<url_case> cases = {
      {"proxy in use", "http://site.example/a", 1, "p:3128", {}, {}, "p:3128"},
      {"proxies switched off", "http://site.example/a", 0, "p:3128", {}, {}, {}},
      {"none for the scheme", "ftp://site.example/a", 1, "p:3128", {}, {}, {}},
      {"from the environment", "ftp://site.example/a", 1, {}, "f:21", {}, "f:21"},
      {"host exempt", "http://www.Site.example/a", 1, "p:3128", {}, {"site.example"}, {}},
      {"other host exempt", "http://site.example/a", 1, "p:3128", {}, {"other.example"}, "p:3128"},
      {"exempt but none set", "http://site.example/a", 1, {}, {}, {"site.example"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.useproxy = c.useproxy;
    settings.httpproxy = c.http_setting;
    settings.noproxy = c.noproxy;
    // ftpproxy and http_proxy are not touched by the rows; they stay as SetUp left them, so only
    // the listed sources can supply a proxy.
    if (c.ftp_env) ::setenv("ftp_proxy", c.ftp_env->c_str(), 1); else ::unsetenv("ftp_proxy");
    parsed_url u;
    ASSERT_EQ(parseurl(c.url, u, false), URLOK);
    EXPECT_EQ(proxy_for_url(settings, u), c.result);
  }
}

TEST(ProxyAllowed, SuffixesExempt) {
  struct allow_case {
    std::vector<std::string> list;
    const char* host;
    bool allowed;
  };
  // An entry is compared as plain text with the end of the host, not label by label, so b.c
  // exempts ab.c as well as a.b.c. An entry longer than the host cannot match. An empty entry ends
  // every host and so exempts them all, whereas an empty list exempts none.
  const std::vector<allow_case> cases = {
      {{}, "a.b.c", true},
      {{"b.c"}, "a.b.c", false},
      {{"b.c"}, "ab.c", false},
      {{"B.C"}, "a.b.c", false},
      {{"b.c"}, "A.B.C", false},
      {{"x.y", "z"}, "a.b.c", true},
      {{"x.y", "c"}, "a.b.c", false},
      {{"a.b.c.d"}, "b.c.d", true},
      {{""}, "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(proxy_allowed(c.host, c.list), c.allowed);
  }
}

}  // namespace
}  // namespace voln
