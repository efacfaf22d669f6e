#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "url_fixtures.h"

namespace voln {
namespace {

using url_testing::fresh_settings;
using url_testing::log_capture;

using opt = std::optional<std::string>;

struct parse_case {
  const char* input;
  status_code status;
  const char* url = "";
  int proto = URL_UNKNOWN_SCHEME;
  const char* host = "";
  int port = 0;
  const char* dir = "";
  const char* file = "";
  const char* path = "";
  char ftp_type = 'I';
  opt user = std::nullopt;
  opt passwd = std::nullopt;
};

class ParseUrl : public fresh_settings {};

// Parses the case's input and holds the record against the row; with
// `round_trip` the canonical text must read back as itself.
void expect_parsed(const parse_case& c, bool check_type, bool round_trip) {
  SCOPED_TRACE(c.input);
  parsed_url u;
  ASSERT_EQ(parseurl(c.input, u, false), c.status);
  if (c.status != URLOK) return;
  EXPECT_EQ(u.url, c.url);
  EXPECT_EQ(u.proto, c.proto);
  EXPECT_EQ(u.host, c.host);
  EXPECT_EQ(u.port, c.port);
  EXPECT_EQ(u.dir, c.dir);
  EXPECT_EQ(u.file, c.file);
  EXPECT_EQ(u.path, c.path);
  if (check_type) {
    EXPECT_EQ(u.ftp_type, c.ftp_type);
  }
  EXPECT_EQ(u.user, c.user);
  EXPECT_EQ(u.passwd, c.passwd);
  if (!round_trip) return;
  parsed_url again;
  ASSERT_EQ(parseurl(u.url, again, false), URLOK);
  EXPECT_EQ(again.url, u.url);
}

TEST_F(ParseUrl, FillsTheRecord) {
  const std::vector<parse_case> cases = {
      {"http://host", URLOK, "http://host:80/", URLHTTP, "host", 80, "", "", "/"},
      {"HTTP://Host/a/b/c.html", URLOK, "http://Host:80/a/b/c.html", URLHTTP, "Host", 80, "a/b",
       "c.html", "/a/b/c.html"},
      {"url: http://host:81/x%20y/z?q=1", URLOK, "http://host:81/x%20y/z?q=1", URLHTTP, "host", 81,
       "x y", "z?q=1", "/x%20y/z?q=1"},
      {"URL:\t http://h/x", URLOK, "http://h:80/x", URLHTTP, "h", 80, "", "x", "/x"},
      {"host/dir/file", URLOK, "http://host:80/dir/file", URLHTTP, "host", 80, "dir", "file",
       "/dir/file"},
      {"host:81", URLOK, "http://host:81/", URLHTTP, "host", 81, "", "", "/"},
      {"host:pub/file.txt", URLOK, "ftp://host:21/pub/file.txt", URLFTP, "host", 21, "pub",
       "file.txt", "/pub/file.txt"},
      // The "%" of the leading "%2F" is itself encoded in the request path.
      {"host:/pub/file.txt", URLOK, "ftp://host:21/%2Fpub/file.txt", URLFTP, "host", 21, "/pub",
       "file.txt", "%252Fpub/file.txt"},
      {"host:", URLOK, "ftp://host:21/", URLFTP, "host", 21, "", "", "/"},
      {"ftp://host/pub/x;type=a", URLOK, "ftp://host:21/pub/x", URLFTP, "host", 21, "pub", "x",
       "/pub/x", 'a'},
      {"ftp://u:pw@host/pub/x;type=A", URLOK, "ftp://u:pw@host:21/pub/x", URLFTP, "host", 21, "pub",
       "x", "/pub/x", 'A', "u", "pw"},
      {"ftp://host/x;type=d", URLOK, "ftp://host:21/x", URLFTP, "host", 21, "", "x", "/x"},
      {"ftp://host/x;type=D", URLOK, "ftp://host:21/x", URLFTP, "host", 21, "", "x", "/x"},
      {"ftp://host/x;TYPE=a", URLOK, "ftp://host:21/x;TYPE=a", URLFTP, "host", 21, "", "x;TYPE=a",
       "/x;TYPE=a"},
      // A name that ends like a type suffix keeps it: the canonical text
      // writes its ";" encoded, so the text parses back to the same name.
      {"ftp://host/x%3Btype=a", URLOK, "ftp://host:21/x%3Btype=a", URLFTP, "host", 21, "", "x;type=a",
       "/x;type=a"},
      {"ftp://host/d;type=///", URLOK, "ftp://host:21/d%3Btype=/", URLFTP, "host", 21, "d;type=", "",
       "/d;type=/"},
      {"ftp://host/dir/", URLOK, "ftp://host:21/dir/", URLFTP, "host", 21, "dir", "", "/dir/"},
      {"ftp://host/", URLOK, "ftp://host:21/", URLFTP, "host", 21, "", "", "/"},
      {"ftp://host//pub/x", URLOK, "ftp://host:21/%2Fpub/x", URLFTP, "host", 21, "/pub", "x",
       "%252Fpub/x"},
      {"http://host//a", URLOK, "http://host:80/a", URLHTTP, "host", 80, "", "a", "/a"},
      // TLS: its own default port; otherwise read as http is.
      {"https://Host", URLOK, "https://Host:443/", URLHTTPS, "Host", 443, "", "", "/"},
      {"HTTPS://u:p@h:8443//a/../b/c%20d", URLOK, "https://u:p@h:8443/b/c%20d", URLHTTPS, "h", 8443, "b",
       "c d", "/b/c%20d", 'I', "u", "p"},
      {"url: https://h:443/x", URLOK, "https://h:443/x", URLHTTPS, "h", 443, "", "x", "/x"},
      // No scheme, so no user part: the "@" stays in the host.
      {"user@host/x", URLOK, "http://user%40host:80/x", URLHTTP, "user@host", 80, "", "x", "/x"},
      {"http://host/a@b", URLOK, "http://host:80/a%40b", URLHTTP, "host", 80, "", "a@b", "/a%40b"},
      {"http://host/%41b", URLOK, "http://host:80/Ab", URLHTTP, "host", 80, "", "Ab", "/Ab"},
      {"http://host/a%2Fb", URLOK, "http://host:80/a/b", URLHTTP, "host", 80, "a", "b", "/a/b"},
      {"http://host/a%25b", URLOK, "http://host:80/a%25b", URLHTTP, "host", 80, "", "a%b",
       "/a%25b"},
      {"http://host/a/../b/./c", URLOK, "http://host:80/b/c", URLHTTP, "host", 80, "b", "c",
       "/b/c"},
      {"http://host/a/..", URLOK, "http://host:80/", URLHTTP, "host", 80, "", "", "/"},
      {"http://host/x%00y", URLOK, "http://host:80/x", URLHTTP, "host", 80, "", "x", "/x"},
      {"http://u:p@h/", URLOK, "http://u:p@h:80/", URLHTTP, "h", 80, "", "", "/", 'I', "u", "p"},
      {"http://u@h/", URLOK, "http://u@h:80/", URLHTTP, "h", 80, "", "", "/", 'I', "u"},
      {"http://u:@h/", URLOK, "http://u:@h:80/", URLHTTP, "h", 80, "", "", "/", 'I', "u", ""},
      {"http://@h/", URLOK, "http://@h:80/", URLHTTP, "h", 80, "", "", "/", 'I', ""},
      {"http://:p@h/", URLOK, "http://:p@h:80/", URLHTTP, "h", 80, "", "", "/", 'I', "", "p"},
      {"http://u:p:q@h/", URLOK, "http://u:p%3Aq@h:80/", URLHTTP, "h", 80, "", "", "/", 'I', "u",
       "p:q"},
      {"http://u%40x:p%20w@h/", URLOK, "http://u%40x:p%20w@h:80/", URLHTTP, "h", 80, "", "", "/",
       'I', "u@x", "p w"},
      // The user part ends at the authority's last "@": a raw one in the
      // password stays in it and never reaches the host.
      {"http://user:pa@ss@127.0.0.1:8080/f", URLOK, "http://user:pa%40ss@127.0.0.1:8080/f", URLHTTP,
       "127.0.0.1", 8080, "", "f", "/f", 'I', "user", "pa@ss"},
      {"ftp://a@b:c@d@h/x", URLOK, "ftp://a%40b:c%40d@h:21/x", URLFTP, "h", 21, "", "x", "/x", 'I',
       "a@b", "c@d"},
      {"http://a%2Fb:c%2Fd@h/", URLOK, "http://a%2Fb:c%2Fd@h:80/", URLHTTP, "h", 80, "", "", "/", 'I',
       "a/b", "c/d"},
      {"http://h/p@q/r@s", URLOK, "http://h:80/p%40q/r%40s", URLHTTP, "h", 80, "p@q", "r@s",
       "/p%40q/r%40s"},

      // A decoded line break is encoded again wherever the path is written.
      {"http://h/a%0D%0AX:%20y", URLOK, "http://h:80/a%0D%0AX%3A%20y", URLHTTP, "h", 80, "",
       "a\r\nX: y", "/a%0D%0AX%3A%20y"},

      {"mailto:someone@example.org", URL_UNKNOWN_SCHEME},
      {"gopher://h/x", URL_UNKNOWN_SCHEME},
      {"http:/host/x", URL_UNKNOWN_SCHEME},
      {"shttp://host/", URL_UNKNOWN_SCHEME},
      {"https:/host/x", URL_UNKNOWN_SCHEME},
      {"http://host:/x", URL_BAD_PORT},
      {"http://host:0/", URL_BAD_PORT},
      {"http://host:65536/", URL_BAD_PORT},
      // Past 65535 is no port at all, not one taken modulo 65536.
      {"http://host:65537/", URL_BAD_PORT},
      {"http://host:65617/x", URL_BAD_PORT},
      {"http://host:131152/x", URL_BAD_PORT},
      {"http://host:99999999999999999999/", URL_BAD_PORT},
      {"http://host:8a/", URL_BAD_PORT},
      {"ftp://host:x/", URL_BAD_PORT},
      {"host:12x/", URL_BAD_PORT},
      {"http://", URL_BAD_HOST},
      {":80/x", URL_BAD_HOST},
      {"", URL_BAD_HOST},
      {"http://u:p@/x", URL_BAD_HOST},
      {"http://h%0D%0AX-Evil%3A%201/", URL_BAD_HOST},
      {"http://h%09/", URL_BAD_HOST},
      {"http://%00/x", URL_BAD_HOST},
      // A host is a host to its end: no white space, no delimiters.
      {"http://127.0.0.1%20evil:8080/f", URL_BAD_HOST},
      {"http://127.0.0.1 evil:8080/f", URL_BAD_HOST},
      {"127.0.0.1 evil/f", URL_BAD_HOST},
      {"http://h%3A81/", URL_BAD_HOST},
      {"http://a%3Cb%3E/", URL_BAD_HOST},
      {"http://h%25/", URL_BAD_HOST},
      {"http://h%7F/", URL_BAD_HOST},
      {"http://[h]/", URL_BAD_HOST},
      // A slash decoded into the host would climb out of the download folder.
      {"http://..%2F..%2F/x", URL_BAD_HOST},
      {"http://h%2F..%2F..%2F..%2Ftmp/x", URL_BAD_HOST},
      {"http://%2F/x", URL_BAD_HOST},
  };
  for (const auto& c : cases) expect_parsed(c, true, false);
}

TEST_F(ParseUrl, BracketsHoldAnIPv6Literal) {
  const std::vector<parse_case> cases = {
      {"http://[::1]:8080/x", URLOK, "http://[::1]:8080/x", URLHTTP, "[::1]", 8080, "", "x", "/x"},
      {"http://[::1]", URLOK, "http://[::1]:80/", URLHTTP, "[::1]", 80, "", "", "/"},
      // Canonical: lower case, zeros compressed.
      {"HTTP://[2001:DB8:0:0::1]/a/b", URLOK, "http://[2001:db8::1]:80/a/b", URLHTTP, "[2001:db8::1]", 80,
       "a", "b", "/a/b"},
      {"ftp://u:pw@[::1]:2121/pub/f", URLOK, "ftp://u:pw@[::1]:2121/pub/f", URLFTP, "[::1]", 2121, "pub",
       "f", "/pub/f", 'I', "u", "pw"},
      {"[::1]:81/x", URLOK, "http://[::1]:81/x", URLHTTP, "[::1]", 81, "", "x", "/x"},
      {"[::1]:pub/x", URLOK, "ftp://[::1]:21/pub/x", URLFTP, "[::1]", 21, "pub", "x", "/pub/x"},
      {"http://[::ffff:127.0.0.1]/", URLOK, "http://[::ffff:127.0.0.1]:80/", URLHTTP, "[::ffff:127.0.0.1]",
       80, "", "", "/"},
      {"http://[::1]/a]b", URLOK, "http://[::1]:80/a%5Db", URLHTTP, "[::1]", 80, "", "a]b", "/a%5Db"},
      {"http://[::1/x", URL_BAD_HOST},         // not closed
      {"http://[::1", URL_BAD_HOST},
      {"http://[]/x", URL_BAD_HOST},           // empty
      {"http://[fe80::1%25eth0]/", URL_BAD_HOST},  // zone ids are not taken
      {"http://[fe80::1%eth0]/", URL_BAD_HOST},
      {"http://[127.0.0.1]/", URL_BAD_HOST},   // an IPv4 address
      {"http://[localhost]/", URL_BAD_HOST},
      {"http://[::1]x/", URL_BAD_HOST},        // text between bracket and port
      {"http://[::1]:/", URL_BAD_PORT},
      {"http://[::1]:65536/", URL_BAD_PORT},
      {"http://%5B::1%5D/", URL_BAD_PORT},     // brackets only count as written
      {"http://%5Bh%5D/", URL_BAD_HOST},
  };
  for (const auto& c : cases) expect_parsed(c, false, true);
}

TEST_F(ParseUrl, StrictNeedsASchemeWord) {
  struct strict_case {
    const char* input;
    status_code status;
  };
  const std::vector<strict_case> cases = {
      {"host/x", URL_UNKNOWN_SCHEME},
      {"host:81/x", URL_UNKNOWN_SCHEME},
      {"http://host/x", URLOK},
      {"URL: FTP://host/x", URLOK},
      {"news:comp.lang", URL_UNKNOWN_SCHEME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    parsed_url u;
    EXPECT_EQ(parseurl(c.input, u, true), c.status);
  }
}

// A "URLx:" is no marker: the text is read as host "URLx" and an FTP path.
TEST_F(ParseUrl, MarkerNeedsTheColonRightAfterUrl) {
  parsed_url u;
  ASSERT_EQ(parseurl("URLx:http://h", u, false), URLOK);
  EXPECT_EQ(u.proto, URLFTP);
  EXPECT_EQ(u.host, "URLx");
}

TEST_F(ParseUrl, DebugTraceMasksThePassword) {
  log_set_debug(true);
  std::string trace;
  {
    log_capture log;
    parsed_url u;
    ASSERT_EQ(parseurl("http://joe:secret@h:81/a/b", u, false), URLOK);
    trace = log.text();
  }
  EXPECT_EQ(trace,
            "parseurl (\"http://joe:xxxxxx@h:81/a/b\") -> host h -> port 81 -> opath a/b -> "
            "dir a -> file b -> ndir a\n");
}

TEST_F(ParseUrl, QuietWithoutDebug) {
  std::string trace;
  {
    log_capture log;
    parsed_url u;
    ASSERT_EQ(parseurl("http://h/a/b", u, false), URLOK);
    trace = log.text();
  }
  EXPECT_EQ(trace, "");
}

TEST_F(ParseUrl, CopyIsDeepAndIndependent) {
  parsed_url u;
  ASSERT_EQ(parseurl("ftp://u:p@h:2121/d/f;type=a", u, false), URLOK);
  u.proxy = url_new();
  ASSERT_EQ(parseurl("http://p/x", *u.proxy, false), URLOK);
  u.referer = "http://r/";
  u.local = "f";
  parsed_url c = url_copy(u);
  EXPECT_EQ(url_to_string(c, false), url_to_string(u, false));
  EXPECT_EQ(c.ftp_type, 'a');
  EXPECT_EQ(c.referer, u.referer);
  EXPECT_EQ(c.local, u.local);
  ASSERT_TRUE(c.proxy);
  EXPECT_NE(c.proxy.get(), u.proxy.get());
  EXPECT_EQ(c.proxy->url, u.proxy->url);
  // Changing the copy leaves the original as it was.
  c.dir = "other";
  c.file = ".listing";
  c.proxy->host = "q";
  EXPECT_EQ(u.dir, "d");
  EXPECT_EQ(u.file, "f");
  EXPECT_EQ(u.proxy->host, "p");
}

TEST(UrlToString, ShowsOrHidesThePassword) {
  struct show_case {
    const char* input;
    const char* shown;
    const char* hidden;
  };
  const std::vector<show_case> cases = {
      {"ftp://user:secret@h/x", "ftp://user:secret@h:21/x", "ftp://user:xxxxxx@h:21/x"},
      // Counted after encoding: "p@s" is written as p%40s.
      {"ftp://u:p%40s@h/", "ftp://u:p%40s@h:21/", "ftp://u:xxxxx@h:21/"},
      {"ftp://u:@h/", "ftp://u:@h:21/", "ftp://u:@h:21/"},
      {"ftp://u@h/", "ftp://u@h:21/", "ftp://u@h:21/"},
      {"http://h/a b/c d", "http://h:80/a%20b/c%20d", "http://h:80/a%20b/c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    parsed_url u;
    ASSERT_EQ(parseurl(c.input, u, false), URLOK);
    EXPECT_EQ(url_to_string(u, false), opt(c.shown));
    EXPECT_EQ(url_to_string(u, true), opt(c.hidden));
  }
}

TEST(UrlToString, NothingForAnUnsupportedScheme) {
  parsed_url u;
  u.host = "h";
  EXPECT_EQ(url_to_string(u, false), std::nullopt);
  u.proto = URLFILE;
  EXPECT_EQ(url_to_string(u, true), std::nullopt);
}

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  struct mask_case {
    const char* input;
    const char* masked;
  };
  const std::vector<mask_case> cases = {
      {"http://u:pw@h/x", "http://u:xx@h/x"},
      {"URL: ftp://u:secret@h:21/d/f", "URL: ftp://u:xxxxxx@h:21/d/f"},
      {"https://u:pw@h", "https://u:xx@h"},
      {"gopher://u:pw@h/", "gopher://u:xx@h/"},
      {"ftp://u:p@ss@h/", "ftp://u:xxxx@h/"},
      {"ftp://u:p:q@h/", "ftp://u:xxx@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://u:@h/", "http://u:@h/"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      // No "//" after the scheme word: the user part begins right after it.
      {"http:u:pw@h/", "http:u:xx@h/"},
      {"ftp:/u:pw@h/", "ftp:/u:xx@h/"},
      {"host:81/a@b", "host:81/a@b"},
      {"not a url", "not a url"},
      {"http:", "http:"},
      {"ftp:/", "ftp:/"},
      {"x:", "x:"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(mask_url_password(c.input), c.masked);
  }
}

class UrlsEqual : public fresh_settings {};

TEST_F(UrlsEqual, ComparesCanonicalTexts) {
  struct equal_case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<equal_case> cases = {
      {"http://h/", "http://h:80/", true},
      {"http://h/", "h", true},
      {"HTTP://h/a/../b", "http://h/b", true},
      {"http://h/%41", "http://h/A", true},
      {"ftp://h/x;type=a", "ftp://h/x", true},
      {"http://H/", "http://h/", false},
      {"http://h:81/", "http://h/", false},
      {"http://h/", "ftp://h/", false},
      {"https://h/", "https://h:443/", true},
      {"http://h:443/", "https://h/", false},
      {"https://h:80/", "http://h/", false},
      {"gopher://h/", "gopher://h/", false},
      {"http://h:0/", "http://h:0/", false},
      {"http://[::1]/", "http://[0::1]:80/", true},
      {"http://[::A]/", "http://[::a]/", true},
      {"http://[::1]/", "http://[::2]/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(urls_equal(c.a, c.b), c.equal);
  }
}

TEST(UrlErrorText, NamesEachFailure) {
  EXPECT_STREQ(url_error_text(URL_UNKNOWN_SCHEME), "Unknown/unsupported protocol");
  EXPECT_STREQ(url_error_text(URL_BAD_PORT), "Invalid port specification");
  EXPECT_STREQ(url_error_text(URL_BAD_HOST), "Invalid host name");
}

TEST(GuessScheme, WithoutARecord) {
  struct guess_case {
    const char* input;
    status_code result;
  };
  const std::vector<guess_case> cases = {
      {"http://h/x", URLHTTP}, {"FTP://h/x", URLFTP},   {"Https://h/x", URLHTTPS},   {"url: ftp://h", URLFTP},
      {"h/x", URLHTTP},        {"h", URLHTTP},          {"h:81/x", URLHTTP},
      {"h:/x", URLFTP},        {"h:", URLFTP},          {"h:pub/x", URL_BAD_PORT},
      {"mailto:a@b", URL_BAD_PORT},
      {"[::1]:81/x", URLHTTP}, {"[::1]/x", URLHTTP},   {"[::1]:/x", URLFTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(guess_scheme(c.input), c.result);
  }
}

TEST(TextHelpers, PrefixLengths) {
  struct length_case {
    const char* text;
    std::size_t url_prefix, scheme_prefix, userinfo;
    bool scheme_word;
  };
  const std::vector<length_case> cases = {
      {"URL:http://x", 4, 0, 0, true},
      {"url: \t http://x", 7, 0, 0, true},
      {"URLx:http://x", 0, 0, 0, false},
      {"UR", 0, 0, 0, false},
      {"http://x", 0, 7, 0, true},
      {"HTTP:x", 0, 7, 0, true},
      {"ftp:", 0, 6, 0, true},
      {"https://x", 0, 8, 0, true},
      {"mailto:u@h", 0, 7, 9, true},
      {"WHOIS++:x", 0, 8, 0, true},
      {"java:x", 0, 5, 0, true},
      {"javascript:x", 0, 11, 0, true},
      {"javax", 0, 0, 0, false},
      {"u:p@h/x", 0, 0, 4, false},
      {"h/u@x", 0, 0, 0, false},
      {"", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_prefix_length(c.text), c.url_prefix);
    EXPECT_EQ(scheme_prefix_length(c.text), c.scheme_prefix);
    EXPECT_EQ(userinfo_length(c.text), c.userinfo);
    EXPECT_EQ(has_scheme_word(c.text), c.scheme_word);
  }
}

TEST(TextHelpers, PercentDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%41%62", "Ab"}, {"%2f%2F", "//"}, {"%4", "%4"},     {"%zz", "%zz"},  {"100%", "100%"},
      {"a%00b", "a"},   {"%%41", "%A"},   {"%e9t%C3%A9", "\xe9t\xc3\xa9"},   {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    std::string s = in;
    percent_decode(s);
    EXPECT_EQ(s, out);
  }
}

TEST(TextHelpers, PercentEncode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a%20b"},
      {"<>\"#%{}|\\^~[]`@:", "%3C%3E%22%23%25%7B%7D%7C%5C%5E%7E%5B%5D%60%40%3A"},
      {"\x1b", "%1B"},
      {"a/b?c=d&e;f+g", "a/b?c=d&e;f+g"},
      // Control bytes never travel as they are (ESC among them).
      {"\x01\r\n\x7f\xe9", "%01%0D%0A%7F\xe9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_encode(in), out);
    EXPECT_EQ(needs_encoding(in), in != out);
  }
}

TEST(TextHelpers, TakeFtpType) {
  struct type_case {
    const char* path;
    std::optional<char> type;
    const char* rest;
  };
  const std::vector<type_case> cases = {
      {"x;type=a", 'a', "x"},
      {";type=i", 'i', ""},
      {"d/x;type=", std::nullopt, "d/x;type="},
      {"x;TYPE=a", std::nullopt, "x;TYPE=a"},
      {"type=a", std::nullopt, "type=a"},
      {"x;type=ab", std::nullopt, "x;type=ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string p = c.path;
    EXPECT_EQ(take_ftp_type(p), c.type);
    EXPECT_EQ(p, c.rest);
  }
}

TEST(TextHelpers, SplitPath) {
  struct split_case {
    const char* path;
    const char* dir;
    const char* file;
  };
  const std::vector<split_case> cases = {
      {"a/b/c", "a/b", "c"}, {"a/b/", "a/b", ""}, {"a/..", "a/..", ""}, {"a/.", "a/.", ""},
      {"a/...", "a", "..."}, {"/x", "/", "x"},    {"/..", "/..", ""},   {"/", "/", ""},
      {"x", "", "x"},        {"..", "..", ""},    {".", ".", ""},       {"", "", ""},
      {"//x", "/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string dir = "junk", file = "junk";
    split_path(c.path, dir, file);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(file, c.file);
  }
}

TEST(TextHelpers, ParseUserinfo) {
  struct info_case {
    const char* text;
    opt user, passwd;
  };
  const std::vector<info_case> cases = {
      {"http://u:p@h/", "u", "p"},
      {"http://u@h", "u", std::nullopt},
      {"http://@h", "", std::nullopt},
      {"http://:p@h", "", "p"},
      {"http://u:p:q@h", "u", "p:q"},
      {"URL: ftp://a:b@h/x", "a", "b"},
      {"u:p@h/x", std::nullopt, std::nullopt},
      {"http://h/u:p@x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    opt user = "junk", passwd = "junk";
    parse_userinfo(c.text, user, passwd);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(passwd, c.passwd);
  }
}

}  // namespace
}  // namespace voln
