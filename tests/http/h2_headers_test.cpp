#include "http/h2_headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voln {
namespace {

using fields = std::vector<h2_field>;

TEST(H2RequestFields, FromRequestText) {
  struct request_case {
    const char* what;
    const char* text;
    fields expected;
  };
  const std::vector<request_case> cases = {
      {"pseudo-headers first, names in lower case",
       "GET /a/b.txt?q=1 HTTP/1.1\r\nUser-Agent: V/1\r\nHost: example.org:8443\r\nAccept: */*\r\n\r\n",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.org:8443"}, {":path", "/a/b.txt?q=1"},
        {"user-agent", "V/1"}, {"accept", "*/*"}}},
      {"lines of the HTTP/1.x connection stay out",
       "HEAD / HTTP/1.1\r\nHost: h:443\r\nConnection: close\r\nKeep-Alive: 300\r\nProxy-Connection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\nUpgrade: h2c\r\nTE: gzip\r\nRange: bytes=5-\r\n\r\n",
       {{":method", "HEAD"}, {":scheme", "https"}, {":authority", "h:443"}, {":path", "/"}, {"range", "bytes=5-"}}},
      {"TE trailers may go; values lose their blanks; a line without a name does not go",
       "GET /x HTTP/1.1\r\nHost: h:443\r\nte:  Trailers \r\nX-Mine:\tone two \r\n: nameless\r\nno colon\r\n"
       "Authorization: Basic dTpw\r\n\r\nBody-like: ignored\r\n",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h:443"}, {":path", "/x"}, {"te", "Trailers"},
        {"x-mine", "one two"}, {"authorization", "Basic dTpw"}}},
      {"the first Host is the authority",
       "GET / HTTP/1.1\nHost: first:1\nHost: second:2\n\n",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "first:1"}, {":path", "/"}}},
  };
  for (const request_case& c : cases) EXPECT_EQ(h2_request_fields(c.text, "https"), c.expected) << c.what;
  EXPECT_TRUE(h2_request_fields("garbage", "https").empty());
}

TEST(H2HeadText, ReadsAsAnHttp11Head) {
  EXPECT_EQ(h2_head_text(206, {{"content-range", "bytes 5-9/10"}, {"etag", "\"x\""}}),
            "HTTP/2.0 206\r\ncontent-range: bytes 5-9/10\r\netag: \"x\"\r\n\r\n");
  EXPECT_EQ(h2_head_text(404, {}), "HTTP/2.0 404\r\n\r\n");
}

}  // namespace
}  // namespace voln
