/*
 * Follows cookies from a Set-Cookie value into a cookie_jar, out again as a request header, and
 * through a Netscape-format file and back. The parsing and path functions are called directly,
 * while the jar tests put cookies in through `take` and judge the result by header_for and
 * snapshot. The current time is an argument of the jar and file calls, so expiry is tested by
 * passing a later time and not by waiting. Many expectations depend on the order in which cookies
 * were taken, so reordering the setup lines changes the results.
 */
#include "url/cookie_jar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voln {
namespace {

// The dates in the tests are chosen around this moment: Expires in 1990 has passed, Expires in
// 2099 is still to come, and Max-Age counts from here.
constexpr std::int64_t NOW = 1700000000;  // 2023-11-14

// The two helpers differ only in the last field, which marks the request as made over https. The
// path is that of the request, so a cookie without a Path attribute gets its default path from it.
cookie_place http_place(const char* host, const char* path = "/") { return {host, path, false}; }
cookie_place https_place(const char* host, const char* path = "/") { return {host, path, true}; }

// Takes `value` from `from` and says whether the jar kept it.
bool take(cookie_jar& jar, const char* value, const cookie_place& from) {
  // Holds the jar to a rule in both directions: a refusal gives a reason, and an accepted cookie
  // leaves `why` empty.
  std::string why;
  const bool taken = jar.take(value, from, NOW, why);
  EXPECT_EQ(taken, why.empty()) << value << ": " << why;
  return taken;
}

TEST(SetCookie, ReadsEveryAttribute) {
  std::string why;
  // Blanks around the name and value are trimmed but those inside the value stay, and only the
  // first "=" splits, giving "a b=c". The domain loses its leading dot and its capitals.
  const std::optional<set_cookie> sc = parse_set_cookie(
      " sid = a b=c ; Domain=.Example.COM; Path=/app; Expires=Wed, 09 Jun 2021 10:18:14 GMT; "
      "Max-Age=60; Secure; HttpOnly; SameSite=Lax; Unknown=1",
      why);
  ASSERT_TRUE(sc) << why;
  EXPECT_EQ(sc->name, "sid");
  EXPECT_EQ(sc->value, "a b=c");
  EXPECT_EQ(sc->domain, "example.com");
  EXPECT_EQ(sc->path, "/app");
  // Both Expires and Max-Age come through the parser; choosing between them is left to the jar.
  EXPECT_EQ(sc->expires, 1623233894);
  EXPECT_EQ(sc->max_age, 60);
  EXPECT_TRUE(sc->secure);
  EXPECT_TRUE(sc->http_only);
  EXPECT_EQ(sc->same_site, "Lax");

  // Unreadable attributes are ignored, the last of each counts, and an
  // empty value is a value.
  const std::optional<set_cookie> odd =
      parse_set_cookie("n=; Max-Age=1x; Expires=soon; Path=relative; Domain=; max-age=-5", why);
  ASSERT_TRUE(odd) << why;
  EXPECT_EQ(odd->value, "");
  // Attribute names match in any case, and a negative Max-Age is passed on as it is, for the jar
  // to treat as a deletion.
  EXPECT_EQ(odd->max_age, -5);
  EXPECT_FALSE(odd->expires);
  EXPECT_FALSE(odd->path);
  // An empty Domain counts as no Domain at all, not as a domain with an empty name.
  EXPECT_FALSE(odd->domain);
}

TEST(SetCookie, RefusesMalformedValues) {
  // The value with an embedded null is built with an explicit length of 5; without it the literal
  // would end at "a=b", which is a good cookie. The last entry shows that a long attribute is
  // refused even when the name and value are short.
  const std::vector<std::string> refused = {
      "no-equals-sign",
      "=value",
      "  = value; Path=/",
      ";a=b",
      std::string("a=b\x01"),
      std::string("a=b\0c", 5),
      "a=b\r\nInjected: yes",
      "a=\x7f",
      "a=" + std::string(MAX_COOKIE_BYTES, 'v'),
      "a=b; Path=/" + std::string(MAX_COOKIE_BYTES, 'p'),
  };
  for (const std::string& value : refused) {
    std::string why;
    EXPECT_FALSE(parse_set_cookie(value, why)) << value;
    EXPECT_FALSE(why.empty()) << value;
  }
  std::string why;
  // "a=" and MAX_COOKIE_BYTES - 2 more bytes make exactly the limit, which is still accepted.
  EXPECT_TRUE(parse_set_cookie("a=" + std::string(MAX_COOKIE_BYTES - 2, 'v'), why));
  // A tab would split the cookie file's line: refused in the name and value,
  // ignored in the path.
  EXPECT_FALSE(parse_set_cookie("a=b\tc", why));
  EXPECT_FALSE(parse_set_cookie("a\tb=c", why));
  const std::optional<set_cookie> tab_path = parse_set_cookie("a=b;\tPath=/x\ty", why);
  ASSERT_TRUE(tab_path);
  EXPECT_FALSE(tab_path->path);
}

TEST(CookieDate, ReadsTheFormsServersSend) {
  struct date_case {
    const char* text;
    std::optional<std::int64_t> when;
  };
  // The first five texts differ in day name, dashes, year length, field order and zone, yet mostly
  // name the same second. The weekday is not checked against the date: 1 January 2069 is a
  // Tuesday, but "Mon" is accepted. Years start at 1601, and dates before 1970 give negative
  // numbers, so failure has to be nullopt and not a special number.
  const std::vector<date_case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"06 nov 1994 8:49:37", 784111777},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 01 Jan 69 00:00:00 GMT", 3124224000},  // two digits below 70: 20xx
      {"Fri, 01 Jan 1601 00:00:00 GMT", -11644473600},
      {"Mon, 29 Feb 2021 00:00:00 GMT", std::nullopt},  // no such day
      {"Mon, 01 Jan 1600 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2021 24:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2021 GMT", std::nullopt},  // no time
      {"Mon, 01 2021 10:00:00 GMT", std::nullopt},  // no month
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const date_case& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.when) << c.text;
}

