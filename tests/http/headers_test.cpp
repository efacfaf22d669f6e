#include "http/headers.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/limits.h"
#include "net/read_buffer.h"
#include "net/test_support.h"

namespace voln {
namespace {

TEST(StatusLine, Parses) {
  struct status_case {
    const char* line;
    int status;
    const char* reason;  // nullptr: no reason
  };
  const std::vector<status_case> cases = {
      {"HTTP/1.0 200 OK", 200, "OK"},
      {"HTTP/1.1 404", 404, ""},
      {"HTTP/1.1 404 ", 404, ""},
      {"HTTP/1.0 301 Moved Permanently", 301, "Moved Permanently"},
      {"HTTP/10.25 500 x", 500, "x"},
      {"HTTP/01.0 200 OK", 200, "OK"},
      {"HTTP/0.9 200 OK", -1, nullptr},
      {"HTTP/00.9 200 OK", -1, nullptr},
      {"http/1.0 200 OK", -1, nullptr},
      {"HTTP/1. 200", -1, nullptr},
      {"HTTP/.1 200", -1, nullptr},
      {"HTTP/1.0  200 OK", -1, nullptr},
      {"HTTP/1.0 2000 OK", -1, nullptr},
      {"HTTP/1.0 20 OK", -1, nullptr},
      {"HTTP/1.0 20", -1, nullptr},
      {"HTTP/1.0 2x0 OK", -1, nullptr},
      {"HTTP/1.0\t200 OK", -1, nullptr},
      {"HTTP/1.0 200\tOK", -1, nullptr},
      {"HTTP/1.0", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string_view> reason = "stale";
    EXPECT_EQ(parse_status_line(c.line, reason), c.status);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason.has_value());
    } else {
      ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(*reason, c.reason);
    }
  }
}

TEST(HeaderProcessors, NumbersFromLength) {
  struct number_case {
    std::int64_t (*processor)(std::string_view);
    const char* line;
    std::int64_t value;
  };
  const std::vector<number_case> cases = {
      {header_content_length, "Content-length:     42", 42},
      {header_content_length, "CONTENT-LENGTH:\t42\r\n", 42},
      {header_content_length, "content-length:12abc", 12},
      {header_content_length, "Content-length: abc", -1},
      {header_content_length, "Content-length: -5", -1},
      {header_content_length, "Content-length:", -1},
      {header_content_length, "Content-lengt: 5", -1},
      {header_content_length, "Content-type: 5", -1},
      {header_content_length, "Content-length: 5000000000", 5000000000},
      {header_content_length, "Content-length: 9223372036854775807", INT64_MAX},
      {header_content_length, "Content-length: 9223372036854775808", -1},
      {header_content_length, "Content-length: 99999999999999999999999", -1},
      // What a refused range says the document holds.
      {header_unsatisfied_range, "Content-Range: bytes */20", 20},
      {header_unsatisfied_range, "content-range: */0 ", 0},
      {header_unsatisfied_range, "Content-Range: BYTES   */7000000000", 7000000000},
      {header_unsatisfied_range, "Content-Range: bytes */", -1},
      {header_unsatisfied_range, "Content-Range: bytes */20x", -1},
      {header_unsatisfied_range, "Content-Range: bytes */-1", -1},
      {header_unsatisfied_range, "Content-Range: bytes */99999999999999999999", -1},
      {header_unsatisfied_range, "Content-Range: bytes 0-9/20", -1},
      {header_unsatisfied_range, "Content-Range: bytes *", -1},
      {header_unsatisfied_range, "Content-Length: */20", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.processor(c.line), c.value);
  }
}

TEST(HeaderProcessors, PlainLengths) {
  // Anything else leaves a kept connection without a known end.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Content-Length: 42", true},
      {"content-length:\t42 \r", true},
      {"Content-Length: 0", true},
      {"Content-Length: +6", false},
      {"Content-Length: 6x", false},
      {"Content-Length: 6 6", false},
      {"Content-Length: 6, 6", false},
      {"Content-Length: -0", false},
      {"Content-Length: 0x10", false},
      {"Content-Length:", false},
      {"Content-Length: 99999999999999999999", false},
      {"Content-Type: 42", false},
  };
  for (const auto& [line, plain] : cases) EXPECT_EQ(header_content_length_plain(line), plain) << line;
}

