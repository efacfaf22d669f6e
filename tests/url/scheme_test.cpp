#include "url/scheme.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "url/url.h"

namespace voln {
namespace {

// Every row is what the parser and the canonical text go by: a URL of the
// row's prefix (in any case) parses to its scheme and default port, and is
// written back with the prefix.
TEST(Scheme, EveryRowParsesAndWritesBack) {
  for (const scheme_facts& row : schemes) {
    SCOPED_TRACE(std::string(row.prefix));
    std::string upper(row.prefix);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    parsed_url u;
    ASSERT_EQ(parseurl(upper + "example.com/a/b", u, true), URLOK);
    EXPECT_EQ(u.proto, row.proto);
    EXPECT_EQ(u.port, row.default_port);
    EXPECT_EQ(u.url, std::string(row.prefix) + "example.com:" + std::to_string(row.default_port) + "/a/b");
    EXPECT_EQ(scheme_of(row.proto), &row);
    EXPECT_EQ(scheme_of_text(upper), &row);
  }
}

TEST(Scheme, ClassifiesByClient) {
  struct row { int proto; bool http, ftp, known; };
  for (const row& c : {row{URLHTTP, true, false, true}, row{URLHTTPS, true, false, true},
                       row{URLFTP, false, true, true}, row{URL_UNKNOWN_SCHEME, false, false, false}}) {
    SCOPED_TRACE(c.proto);
    EXPECT_EQ(is_http_scheme(c.proto), c.http);
    EXPECT_EQ(is_ftp_scheme(c.proto), c.ftp);
    EXPECT_EQ(scheme_of(c.proto) != nullptr, c.known);
  }
  EXPECT_TRUE(scheme_of(URLHTTPS)->secure);
  EXPECT_FALSE(scheme_of(URLHTTP)->secure);
  for (const char* text : {"mailto:a@b", "httpx://h/", "ftps://h/", "http:/h", ""})
    EXPECT_EQ(scheme_of_text(text), nullptr) << text;
}

}  // namespace
}  // namespace voln