TEST(CookieJar, DomainRules) {
  struct domain_case {
    const char* host;
    const char* attributes;
    bool taken;
    const char* sent_to;      // a host that gets it back, when taken
    const char* not_sent_to;  // one that does not
  };
  const std::vector<domain_case> cases = {
      // No Domain: the host alone.
      {"www.example.com", "", true, "www.example.com", "a.www.example.com"},
      {"WWW.Example.com", "", true, "www.example.com", "example.com"},
      // A Domain that covers the host: it and the names below it.
      {"www.example.com", "; Domain=example.com", true, "deep.a.example.com", "badexample.com"},
      {"www.example.com", "; Domain=.EXAMPLE.com", true, "example.com", "com"},
      {"example.com", "; Domain=example.com", true, "x.example.com", "example.org"},
      // A Domain that does not cover the host.
      {"www.example.com", "; Domain=other.com", false, nullptr, nullptr},
      {"example.com", "; Domain=www.example.com", false, nullptr, nullptr},
      {"www.badexample.com", "; Domain=example.com", false, nullptr, nullptr},
      // Public suffixes, from the packaged list.
      {"www.example.co.uk", "; Domain=co.uk", false, nullptr, nullptr},
      {"www.example.co.uk", "; Domain=example.co.uk", true, "shop.example.co.uk", "other.co.uk"},
      {"someone.github.io", "; Domain=github.io", false, nullptr, nullptr},
      {"www.example.com", "; Domain=com", false, nullptr, nullptr},
      // A public suffix that is the host itself: for that host alone.
      {"github.io", "; Domain=github.io", true, "github.io", "someone.github.io"},
      // Address hosts: never a domain of names below them.
      {"192.168.0.1", "", true, "192.168.0.1", "1.192.168.0.1"},
      {"192.168.0.1", "; Domain=192.168.0.1", true, "192.168.0.1", "1.192.168.0.1"},
      {"192.168.0.1", "; Domain=168.0.1", false, nullptr, nullptr},
      {"[::1]", "; Domain=::1", true, "::1", "localhost"},
  };
  // Each case has a jar of its own, so a cookie from an earlier case cannot turn up in the header.
  for (const domain_case& c : cases) {
    cookie_jar jar;
    const std::string value = std::string("k=v") + c.attributes;
    EXPECT_EQ(take(jar, value.c_str(), http_place(c.host)), c.taken) << c.host << value;
    if (!c.taken) {
      EXPECT_TRUE(jar.snapshot(NOW).empty());
      continue;
    }
    EXPECT_EQ(jar.header_for(http_place(c.sent_to), NOW), "k=v") << c.host << value << " to " << c.sent_to;
    EXPECT_EQ(jar.header_for(http_place(c.not_sent_to), NOW), "") << c.host << value << " to " << c.not_sent_to;
  }
}