TEST(HeaderProcessors, ContentRanges) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct range_case {
    const char* line;
    std::optional<std::int64_t> first = std::nullopt;  // nullopt: no start either
    bool whole = false;
    std::int64_t last = 0;
    std::int64_t total = 0;
  };
  const std::vector<range_case> cases = {
      {"Content-Range: bytes 100-199/200", 100, true, 199, 200},
      {"Content-Range: 100-199/200", 100, true, 199, 200},
      {"content-range: BYTES   7-9/10", 7, true, 9, 10},
      {"content-range: BYTES 7-9/*", 7, true, 9, -1},
      {"Content-Range: 0-0/1 ", 0, true, 0, 1},
      {"Content-Range: bytes 6000000000-6000000009/7000000000", 6000000000, true, 6000000009, 7000000000},
      // A start alone: the range is not whole.
      {"Content-Range: bytes 10-", 10},
      {"Content-Range: bytes 10-19", 10},
      {"Content-Range: bytes 10-19/", 10},
      {"Content-Range: bytes 10-19/20x", 10},
      {"Content-Range: bytes 9223372036854775807-9223372036854775808/9223372036854775809", max},
      {"Content-Range: bytes 19-10/20", 19},
      {"Content-Range: bytes 10-20/20", 10},
      {"Content-Range: bytes 10-25/20", 10},
      // No start.
      {"Content-Range: bytes */20"},
      {"Content-Range: bytes   "},
      {"Content-Range: bytes"},
      {"Content-Range: *"},
      {"Content-Range: x"},
      {"Content-Range:"},
      {"Content-Range: bytes -3"},
      {"Content-Range: bytes 18446744073709551617-2/3"},
      {"Content-Length: 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<content_range> got = header_content_range(c.line);
    ASSERT_EQ(got.has_value(), c.first.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, *c.first);
    EXPECT_EQ(got->whole, c.whole);
    if (!c.whole) continue;
    EXPECT_EQ(got->last, c.last);
    EXPECT_EQ(got->total, c.total);
  }
}

TEST(HeaderProcessors, TextValues) {
  using text_processor = std::optional<std::string> (*)(std::string_view);
  struct text_case {
    text_processor processor;
    const char* line;
    std::optional<std::string> value;
  };
  const std::vector<text_case> cases = {
      {header_content_type, "Content-type: text/html; charset=x", "text/html"},
      {header_content_type, "Content-Type: a; b; c", "a; b"},
      {header_content_type, "content-type:   text/plain  ", "text/plain  "},
      {header_content_type, "Content-type:", ""},
      {header_content_type, "Content-length: 5", std::nullopt},
      {header_location, "Location: http://x/y; z", "http://x/y; z"},
      {header_location, "LOCATION:\t/rel", "/rel"},
      {header_location, "Locations: /x", std::nullopt},
      {header_last_modified, "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {header_last_modified, "last-modified:x", "x"},
      {header_last_modified, "Last-Modify: x", std::nullopt},
      {header_etag, "ETag: \"a-1\"  ", "\"a-1\""},
      {header_etag, "etag:W/\"x\"", "W/\"x\""},
      {header_etag, "ETag: \"\"", "\"\""},
      // What could not go back in a request line unchanged is no tag.
      {header_etag, "ETag: \"a\r\n b\"", std::nullopt},
      {header_etag, "ETag: \"a b\"", std::nullopt},
      {header_etag, "ETag: \"a\"b\"", std::nullopt},
      {header_etag, "ETag: abc", std::nullopt},
      {header_etag, "ETag: \"abc", std::nullopt},
      {header_etag, "ETags: \"a\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.processor(c.line), c.value);
  }
}

TEST(HeaderProcessors, ShownLinesMaskLocationPasswords) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Location: http://u:secret@h/x", "Location: http://u:xxxxxx@h/x"},
      {"location:ftp://u:pw@h/", "location:ftp://u:xx@h/"},
      {"Location: /relative", "Location: /relative"},
      {"X-Other: http://u:pw@h/", "X-Other: http://u:pw@h/"},
      {"Loc", "Loc"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(header_line_masked(line), shown) << line;
}

TEST(HeaderProcessors, RangesRefusedOnlyByLowerCaseNone) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Accept-Ranges: none", true},
      {"accept-ranges: bytes, none", true},
      {"Accept-Ranges: None", false},
      {"Accept-Ranges: bytes", false},
      {"X-Accept-Ranges: none", false},
  };
  for (const auto& [line, refused] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(header_ranges_refused(line), refused);
  }
  EXPECT_EQ(skip_lws(" \t\r\n x"), 5u);
  EXPECT_EQ(skip_lws("x "), 0u);
  EXPECT_EQ(skip_lws(""), 0u);
}

