/*
 * Tests two operations on text: merge_link() joins a link to the URL of the page it stands in, and
 * relative_local_path() writes the way from one local file to another. Both are given plain
 * strings, with no page, host or file behind them. Since a merged link is not tidied, one test
 * passes it on to parseurl() to show the two steps together.
 */
#include "url/link_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url.h"

namespace voln {
namespace {

TEST(MergeLink, JoinsWithTheBase) {
  struct merge_case {
    const char* base;
    const char* link;
    bool relative;
    const char* merged;
  };
  // A relative link replaces what follows the base's last slash, and that slash may lie in the
  // query: cgi?x=a/b with y gives cgi?x=a/y. A link starting with a slash replaces everything
  // after the host, even if it starts with two. A base without a path gets the missing slash.
  const std::vector<merge_case> cases = {
      {"http://h:80/dir/page.html", "x.html", true, "http://h:80/dir/x.html"},
      {"http://h:80/dir/page.html", "/x.html", true, "http://h:80/x.html"},
      {"http://h", "x.html", true, "http://h/x.html"},
      {"http://h", "/x.html", true, "http://h/x.html"},
      {"http://h:80/", "x.html", true, "http://h:80/x.html"},
      {"http://h:80/a/b.html", "../c.html", true, "http://h:80/a/../c.html"},
      {"http://h:80/cgi?x=a/b", "y", true, "http://h:80/cgi?x=a/y"},
      {"http://h:80/a/b", "//other/x", true, "http://h:80//other/x"},
      {"http://h:80/a/b", "", true, "http://h:80/a/"},
      {"h/a", "b", true, "h/b"},
      {"h", "b", true, "h/b"},
      {"h", "/b", true, "h/b"},
      {"http://h:80/a/b", "ftp://o/x", false, "ftp://o/x"},
      {"http://h:80/a/b", " x", true, "http://h:80/a/ x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.link);
    EXPECT_EQ(merge_link(c.base, c.link, c.relative), c.merged);
  }
}

// The merged text keeps "..": the parser is what resolves it.
TEST(MergeLink, DotsResolveWhenParsed) {
  parsed_url u;
  ASSERT_EQ(parseurl(merge_link("http://h:80/a/b.html", "../c.html", true), u, false), URLOK);
  EXPECT_EQ(u.url, "http://h:80/c.html");
}

TEST(MergeLink, UsesOnlyTheGivenBytes) {
  const std::string page = "x.html\" more text";
  // The six bytes are x.html and no zero follows them, so reading on to a terminator would drag
  // the quote and the rest of the page into the URL.
  EXPECT_EQ(merge_link("http://h:80/d/p", std::string_view(page).substr(0, 6), true),
            "http://h:80/d/x.html");
}

TEST(RelativeLocalPath, PointsFromOneFileToAnother) {
  struct path_case {
    const char* from;
    const char* to;
    const char* reference;
  };
  // Leading directories shared by both paths drop out, then each directory left in "from" costs
  // one "..". From h/a/b/c/x to h/y the shared part is h, and a, b and c give three. Directories
  // are compared whole, so h/ab and h/a share just h. An absolute target is returned as it stands.
  const std::vector<path_case> cases = {
      {"h/a/b/x.html", "h/a/y.html", "../y.html"},
      {"h/a/x.html", "h/a/b/y.html", "b/y.html"},
      {"h/x.html", "k/y.html", "../k/y.html"},
      {"h/ab/x", "h/a/y", "../a/y"},
      {"h/a/y", "h/ab/x", "../ab/x"},
      {"x.html", "y.html", "y.html"},
      {"h/a/x.html", "h/a/x.html", "x.html"},
      {"h/a/x.html", "/abs/y.html", "/abs/y.html"},
      {"h/a/b/c/x", "h/y", "../../../y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(relative_local_path(c.from, c.to), c.reference);
  }
}

}  // namespace
}  // namespace voln