TEST(CookiePath, MatchingAndDefault) {
  struct path_case {
    const char* request;
    const char* cookie_path;
    bool matches;
  };
  // A cookie path matches whole segments: "/apple" starts with "/app", but the next character is
  // not a slash. The query is left out of the comparison, and an empty request path counts as "/".
  const std::vector<path_case> cases = {
      {"/", "/", true},           {"/a/b", "/", true},        {"/app", "/app", true},
      {"/app/", "/app", true},    {"/app/x?q=/y", "/app", true}, {"/apple", "/app", false},
      {"/app", "/app/", false},   {"/app/x", "/app/", true},  {"/App/x", "/app", false},
      {"", "/", true},            {"/app?x", "/app", true},   {"/ap", "/app", false},
  };
  for (const path_case& c : cases)
    EXPECT_EQ(cookie_path_matches(c.request, c.cookie_path), c.matches) << c.request << " " << c.cookie_path;

  // The default is everything before the last slash, or "/" when nothing is left or the path is
  // not absolute. The query has to go first: in "/a/b?x=/c/d" the last slash is inside it and
  // would give "/a/b?x=/c" instead of "/a".
  const std::vector<std::pair<const char*, const char*>> defaults = {
      {"/", "/"}, {"/index.html", "/"}, {"/a/b/c.html", "/a/b"}, {"/a/b/", "/a/b"},
      {"", "/"},  {"rel/x", "/"},       {"/a/b?x=/c/d", "/a"},
  };
  for (const auto& [request, path] : defaults) EXPECT_EQ(default_cookie_path(request), path) << request;
}

TEST(CookieJar, HeaderListsLongerPathsFirstThenEarlier) {
  cookie_jar jar;
  const cookie_place from = http_place("h.example", "/a/b/page");
  take(jar, "root=1; Path=/", from);
  take(jar, "deep=2; Path=/a/b", from);
  take(jar, "mid=3; Path=/a", from);
  take(jar, "root2=4; Path=/", from);
  take(jar, "other=5; Path=/z", from);
  take(jar, "deflt=6", from);  // /a/b, made after "deep"
  // Path lengths decide first: "/a/b" (deep, deflt), then "/a" (mid), then "/" (root, root2), with
  // the earlier cookie first among equals. "other" is left out because "/z" does not cover the
  // request.
  EXPECT_EQ(jar.header_for(http_place("h.example", "/a/b/c"), NOW), "deep=2; deflt=6; mid=3; root=1; root2=4");
  // A new value keeps its place; the same name on another path is another cookie.
  take(jar, "deep=22; Path=/a/b", from);
  take(jar, "root=11; Path=/a", from);
  // Two cookies named "root" now go out. The one on "/a" was made after "mid", so it follows it,
  // but its longer path puts it before those on "/".
  EXPECT_EQ(jar.header_for(http_place("h.example", "/a/b/c"), NOW),
            "deep=22; deflt=6; mid=3; root=11; root=1; root2=4");
  EXPECT_EQ(jar.header_for(http_place("h.example", "/q"), NOW), "root=1; root2=4");
}

