/*
 * Checks how the text of a robots.txt file becomes a list of forbidden path prefixes, and how
 * parsed URLs are judged against it. The tests that need a file write one into a scratch directory
 * and load it with read_robots_rules, whose result is empty when there is no file. The others
 * check where the file is looked for on a server and how the status of a retrieve function becomes
 * the status of the robots fetch.
 */
#include "recur/robots.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "util/scratch_dir.h"

namespace voln {
namespace {

// A failed parse is recorded but does not stop the caller, since gtest's ASSERT macros cannot be
// used in a function that returns a value.
parsed_url url_of(const std::string& text) {
  parsed_url u;
  EXPECT_EQ(parseurl(text, u, false), URLOK);
  return u;
}

TEST(Robots, RulesAndWhatTheyForbid) {
  struct robots_case {
    std::string file;
    std::vector<std::string> forbidden;
    std::vector<std::string> allowed;
  };
  // Rules match as case-sensitive prefixes: /cgi-bin forbids /cgi-binx but neither /cgi nor
  // /CGI-BIN/x. An empty Disallow drops the rules collected before it, so /a, empty, /b leaves
  // only /b.
  const std::vector<robots_case> cases = {
      {"Disallow: /cgi-bin\n", {"/cgi-bin/x", "/cgi-binx"}, {"/cgi", "/CGI-BIN/x", "/"}},
      {"User-agent: *\nDisallow: / # everything\n", {"/", "/a"}, {}},
      {"User-agent: *\nDisallow: /a\n\nUser-agent: other\nDisallow: /b\n", {"/a"}, {"/b"}},
      {"User-agent: voln*\nDisallow: /a\n", {"/a"}, {}},
      {"User-agent: v\nDisallow: /a\n", {"/a"}, {}},
      {"User-agent: voln/1.5-b4\nDisallow: /a\n", {"/a"}, {}},
      {"User-agent: other\nDisallow: /a\n", {}, {"/a"}},
      {"Disallow: /a\nDisallow:\nDisallow: /b\n", {"/b"}, {"/a"}},
      {"Disallow: /a\nDisallow:\n", {}, {"/a", "/"}},
      {"Allow: /a\nDisallow: /a\r\nCrawl-delay: 3\nno colon\n  \n", {"/a/x"}, {"/b"}},
      {"Disallow : /a\n", {}, {"/a"}},  // a blank before the colon makes another field
      {"Disallow: /a%20b\n", {"/a b/x"}, {"/a"}},
      {"Disallow: /x#y\n", {}, {"/x"}},  // "#" not after a blank is no comment: the rule is /x#y
      // A line ends at CR, LF or CR LF.
      {"User-agent: other\rDisallow: /a\rUser-agent: *\rDisallow: /b\r", {"/b"}, {"/a"}},
      {"User-agent: *\r\n\r\nDisallow: /a\rDisallow: /b", {"/a", "/b"}, {"/c"}},
  };
  testing::scratch_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = dir / "robots.txt";
    // The temporary stream is closed at the end of this statement, so the reader sees the whole
    // file. Each case overwrites the one before, and binary mode keeps CR and LF as written.
    std::ofstream(name, std::ios::binary) << c.file;
    robots_rules rules = read_robots_rules(name, std::nullopt);
    for (const auto& path : c.forbidden) EXPECT_FALSE(robots_allow(url_of("http://h" + path), rules)) << path;
    for (const auto& path : c.allowed) EXPECT_TRUE(robots_allow(url_of("http://h" + path), rules)) << path;
  }
}

TEST(Robots, AgentNamesFollowTheUserAgentSetting) {
  testing::scratch_dir dir;
  const std::string name = dir / "robots.txt";
  std::ofstream(name) << "User-agent: crawler\nDisallow: /\n";
  EXPECT_TRUE(robots_allow(url_of("http://h/x"), read_robots_rules(name, std::nullopt)));
  // The match ignores case and the version: Crawler/2 falls under the record for crawler.
  EXPECT_FALSE(robots_allow(url_of("http://h/x"), read_robots_rules(name, std::string("Crawler/2"))));
  EXPECT_FALSE(read_robots_rules(dir / "missing.txt", std::nullopt));
}

TEST(Robots, LocationAtTheServerRoot) {
  std::optional<parsed_url> at = robots_location("http://u:p@H:8080/a/b/c.html", "robots.txt");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->url, "http://u:p@H:8080/robots.txt");
  EXPECT_EQ(at->path, "/robots.txt");
  EXPECT_FALSE(robots_location("ftp://h/x", "robots.txt"));
}

TEST(Robots, FetchedThroughTheGivenRetrieve) {
  struct fetch_case {
    status_code answer;
    status_code expected;
  };
  for (const auto& c : {fetch_case{RETRIEVAL_OK, ROBOTS_OK}, fetch_case{WRONG_CODE, ROBOTS_MISSING}}) {
    std::string asked;
    // Stands in for the network: it notes the URL asked for and returns the status of the current
    // case.
    retrieve_function fake = [&](const options&, run_state&, std::string_view url, const std::optional<std::string>& referer,
                                 document_facts* facts, bool, bool) {
      asked = url;
      EXPECT_FALSE(referer);
      if (facts) facts->local = "h/robots.txt";
      return c.answer;
    };
    options opt;
    run_state run;
    std::optional<std::string> saved;
    EXPECT_EQ(fetch_robots(opt, run, fake, "http://h:81/d/x.html", "robots.txt", saved), c.expected);
    EXPECT_EQ(asked, "http://h:81/robots.txt");
  }
}

TEST(Robots, HugeFileIsReadLineByLine) {
  testing::scratch_dir dir;
  const std::string name = dir / "robots.txt";
  {
    // The enclosing block closes the stream, so everything is on disk before the reading starts.
    std::ofstream out(name, std::ios::binary);
    out << "User-agent: other\n";
    const std::string line = "Disallow: /" + std::string(1000, 'x') + "\n";
    for (int i = 0; i < 100000; ++i) out << line;  // about 100 MB that do not apply
    out << "User-agent: *\nDisallow: /private\n";
  }
  robots_rules rules = read_robots_rules(name, std::nullopt);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, std::vector<std::string>{"/private"});
}

TEST(Robots, WhatOneFileCostsToHoldIsBounded) {
  testing::scratch_dir dir;
  const std::string name = dir / "robots.txt";
  {
    std::ofstream out(name, std::ios::binary);
    out << "Disallow: /" << std::string(8 << 20, 'x') << "\n";  // one line of 8 MB: skipped
    out << "Disallow: /kept\n";
    for (int i = 0; i < 200000; ++i) out << "Disallow: /many/" << i << "\n";
    out << "Disallow: /late\n";
  }
  robots_rules rules = read_robots_rules(name, std::nullopt);
  ASSERT_TRUE(rules);
  // /kept being first shows that the 8 MB rule was dropped whole, not shortened. The cap is
  // reached among the /many/ rules, so /late is never stored and its path stays allowed.
  EXPECT_LE(rules->size(), 4096u);
  EXPECT_EQ(rules->front(), "/kept");
  EXPECT_FALSE(robots_allow(url_of("http://h/many/0"), rules));
  EXPECT_TRUE(robots_allow(url_of("http://h/late"), rules));
  EXPECT_TRUE(robots_allow(url_of("http://h/x"), rules));
}

}  // namespace
}  // namespace voln
