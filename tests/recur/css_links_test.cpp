#include "recur/css_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "net/test_support.h"
#include "recur/html_scanner.h"

namespace voln {
namespace {

struct expected_link {
  std::string url;
  int flags;
  std::string text;  // the bytes pos/size cover in the stylesheet
};

constexpr int rel = LINK_CSS | LINK_ASSET | LINK_NO_SCHEME | LINK_RELATIVE;
constexpr int quoted = rel | LINK_CSS_QUOTED;
constexpr int abs_url = LINK_CSS | LINK_ASSET;
constexpr int sheet = LINK_STYLESHEET;

void expect_links(const std::string& css, const std::vector<link_pos>& got, const std::vector<expected_link>& want) {
  ASSERT_EQ(got.size(), want.size()) << css;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].url, want[i].url) << css << " #" << i;
    EXPECT_EQ(got[i].flags, want[i].flags) << css << " #" << i;
    ASSERT_LE(static_cast<std::size_t>(got[i].pos + got[i].size), css.size()) << css;
    EXPECT_EQ(css.substr(got[i].pos, got[i].size), want[i].text) << css << " #" << i;
  }
}

TEST(CssLinks, Constructs) {
  struct css_case {
    std::string css;
    std::vector<expected_link> links;
  };
  const std::string b = "http://h/s/";
  const std::vector<css_case> cases = {
      // url() unquoted, quoted, with blanks, any letter case.
      {"a{background:url(i.png)}", {{b + "i.png", rel, "i.png"}}},
      {"a{background:URL( \t i.png \n )}", {{b + "i.png", rel, "i.png"}}},
      {"a{b:url(\"d q.png\")} c{d:url( 'sq.png' )}", {{b + "d q.png", quoted, "d q.png"}, {b + "sq.png", quoted, "sq.png"}}},
      {"a{b:url(/root.png)}", {{"http://h/root.png", LINK_CSS | LINK_ASSET | LINK_NO_SCHEME, "/root.png"}}},
      {"a{b:url(../up/x.png)}", {{b + "../up/x.png", rel, "../up/x.png"}}},
      {"a{b:url(HTTP://k/x.png)}", {{"HTTP://k/x.png", abs_url, "HTTP://k/x.png"}}},
      {"a{b:url(//cdn/x.png)}", {{"http://cdn/x.png", abs_url, "//cdn/x.png"}}},
      {"@font-face{src:url(f.woff2) format(\"woff2\"),url('f.woff') format('woff')}",
       {{b + "f.woff2", rel, "f.woff2"}, {b + "f.woff", quoted, "f.woff"}}},
      // @import: a string or url(), a stylesheet either way; comments between.
      {"@import \"a.css\";@import 'b.css' screen;@IMPORT url(c.css);@import /*x*/ url( \"d.css\" );",
       {{b + "a.css", quoted | sheet, "a.css"},
        {b + "b.css", quoted | sheet, "b.css"},
        {b + "c.css", rel | sheet, "c.css"},
        {b + "d.css", quoted | sheet, "d.css"}}},
      // Strings elsewhere are no links; an @import broken off by other text gives none.
      {"a{content:\"x.png\";font-family:'url(y)'} @import foo \"z.css\"; @importer \"w.css\";", {}},
      // image-set() names its images in strings too.
      {"a{b:image-set(\"1.png\" 1x, url(2.png) 2x);c:-webkit-image-set('3.png' 1x);d:\"no.png\"}",
       {{b + "1.png", quoted, "1.png"}, {b + "2.png", rel, "2.png"}, {b + "3.png", quoted, "3.png"}}},
      // Comments hide links; an unterminated comment runs to the end.
      {"/* url(no.png) */a{b:url(yes.png)}/* url(no2.png)", {{b + "yes.png", rel, "yes.png"}}},
      // Names that only end in url are other functions.
      {"a{b:myurl(x.png);c:-url(y.png);d:#url(z.png);e:3url(w.png)}", {}},
      // The fragment stays out of the link and its text.
      {"a{b:url(s.svg#icon);c:url(\"f.eot?#iefix\");d:url(#local)}",
       {{b + "s.svg", rel, "s.svg"}, {b + "f.eot?", quoted, "f.eot?"}}},
      // Escapes: hex (up to six digits, one blank eaten), any other byte.
      {"a{b:url(a\\(b\\).png);c:url(\\78 .png);d:url(\"q\\\"\\27 .png\")}",
       {{b + "a(b).png", rel, "a\\(b\\).png"}, {b + "x.png", rel, "\\78 .png"}, {b + "q\"'.png", quoted, "q\\\"\\27 .png"}}},
      {"a{b:url(\\0000e9 x.png);c:url(\\1F600.png)}",
       {{b + "\xc3\xa9x.png", rel, "\\0000e9 x.png"}, {b + "\xf0\x9f\x98\x80.png", rel, "\\1F600.png"}}},
      {"a{b:url(\\0.png);c:url(\\d800.png);d:url(\\110000.png)}",
       {{b + "\xef\xbf\xbd.png", rel, "\\0.png"},
        {b + "\xef\xbf\xbd.png", rel, "\\d800.png"},
        {b + "\xef\xbf\xbd.png", rel, "\\110000.png"}}},
      // A backslash and a line break continue a string.
      {"@import \"a\\\nb.css\";", {{b + "ab.css", quoted | sheet, "a\\\nb.css"}}},
      // An escaped quote ends no string; an escaped backslash does not escape it.
      {"a{b:url(\"x\\\")\");c:url('y\\\\')}", {{b + "x\")", quoted, "x\\\")"}, {b + "y\\", quoted, "y\\\\"}}},
      {"a{content:\"\\\"url(no.png)\"} b{c:url(yes.png)}", {{b + "yes.png", rel, "yes.png"}}},
  };
  const options opt;
  for (const auto& c : cases)
    expect_links(c.css, links_from_css_text(opt, "s.css", c.css, "http://h/s/a.css"), c.links);
}