TEST(CookieJar, ExpiryMaxAgeWinsAndZeroDeletes) {
  cookie_jar jar;
  const cookie_place from = http_place("h.example");
  // Max-Age wins whichever attribute comes first, as the next line shows with the two swapped.
  take(jar, "a=1; Expires=Thu, 01 Jan 2099 00:00:00 GMT; Max-Age=100", from);
  take(jar, "b=2; Max-Age=100; Expires=Thu, 01 Jan 1990 00:00:00 GMT", from);
  take(jar, "c=3; Expires=Thu, 01 Jan 2099 00:00:00 GMT", from);
  take(jar, "d=4", from);
  // This number does not fit in 64 bits. It is cut down to 253402300799, the last second of the
  // year 9999, and does not wrap into the past.
  take(jar, "e=5; Max-Age=99999999999999999999", from);
  // The snapshot lists cookies in the order they were made, which the indexes below rely on.
  std::vector<cookie> all = jar.snapshot(NOW);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].expires, NOW + 100);
  EXPECT_EQ(all[1].expires, NOW + 100);
  EXPECT_EQ(all[2].expires, 4070908800);
  EXPECT_EQ(all[3].expires, 0);  // a session cookie
  EXPECT_EQ(all[4].expires, 253402300799);

  // A cookie that arrives already expired removes the stored one with the same name, domain and
  // path. "new" has nothing to remove and is just not kept.
  take(jar, "c=x; Max-Age=0", from);
  take(jar, "d=x; Max-Age=-1", from);
  take(jar, "e=x; Expires=Thu, 01 Jan 1990 00:00:00 GMT", from);
  take(jar, "new=x; Max-Age=0", from);
  EXPECT_EQ(jar.header_for(from, NOW), "a=1; b=2");
  // The expiry second itself is already too late: a cookie set to NOW + 100 is not sent at NOW +
  // 100.
  EXPECT_EQ(jar.header_for(from, NOW + 100), "");  // they have run out too
}

TEST(CookieJar, SecureCookiesGoOverHttpsOnly) {
  cookie_jar jar;
  // Plain http neither sets a Secure cookie nor replaces or shadows one.
  EXPECT_FALSE(take(jar, "s=plain; Secure", http_place("h.example")));
  EXPECT_TRUE(take(jar, "s=tls; Secure; Path=/", https_place("h.example")));
  // "p" came over https but without Secure, so it is sent over both schemes and plain http may
  // replace it later.
  EXPECT_TRUE(take(jar, "p=tls", https_place("h.example")));
  EXPECT_EQ(jar.header_for(https_place("h.example", "/x"), NOW), "s=tls; p=tls");
  EXPECT_EQ(jar.header_for(http_place("h.example", "/x"), NOW), "p=tls");
  EXPECT_FALSE(take(jar, "s=plain", http_place("h.example")));
  // With another path this would be a separate cookie beside the secure one, and its longer path
  // would put it first in requests below "/deeper". The next line tries the same through a parent
  // domain.
  EXPECT_FALSE(take(jar, "s=plain; Path=/deeper", http_place("h.example")));
  EXPECT_FALSE(take(jar, "s=plain; Domain=h.example", http_place("www.h.example")));
  EXPECT_TRUE(take(jar, "p=plain", http_place("h.example")));
  // The protection covers only hosts the secure cookie could reach; the same name on an unrelated
  // host is taken.
  EXPECT_TRUE(take(jar, "s=other-host", http_place("other.example")));
  EXPECT_EQ(jar.header_for(https_place("h.example", "/x"), NOW), "s=tls; p=plain");
  // Over https it may be replaced.
  EXPECT_TRUE(take(jar, "s=tls2; Secure", https_place("h.example")));
  EXPECT_EQ(jar.header_for(https_place("h.example"), NOW), "s=tls2; p=plain");
}