// Dates are read as UTC whatever zone the process runs in.
class HttpDate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
  }
  void TearDown() override {
    if (saved_tz)
      setenv("TZ", saved_tz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_tz;
};

TEST_F(HttpDate, ThreeFormsAndTheirTails) {
  const std::time_t nov_1994 = 784111777;
  struct date_case {
    const char* text;
    std::time_t when;
  };
  const std::vector<date_case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov_1994},
      {"Sun Nov  6 08:49:37 1994", nov_1994},
      {"Sun, 06 Nov 1994 08:49:37 +0100", nov_1994},
      {"Sun, 06 Nov 1994 08:49:37 -0500", nov_1994},
      {"Sun, 06 Nov 1994 08:49:37", nov_1994},
      {"Sun, 06 Nov 1994 08:49:37   ", nov_1994},
      {"Sun, 06 Nov 1994 08:49:37 GMTjunk", nov_1994},
      {"Sun, 06 Nov 1994 08:49:37 EST", -1},
      {"Sun, 06 Nov 1994 08:49:37 gmt", -1},
      {"Sun, 06 Nov 1994 08:49:37 +x", -1},
      {"Wed, 01 Jul 2015 12:00:00 GMT", 1435752000},
      {"Sat, 01 Jan 2050 00:00:00 GMT", 2524608000},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"yesterday", -1},
      {"", -1},
  };
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "XYZ+7:30", "UTC0"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.text);
      EXPECT_EQ(parse_http_date(c.text), c.when);
    }
  }
}

TEST_F(HttpDate, EnglishNamesWhateverTheLocale) {
  const char* previous = std::setlocale(LC_TIME, nullptr);
  std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_TIME, "de_DE.UTF-8") && !std::setlocale(LC_TIME, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no non-English locale installed";
  std::time_t when = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  std::setlocale(LC_TIME, saved.c_str());
  EXPECT_EQ(when, 784111777);
}

TEST(Credentials, Base64AndTheHeaderLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0", 2), "AAA="},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(base64_encode(in), out);
  }
  EXPECT_EQ(basic_credentials_line("Authorization", "Aladdin", "open sesame"),
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(basic_credentials_line("Proxy-Authorization", "u", ""),
            "Proxy-Authorization: Basic dTo=\r\n");
}

// Header lines read through a real socket, delivered in fragments.
class HeaderLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    read_buffer_open(rb, pair.near, 5);
  }
  test::fresh_settings fresh;
  test::socket_pair pair;
  read_buffer rb;
};