TEST(CssLinks, BadAndHostileInput) {
  struct css_case {
    std::string css;
    std::vector<expected_link> links;
  };
  const std::string b = "http://h/s/";
  const std::string longest(MAX_LINK_LENGTH, 'x');
  const std::vector<css_case> cases = {
      // Bad urls: a blank inside, a quote or "(" inside, an escaped line break.
      {"a{b:url(x y.png);c:url(ok1.png)}", {{b + "ok1.png", rel, "ok1.png"}}},
      {"a{b:url(x\"y);c:url(x(y);d:url(x\\\ny);e:url(ok2.png)}", {{b + "ok2.png", rel, "ok2.png"}}},
      // A bad url's rest is skipped to its ")", escaped ones not counting.
      {"a{b:url(x y\\) url(no.png));c:url(ok3.png)}", {{b + "ok3.png", rel, "ok3.png"}}},
      // A line break ends a string as a bad one; the next line reads on.
      {"@import \"a.css\nb{c:url(ok4.png)}", {{b + "ok4.png", rel, "ok4.png"}}},
      // No end: url( and strings run to the end of the text.
      {"a{b:url(tail.png", {{b + "tail.png", rel, "tail.png"}}},
      {"a{b:url(  tail.png  ", {{b + "tail.png", rel, "tail.png"}}},
      {"a{b:url('tail.png", {{b + "tail.png", quoted, "tail.png"}}},
      {"a{b:url(", {}},
      {"a{b:url(x\\", {{b + "x\xef\xbf\xbd", rel, "x\\"}}},
      // Schemes nobody fetches, also built from escapes, tabs or blanks.
      {"a{b:url(data:image/png;base64,AAAA);c:url(\"DATA:x\");d:url(javascript:alert(1))}", {}},
      {"a{b:url(java\\73 cript:x);c:url(\"java\\9 script:x\");d:url(\"  javascript:x\");e:url(\\64 ata:,x)}", {}},
      {"a{b:url(mailto:a@b);c:url(about:blank);d:url(http:rel.png);e:url(ok5.png)}", {{b + "ok5.png", rel, "ok5.png"}}},
      // Empty and overlong links are left out.
      {"a{b:url();c:url('');d:url(\"  \")}", {}},
      {"a{b:url(" + longest + ")}", {{b + longest, rel, longest}}},
      {"a{b:url(" + longest + "y);c:url(\"" + longest + "z\");d:url(k)}", {{b + "k", rel, "k"}}},
  };
  const options opt;
  for (const auto& c : cases)
    expect_links(c.css, links_from_css_text(opt, "s.css", c.css, "http://h/s/a.css"), c.links);
}