TEST(CookieJar, LimitsDropTheOldestFirst) {
  cookie_jar jar;
  // 10,000 cookies over 200 domains of 50 each, then 55 for one domain.
  const auto numbered = [](const char* prefix, int i, const char* suffix) {
    std::string text = prefix;
    text += std::to_string(i);
    text += suffix;
    return text;
  };
  for (int i = 0; i < 10000; ++i)
    take(jar, numbered("n", i, "=v").c_str(), http_place(numbered("d", i % 200, ".example").c_str()));
  // Every domain gets 50 cookies, which is not over its own limit, so here only the limit on the
  // whole jar drops any. 3,000 remain, 15 for each domain.
  std::vector<cookie> all = jar.snapshot(NOW);
  ASSERT_EQ(all.size(), MAX_COOKIES);
  EXPECT_EQ(all.front().name, "n7000");  // the first 7,000 went
  EXPECT_EQ(all.back().name, "n9999");
  // x0 to x4 make room for the last five, so x5 is the oldest left in this domain.
  for (int i = 0; i < static_cast<int>(MAX_COOKIES_PER_DOMAIN) + 5; ++i)
    take(jar, numbered("x", i, "=v").c_str(), http_place("one.example"));
  all = jar.snapshot(NOW);
  std::size_t in_one = 0;
  for (const cookie& c : all) in_one += c.domain == "one.example";
  EXPECT_EQ(in_one, MAX_COOKIES_PER_DOMAIN);
  const std::string sent = jar.header_for(http_place("one.example"), NOW);
  EXPECT_EQ(sent.find("x4="), std::string::npos);
  EXPECT_EQ(sent.substr(0, 4), "x5=v");
  // The jar is still full, so 2,950 older cookies remain: the first 50 new ones each pushed out an
  // old one, and the last five cost the other domains nothing.
  EXPECT_EQ(all.size(), MAX_COOKIES);
}

// A directory of its own for each file test, removed at the end.
class CookieFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/cookie_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
};

TEST_F(CookieFile, RoundTripKeepsEveryField) {
  cookie_jar jar;
  take(jar, "sid=abc; Path=/app; HttpOnly", https_place("www.example.com", "/app/x"));
  take(jar, "wide=1; Domain=example.com; Secure; Max-Age=3600", https_place("www.example.com"));
  take(jar, "gone=1; Max-Age=10", http_place("www.example.com"));
  take(jar, "empty=", http_place("10.0.0.1"));
  const std::string path = dir + "/jar.txt";
  std::string error;
  // Writing at NOW + 20 leaves out "gone", which lasted only until NOW + 10.
  ASSERT_TRUE(write_cookie_file(path, jar, NOW + 20, error)) << error;
  const std::string text = read(path);
  // The tab-separated fields are domain, whether names below it match, path, secure, expiry (0 for
  // a session), name and value. HttpOnly has no field and is marked by a prefix on the domain. The
  // empty value still leaves its tab at the end of the line.
  EXPECT_EQ(text,
            "# Netscape HTTP Cookie File\n# Written by voln; the values are secrets.\n\n"
            "#HttpOnly_www.example.com\tFALSE\t/app\tFALSE\t0\tsid\tabc\n"
            ".example.com\tTRUE\t/\tTRUE\t" + std::to_string(NOW + 3600) + "\twide\t1\n"
            "10.0.0.1\tFALSE\t/\tFALSE\t0\tempty\t\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds secrets; the mask removes the file
  // type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  cookie_jar again;
  ASSERT_EQ(read_cookie_file(path, again, NOW, error), cookie_file_result::read) << error;
  const std::vector<cookie> back = again.snapshot(NOW);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[0].http_only);
  EXPECT_TRUE(back[0].host_only);
  EXPECT_FALSE(back[1].host_only);
  EXPECT_TRUE(back[1].secure);
  EXPECT_EQ(again.header_for(https_place("a.example.com", "/app/z"), NOW), "wide=1");
  EXPECT_EQ(again.header_for(https_place("www.example.com", "/app/z"), NOW), "sid=abc; wide=1");
  EXPECT_EQ(again.header_for(http_place("10.0.0.1"), NOW), "empty=");
  // Written again, the same text.
  ASSERT_TRUE(write_cookie_file(path, again, NOW + 20, error)) << error;
  EXPECT_EQ(read(path), text);
}