TEST_F(HeaderLineTest, ReassemblesFragmentsAndContinuations) {
  struct reading {
    status_code status;
    std::string line;
  };
  struct fragment_case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<reading> readings;
  };
  const std::string reply = "HTTP/1.0 200 OK\r\nX-A: 1\r\n\t2\r\nContent-length: 3\r\n\r\n";
  const std::vector<fragment_case> cases = {
      {"byte by byte",
       test::bytewise(reply),
       {{HEADER_OK, "HTTP/1.0 200 OK"},
        {HEADER_OK, "X-A: 1\r\n\t2"},
        {HEADER_OK, "Content-length: 3"},
        {HEADER_OK, ""},
        {HEADER_EOF, ""}}},
      {"several lines in one write",
       {"A: 1\r\nB: 2\nC: 3\r\n \r\n\n"},
       {{HEADER_OK, "A: 1"}, {HEADER_OK, "B: 2"}, {HEADER_OK, "C: 3\r\n "}, {HEADER_OK, ""},
        {HEADER_EOF, ""}}},
      {"line end split across writes",
       {"A: 1\r", "\n", " more", "\r\n", "\r", "\n"},
       {{HEADER_OK, "A: 1\r\n more"}, {HEADER_OK, ""}, {HEADER_EOF, ""}}},
      {"end of stream inside a line", {"HTTP/1.0 2", "00"}, {{HEADER_EOF, "HTTP/1.0 200"}}},
      {"end of stream after a line end", {"X: 1\r\n"}, {{HEADER_EOF, "X: 1\r\n"}}},
      {"nothing at all", {}, {{HEADER_EOF, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::socket_pair p;
    read_buffer buffer;
    read_buffer_open(buffer, p.near, 5);
    test::fragment_writer writer(p, c.pieces);
    for (const reading& expected : c.readings) {
      std::string line = "stale";
      EXPECT_EQ(read_header_line(buffer, line), expected.status);
      EXPECT_EQ(line, expected.line);
    }
  }
}

TEST_F(HeaderLineTest, BodyBytesReadAheadStayInTheBuffer) {
  test::fragment_writer writer(pair, {"HTTP/1.0 200 OK\r\n\r\nbody"});
  std::string line;
  ASSERT_EQ(read_header_line(rb, line), HEADER_OK);
  ASSERT_EQ(read_header_line(rb, line), HEADER_OK);
  EXPECT_EQ(line, "");
  writer.join();
  char out[16];
  std::size_t n = read_buffer_drain(rb, out, sizeof out);
  EXPECT_EQ(std::string(out, n), "body");
}

TEST_F(HeaderLineTest, ALineUpToTheCapIsKept) {
  std::string long_line(MAX_HEADER_LINE - 2, 'a');
  test::fragment_writer writer(pair, {long_line + "\r\n", "\r\n"});
  std::string line;
  ASSERT_EQ(read_header_line(rb, line), HEADER_OK);
  EXPECT_EQ(line, long_line);
  ASSERT_EQ(read_header_line(rb, line), HEADER_OK);
  EXPECT_EQ(line, "");
}

TEST_F(HeaderLineTest, AnEndlessLineStopsAtTheCap) {
  std::vector<std::string> pieces(MAX_HEADER_LINE / 4096 + 4, std::string(4096, 'z'));
  test::fragment_writer writer(pair, pieces);
  std::string line;
  errno = 0;
  EXPECT_EQ(read_header_line(rb, line), HEADER_READ_ERROR);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(line.size(), MAX_HEADER_LINE);
  // Let a writer stuck on a full socket see the reader go away.
  pair.close_near();
  writer.join();
}

TEST_F(HeaderLineTest, ASilentServerIsAReadError) {
  rb.timeout = 1;
  test::fragment_writer writer(pair, {"HTTP/1.0 200 OK\r\nX: 1"}, false);
  std::string line;
  ASSERT_EQ(read_header_line(rb, line), HEADER_OK);
  errno = 0;
  EXPECT_EQ(read_header_line(rb, line), HEADER_READ_ERROR);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(line, "X: 1");
}

}  // namespace
}  // namespace voln
