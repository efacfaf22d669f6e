/*
 * Checks which tag and attribute pairs give links, how quotes, fragments and refresh values are
 * cut, and what a scan state keeps between calls. The scanner hands back one link per call, so a
 * caller passes the text left after the previous link, with the same state, and asks for a reset
 * only at the start of a document. The state carries the open tag and the base address across
 * those calls, and is cleared when no link is left.
 */
#include "recur/html_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace voln {
namespace {

// Every link of `doc` the way a caller walks it: each call from the end of
// the previous link.
std::vector<std::string> all_links(const std::string& doc, html_scan_state& st) {
  std::vector<std::string> found;
  std::size_t from = 0;
  bool reset = true;
  for (;;) {
    std::size_t size = 0;
    std::optional<std::size_t> at = html_next_link(st, std::string_view(doc).substr(from), size, reset);
    // A reset in the middle would forget the open tag, and the second link of an img with both src
    // and lowsrc would be lost.
    reset = false;
    if (!at) break;
    EXPECT_LE(from + *at + size, doc.size());
    // Positions count from the start of the text passed in, so `from` is added back. In "<a
    // href=x>" the link is at 8 with size 1, and the next call starts at 9, still inside the tag.
    found.emplace_back(doc, from + *at, size);
    from += *at + size;
  }
  return found;
}

std::vector<std::string> all_links(const std::string& doc) {
  html_scan_state st;
  return all_links(doc, st);
}

TEST(HtmlScanner, LinksOfDocuments) {
  using list = std::vector<std::string>;
  struct scan_case {
    std::string doc;
    list links;
  };
  // A fragment is cut at the last "#", so "p#a#b" gives "p#a", and a link left empty by the cut is
  // skipped. A refresh value needs a delay before its address: "5;url=next.html" gives a link,
  // "URL=next.html" does not.
  const std::vector<scan_case> cases = {
      {"<a href=\"x.html\">x</a>", {"x.html"}},
      {"<img src=a.gif lowsrc='b.gif'>", {"a.gif", "b.gif"}},
      {"<IMG SRC=\"A.gif\"><A HREF=Page.HTML>", {"A.gif", "Page.HTML"}},
      {"<a href=\"#top\">", {}},
      {"<a href=\"page.html#sec\">", {"page.html"}},
      {"<a href=\"p#a#b\">", {"p#a"}},
      {"<a href=p.html#s>", {"p.html"}},
      {"<a href=\"a>b.html\">", {"a>b.html"}},
      // A quote broken by a newline: the rest is read as attributes.
      {"<a href=\"x\ny.html\" href=z.html>", {"z.html"}},
      {"<meta http-equiv=refresh content=\"5; URL=next.html\">", {"next.html"}},
      {"<meta content=\"5;url=next.html\">", {"next.html"}},
      {"<meta content=\"URL=next.html\"><meta content=\"text/html\">", {}},
      {"<p>text</p><br><a name=x>", {}},
      {"a<b=c <a href=y>", {"y"}},
      {"<a href=\"unterminated", {"unterminated"}},
      {"<a href=", {}},
      {"<a href", {}},
      {"<", {}},
      {"<a href=x><frame src=f><iframe src=i><body background=bg.png><area href=ar>",
       {"x", "f", "i", "bg.png", "ar"}},
      {"<applet code=C.class><script src=s.js><embed src=e><bgsound src=b><fig src=g><overlay src=o>",
       {"C.class", "s.js", "e", "b", "g", "o"}},
      {"<a title=\"t\" href = 'q.html' >", {"q.html"}},
      {"<a href=\"\">", {}},
      {"<a src=x><img href=y>", {"y"}},
      {"<  a   href=x>", {"x"}},
      {"<a href=x checked href=y>", {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(all_links(c.doc), c.links);
  }
}

TEST(HtmlScanner, BaseIsRememberedForLaterLinksOnly) {
  const std::string doc = "<a href=one><base href=\"http://h/d/#frag\"><a href=two>";
  html_scan_state st;
  std::size_t size = 0;
  std::optional<std::size_t> at = html_next_link(st, doc, size, true);
  ASSERT_TRUE(at);
  EXPECT_FALSE(html_base(st));
  std::size_t from = *at + size;
  at = html_next_link(st, std::string_view(doc).substr(from), size, false);
  ASSERT_TRUE(at);
  EXPECT_EQ(doc.substr(from + *at, size), "two");
  ASSERT_TRUE(html_base(st));
  // Unlike a link, the base keeps its fragment, and its own address is not handed back as a link.
  EXPECT_EQ(*html_base(st), "http://h/d/#frag");
  from += *at + size;
  EXPECT_FALSE(html_next_link(st, std::string_view(doc).substr(from), size, false));
  EXPECT_FALSE(html_base(st));  // the end of the document clears the state
}

TEST(HtmlScanner, ResetStartsAFreshDocument) {
  html_scan_state st;
  std::size_t size = 0;
  // This scan is left in the middle, with a base remembered and a tag still open; the reset in the
  // next walk must drop both.
  ASSERT_TRUE(html_next_link(st, "<base href=http://h/><a href=\"x", size, true));
  EXPECT_EQ(all_links("<a href=y>", st), std::vector<std::string>{"y"});
  EXPECT_FALSE(html_base(st));
}

TEST(HtmlScanner, HostileInputStaysInsideTheBuffer) {
  // The fixed seed makes the noise the same in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Markup bytes make the noise reach every state.
  const std::string markup = "<>=\"'# \na";
  for (std::size_t i = 0; i < noise.size(); i += 3) noise[i] = markup[random() % markup.size()];
  (void)all_links(noise);  // bounds are checked for every link

  const std::string huge(10 << 20, 'v');
  // A value of 10 MB must come back whole, both quoted and cut off by the end of the text; as a
  // bare attribute name it gives no link.
  EXPECT_EQ(all_links("<a href=\"" + huge + "\">"), std::vector<std::string>{huge});
  EXPECT_EQ(all_links("<a href=" + huge).size(), 1u);
  EXPECT_TRUE(all_links("<a " + huge).empty());

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "<a href=l" + std::to_string(i) + ">";
  std::vector<std::string> links = all_links(many);
  ASSERT_EQ(links.size(), 100000u);
  EXPECT_EQ(links.back(), "l99999");
}

// Names match in either case, and the pair counts as a whole: src is a link in an img but not in
// an a.
TEST(HtmlScanner, ListedPairs) {
  EXPECT_TRUE(tag_attr_listed("A", "HREF"));
  EXPECT_TRUE(tag_attr_listed("img", "lowsrc"));
  EXPECT_FALSE(tag_attr_listed("a", "src"));
  EXPECT_FALSE(tag_attr_listed("", "href"));
  EXPECT_FALSE(tag_attr_listed("a", ""));
}

}  // namespace
}  // namespace voln