TEST_F(CookieFile, SkipsCommentsBlankAndBadLines) {
  // The first comment has seven tab-separated fields, so "#" has to be tested before splitting,
  // with "#HttpOnly_" as the one exception. A line of six fields is good and has an empty value.
  // Also accepted are a carriage return at the end, "false" in small letters and a last line
  // without a newline.
  const std::string path = write("jar.txt",
                                 "# Netscape HTTP Cookie File\n"
                                 "\n   \n"
                                 "# a comment\tthat\thas\ttabs\tand\tseven\tfields\n"
                                 "example.com\tFALSE\t/\tFALSE\t0\tgood\t1\r\n"
                                 "example.com\tFALSE\t/\tFALSE\t0\tsix\n"
                                 "example.com\tMAYBE\t/\tFALSE\t0\tbad\tflag\n"
                                 "example.com\tFALSE\t/\tFALSE\tsoon\tbad\texpiry\n"
                                 "example.com\tFALSE\t/\tFALSE\t-5\tbad\texpiry\n"
                                 "example.com\tFALSE\tnoslash\tFALSE\t0\tbad\tpath\n"
                                 "example.com\tFALSE\t/\tFALSE\t0\t\tnoname\n"
                                 "\tFALSE\t/\tFALSE\t0\tno\tdomain\n"
                                 "..\tTRUE\t/\tFALSE\t0\tdots\tdomain\n"
                                 "#x.com\tFALSE\t/\tFALSE\t0\tcomment\tdomain\n"
                                 "#HttpOnly_#x.com\tFALSE\t/\tFALSE\t0\tmarked\tcomment\n"
                                 "example.com\tFALSE\t/\tFALSE\t0\ttoo\tmany\tfields\n"
                                 "example.com FALSE / FALSE 0 spaces 1\n"
                                 "example.com\tFALSE\t/\tFALSE\t0\tctl\ta\x01z\n"
                                 "example.com\tFALSE\t/\tFALSE\t1000\texpired\t1\n"
                                 "#HttpOnly_.example.com\tTRUE\t/\tfalse\t9999999999\tho\t2\n"
                                 "example.org\tTRUE\t/\tFALSE\t0\tsub\t3");
  cookie_jar jar;
  std::string error;
  // Bad lines are skipped one by one and do not make the whole read fail.
  ASSERT_EQ(read_cookie_file(path, jar, NOW, error), cookie_file_result::read);
  EXPECT_EQ(jar.header_for(http_place("example.com"), NOW), "good=1; six=; ho=2");
  // TRUE in the second field without the dot: names below it too.
  EXPECT_EQ(jar.header_for(http_place("www.example.org"), NOW), "sub=3");
}

TEST_F(CookieFile, NeverThroughASymbolicLink) {
  // The target is a valid cookie file, so the refusal below can only come from the link.
  const std::string target = write("target.txt", "example.com\tFALSE\t/\tFALSE\t0\tk\tv\n");
  const std::string link = dir + "/jar.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  cookie_jar jar;
  take(jar, "new=1", http_place("example.com"));
  std::string error;
  EXPECT_EQ(read_cookie_file(link, jar, NOW, error), cookie_file_result::failed);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  // Cleared so that the next check cannot pass on the message left by the read.
  error.clear();
  EXPECT_FALSE(write_cookie_file(link, jar, NOW, error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(read(target), "example.com\tFALSE\t/\tFALSE\t0\tk\tv\n");
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. The link must still be there, not
  // replaced by a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A missing file is no error; one in a directory that is not there cannot be written.
  EXPECT_EQ(read_cookie_file(dir + "/none.txt", jar, NOW, error), cookie_file_result::missing);
  EXPECT_FALSE(write_cookie_file(dir + "/no/such/jar.txt", jar, NOW, error));
  // A directory is not a cookie file.
  EXPECT_EQ(read_cookie_file(dir, jar, NOW, error), cookie_file_result::failed);
  // After all the failed writes the directory may hold just two names, target.txt and the link
  // jar.txt. The count below includes dot files, so a leftover temporary file would show.
  EXPECT_FALSE(write_cookie_file(dir, jar, NOW, error));
  // Nothing is left behind beside the name.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 2").c_str()), 0);
}

}  // namespace
}  // namespace voln