TEST(CssLinks, WithoutABaseRelativeLinksAreSkipped) {
  options opt;
  test::log_capture log;
  expect_links("a{b:url(x.png);c:url(http://k/y.png)}",
               links_from_css_text(opt, "s.css", "a{b:url(x.png);c:url(http://k/y.png)}", std::nullopt),
               {{"http://k/y.png", abs_url, "http://k/y.png"}});
  EXPECT_EQ(log.text(), "Error (s.css): Link x.png without a base provided.\n");
  opt.basehref = "http://base/d/";
  expect_links("a{b:url(x.png)}", links_from_css_text(opt, "s.css", "a{b:url(x.png)}", std::nullopt),
               {{"http://base/d/x.png", rel, "x.png"}});
}

TEST(CssLinks, ManyLinksAreCapped) {
  std::string css;
  for (std::size_t i = 0; i < MAX_CSS_LINKS + 10; ++i) css += "url(a)";
  const options opt;
  const std::vector<link_pos> links = links_from_css_text(opt, "s.css", css, "http://h/s/a.css");
  EXPECT_EQ(links.size(), MAX_CSS_LINKS);
  EXPECT_EQ(links.back().pos, static_cast<std::int64_t>((MAX_CSS_LINKS - 1) * 6 + 4));
}

// A converted link, scanned again, is the link it was written from.
TEST(CssLinks, ConvertedTextScansBack) {
  const std::vector<std::string> links = {
      "../a/b.png",
      "we(i)rd \"name\" it's\\here.png",
      "ctl\x01\x1f\x7f end.png",
      "t\tab\nnl\r\fff.png",
      "caf\xc3\xa9 1f.png",
      "sp ace  a1.png",
  };
  const options opt;
  for (const std::string& link : links) {
    std::string want = "http://h/s/";
    for (char c : link)
      if (c != '\t' && c != '\n' && c != '\r') want += c;  // dropped from any URL, as a browser does
    for (const std::string& css : {"a{b:url(" + css_link_text(link, false) + ")}",
                                   "a{b:url(\"" + css_link_text(link, true) + "\")}",
                                   "@import '" + css_link_text(link, true) + "';"}) {
      const std::vector<link_pos> got = links_from_css_text(opt, "s.css", css, "http://h/s/a.css");
      ASSERT_EQ(got.size(), 1u) << css;
      EXPECT_EQ(got[0].url, want) << css;
      EXPECT_EQ(css.substr(got[0].pos, got[0].size).find_first_of("\n\r\f"), std::string::npos) << css;
    }
  }
  // Unquoted, the text has no blank: a style attribute may be unquoted too.
  EXPECT_EQ(css_link_text("a b(c)'d\"e\\f\ng", false), "a\\000020b\\(c\\)\\'d\\\"e\\\\f\\00000ag");
  EXPECT_EQ(css_link_text("a b(c)'d\"e\\f\ng", true), "a b(c)\\'d\\\"e\\\\f\\00000ag");
  EXPECT_EQ(css_link_text("\x01 x", true), "\\000001  x");
  EXPECT_EQ(css_link_text("plain/x.png", true), "plain/x.png");
}

}  // namespace
}  // namespace voln
