// The sources of what a page needs to display, read only with page assets on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recur/css_links.h"
#include "recur/html_links.h"
#include "recur/html_scanner.h"

namespace voln {
namespace {

// A link the scan should report. The url is the resolved form with character references decoded,
// while text is the raw slice of the page, so the two can differ: text a&#38;b.png goes with a url
// ending in a&b.png.
struct expected_link {
  std::string url;
  int flags;
  std::string text;  // the bytes pos/size cover in the page
};

// The flag sets build on each other, starting from a link with neither a scheme nor a leading
// slash. With assets on, /m.js loses LINK_RELATIVE, and //cdn.k/s.js or a full URL loses
// LINK_NO_SCHEME too, so those cases spell out their flags.
constexpr int rel = LINK_NO_SCHEME | LINK_RELATIVE;
constexpr int asset = rel | LINK_ASSET;
constexpr int sheet = asset | LINK_STYLESHEET;
constexpr int css = asset | LINK_CSS;
// Marks a url() from a style attribute. One from a style element goes without the extra flag,
// although both are CSS inside a page.
constexpr int css_attr = css | LINK_CSS_IN_ATTRIBUTE;
const std::string d = "http://h/d/";

std::vector<link_pos> scan(const std::string& html, bool assets) {
  options opt;
  opt.assets = assets;
  return links_from_html_text(opt, "page.html", html, std::string("http://h/d/page.html"), true);
}

// Compares the links in order, so a case also fixes the sequence in which they are found.
void expect_links(const std::string& html, const std::vector<link_pos>& got, const std::vector<expected_link>& want) {
  // The loop indexes got by the positions of want, so a differing count has to stop here. ASSERT
  // leaves this helper alone, and the caller's loop goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << html;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].url, want[i].url) << html << " #" << i;
    EXPECT_EQ(got[i].flags, want[i].flags) << html << " #" << i;
    // Guards the substr below, which throws when pos lies past the end and quietly shortens a
    // slice that runs over it. A negative sum turns into a huge unsigned value and fails here too.
    ASSERT_LE(static_cast<std::size_t>(got[i].pos + got[i].size), html.size()) << html;
    EXPECT_EQ(html.substr(got[i].pos, got[i].size), want[i].text) << html << " #" << i;
  }
}

TEST(HtmlAssets, Sources) {
  struct assets_case {
    std::string html;
    std::vector<expected_link> links;
  };
  // In the srcset x,1.png 1x,y.png#f 2x the first comma stays in the URL because no blank precedes
  // it, while the one after the descriptor 1x starts a new candidate. The candidate z.png,, loses
  // its trailing commas, and the comma inside (max 1, 2) splits nothing. Fragments are cut from
  // url and text alike, so y.png#f gives y.png.
  const std::vector<assets_case> cases = {
      // link href by rel, the rel before or after the href, any letter case.
      {"<link rel=stylesheet href=s.css><link href='t.css' REL=\"Alternate StyleSheet\">",
       {{d + "s.css", sheet, "s.css"}, {d + "t.css", sheet, "t.css"}}},
      {"<link rel=icon href=i.png><link rel=\"shortcut icon\" href=f.ico><link href=a.png rel=apple-touch-icon>"
       "<link rel=mask-icon href=m.svg color=red>",
       {{d + "i.png", asset, "i.png"}, {d + "f.ico", asset, "f.ico"}, {d + "a.png", asset, "a.png"},
        {d + "m.svg", asset, "m.svg"}}},
      {"<link rel=preload href=p.woff2 as=font><link rel=modulepreload href=/m.js><link rel=manifest href=x.json>",
       {{d + "p.woff2", asset, "p.woff2"}, {"http://h/m.js", LINK_NO_SCHEME | LINK_ASSET, "/m.js"},
        {d + "x.json", asset, "x.json"}}},
      {"<link rel=alternate href=feed.xml><link rel=next href=2.html><link href=none.html>",
       {{d + "feed.xml", rel, "feed.xml"}, {d + "2.html", rel, "2.html"}, {d + "none.html", rel, "none.html"}}},
      // A rel is read in its own tag only.
      {"<link rel=stylesheet><link href=n.html><p rel=icon><link href=o.html>",
       {{d + "n.html", rel, "n.html"}, {d + "o.html", rel, "o.html"}}},
      // srcset: every candidate's URL alone, descriptors and commas in URLs kept.
      {"<img src=a.png srcset=\"a1.png 1x, a2.png 2x,a3.png\t640w\">",
       {{d + "a.png", asset, "a.png"}, {d + "a1.png", asset, "a1.png"}, {d + "a2.png", asset, "a2.png"},
        {d + "a3.png", asset, "a3.png"}}},
      {"<img srcset=\"x,1.png 1x,y.png#f 2x, z.png,, w.png (max 1, 2) 3x,\nv.png\">",
       {{d + "x,1.png", asset, "x,1.png"}, {d + "y.png", asset, "y.png"}, {d + "z.png", asset, "z.png"},
        {d + "w.png", asset, "w.png"}, {d + "v.png", asset, "v.png"}}},
      {"<picture><source srcset='s.webp' type=image/webp><source src=s.avif></picture>",
       {{d + "s.webp", asset, "s.webp"}, {d + "s.avif", asset, "s.avif"}}},
      // Media, forms, objects, SVG, table backgrounds.
      {"<video src=v.mp4 poster=p.jpg><track src=t.vtt></video><audio src=a.ogg>",
       {{d + "v.mp4", asset, "v.mp4"}, {d + "p.jpg", asset, "p.jpg"}, {d + "t.vtt", asset, "t.vtt"},
        {d + "a.ogg", asset, "a.ogg"}}},
      {"<input type=image src=go.png><object data=o.svg></object>",
       {{d + "go.png", asset, "go.png"}, {d + "o.svg", asset, "o.svg"}}},
      {"<svg><image href=i.svg /><image xlink:href=\"j.png\"/><use href=\"sprite.svg#icon\"/></svg>",
       {{d + "i.svg", asset, "i.svg"}, {d + "j.png", asset, "j.png"}, {d + "sprite.svg", asset, "sprite.svg"}}},
      {"<table background=t.gif><tr><td background=d.gif><th background=h.gif>",
       {{d + "t.gif", asset, "t.gif"}, {d + "d.gif", asset, "d.gif"}, {d + "h.gif", asset, "h.gif"}}},
      // What the page displays among the links read without the setting too.
      {"<a href=p.html><img src=i.gif><script src=s.js></script><iframe src=f.html><body background=b.gif>"
       "<embed src=e.swf><area href=m.html><frame src=fr.html>",
       {{d + "p.html", rel, "p.html"}, {d + "i.gif", asset, "i.gif"}, {d + "s.js", asset, "s.js"},
        {d + "f.html", asset, "f.html"}, {d + "b.gif", asset, "b.gif"}, {d + "e.swf", asset, "e.swf"},
        {d + "m.html", rel, "m.html"}, {d + "fr.html", asset, "fr.html"}}},
      // Read as a browser reads them: references decoded, "//" another host.
      {"<img src=\"i.php?a=1&amp;b=2&#38;c\"><a href=\"p?x&amp;y\"><script src=//cdn.k/s.js></script>"
       "<img srcset=\"//cdn.k/2.png 2x\"><img src=\"http://k/a&amp;b.png\">",
       {{d + "i.php?a=1&b=2&c", asset, "i.php?a=1&amp;b=2&#38;c"}, {d + "p?x&y", rel, "p?x&amp;y"},
        {"http://cdn.k/s.js", LINK_ASSET, "//cdn.k/s.js"}, {"http://cdn.k/2.png", LINK_ASSET, "//cdn.k/2.png"},
        {"http://k/a&b.png", LINK_ASSET, "http://k/a&amp;b.png"}}},
      {"<img src=\"a&#38;b.png#f\" srcset=\"c&#38;d.png#g 2x\">",
       {{d + "a&b.png", asset, "a&#38;b.png"}, {d + "c&d.png", asset, "c&#38;d.png"}}},
      {"<base href=\"https://b/\"><img src=//cdn.k/x.png>", {{"https://cdn.k/x.png", LINK_ASSET, "//cdn.k/x.png"}}},
      // Schemes nobody fetches are left out.
      {"<img src=\"data:image/png;base64,AA==\"><img srcset=\"data:image/gif;base64,R0 1x, ok.png 2x\">"
       "<link rel=icon href=\"about:blank\"><script src=javascript:void(0)></script><img src=\"&#100;ata:,x\">",
       {{d + "ok.png", asset, "ok.png"}}},
  };
  for (const auto& c : cases) expect_links(c.html, scan(c.html, true), c.links);
}

// Positions of links found in CSS count from the start of the page, not of the style block or
// attribute, because the expected text is cut from the whole html.
TEST(HtmlAssets, Css) {
  struct assets_case {
    std::string html;
    std::vector<expected_link> links;
  };
  // A style attribute has its character references decoded before it is read as CSS. In
  // url(&quot;q&amp;r.png&quot;) the references become quotes, so the link is a quoted one with
  // url q&r.png, and its text q&amp;r.png leaves the quotes out. For the same reason
  // &#106;avascript:x is recognised as a javascript: link and dropped, and &lpar; becomes a
  // parenthesis, which an unquoted url() cannot hold.
  const std::vector<assets_case> cases = {
      // <style> blocks: the raw text up to the end tag, any letter case.
      {"<style>@import 'i.css'; a{b:url(x.png)}</STYLE>",
       {{d + "i.css", css | LINK_CSS_QUOTED | LINK_STYLESHEET, "i.css"}, {d + "x.png", css, "x.png"}}},
      {"<style media=screen>a{b:url(\"<a href=no.html>\")}</style>",
       {{d + "<a href=no.html>", css | LINK_CSS_QUOTED, "<a href=no.html>"}}},
      {"<style>a{b:url(tail.png)", {{d + "tail.png", css, "tail.png"}}},
      {"<style></style><style>", {}},
      // style attributes, quoted over several lines or not, character references read.
      {"<div style=\"background:url(b.png);\n  border-image: url('e.png')\">",
       {{d + "b.png", css_attr, "b.png"}, {d + "e.png", css_attr | LINK_CSS_QUOTED, "e.png"}}},
      {"<p style=background:url(u.png)>", {{d + "u.png", css_attr, "u.png"}}},
      {"<p style=\"background:url(&quot;q&amp;r.png&quot;)\"><p style='a:url(&#x6a;s&#46;png)'>",
       {{d + "q&r.png", css_attr | LINK_CSS_QUOTED, "q&amp;r.png"}, {d + "js.png", css_attr, "&#x6a;s&#46;png"}}},
      {"<p style=\"a:url(&#106;avascript:x);b:url(&quot;data:,x&quot;);c:url(&lpar;)\">", {}},
      // A base tag counts for CSS as for links.
      {"<base href=\"http://b/e/\"><p style=\"a:url(x.png)\"><style>a{b:url(/y.png)}</style>",
       {{"http://b/e/x.png", css_attr, "x.png"}, {"http://b/y.png", LINK_NO_SCHEME | LINK_ASSET | LINK_CSS, "/y.png"}}},
  };
  for (const auto& c : cases) expect_links(c.html, scan(c.html, true), c.links);
}

// Without the setting the same pages give today's links, flags and all.
TEST(HtmlAssets, NothingNewWithoutTheSetting) {
  // Mixes constructs that the setting changes: a link tag, CSS in a block and in an attribute,
  // srcset, video, a data: link, a tag inside a style block, a character reference and a // link.
  const std::string page =
      "<link rel=stylesheet href=s.css><style>a{b:url(x.png)}</style><img src=i.gif srcset=\"a.png 2x\" "
      "style=\"background:url(b.png)\"><video src=v.mp4 poster=p.jpg><a href=\"data:,x\"><a href=p.html>"
      "<style><a href=in-style.html></style><div style=\"a:\n<a href=broken.html>\"><img src=\"q?a&amp;b\">"
      "<img src=//cdn.k/x.png>";
  // With assets off, the data: link stays and the tag inside the style block is read as a tag. The
  // reference in q?a&amp;b is left undecoded, //cdn.k/x.png is taken as a path on the host h, and
  // no link carries LINK_ASSET.
  expect_links(page, scan(page, false),
               {{d + "i.gif", rel, "i.gif"},
                {d + "data:,x", rel, "data:,x"},
                {d + "p.html", rel, "p.html"},
                {d + "in-style.html", rel, "in-style.html"},
                {d + "q?a&amp;b", rel, "q?a&amp;b"},
                {"http://h//cdn.k/x.png", LINK_NO_SCHEME, "//cdn.k/x.png"}});
}

// The cap applies to the candidates of one srcset attribute and does not end the scan: the img tag
// after it must still be found.
TEST(HtmlAssets, ManySrcsetCandidatesAreCapped) {
  std::string page = "<img srcset=\"";
  for (std::size_t i = 0; i < MAX_SRCSET_CANDIDATES + 5; ++i) {
    page += 'a';
    page += std::to_string(i);
    page += ".png 1x, ";
  }
  page += "\"><img src=after.png>";
  const std::vector<link_pos> links = scan(page, true);
  // The capped candidates plus after.png. The check comes first because the next lines index the
  // vector and take its last element.
  ASSERT_EQ(links.size(), MAX_SRCSET_CANDIDATES + 1);
  // Names count from 0, so this is the last candidate within the cap. It shows that the surplus is
  // dropped from the end of the list, not from its start.
  EXPECT_EQ(links[MAX_SRCSET_CANDIDATES - 1].url, d + 'a' + std::to_string(MAX_SRCSET_CANDIDATES - 1) + ".png");
  EXPECT_EQ(links.back().url, d + "after.png");
}

// A rel value is split at blanks and compared by whole tokens in any letter case, and one matching
// token is enough. So alternate stylesheet counts as a stylesheet, while alternate by itself and
// stylesheets give 0, which leaves the link an ordinary one.
TEST(HtmlAssets, RelTokens) {
  struct rel_case {
    std::string rel;
    int flags;
  };
  const std::vector<rel_case> cases = {
      {"stylesheet", LINK_ASSET | LINK_STYLESHEET}, {" STYLESHEET\t", LINK_ASSET | LINK_STYLESHEET},
      {"alternate stylesheet", LINK_ASSET | LINK_STYLESHEET}, {"icon", LINK_ASSET},
      {"shortcut icon", LINK_ASSET}, {"apple-touch-icon-precomposed", LINK_ASSET},
      {"preload", LINK_ASSET}, {"modulepreload", LINK_ASSET}, {"manifest", LINK_ASSET},
      {"alternate", 0}, {"next prev", 0}, {"canonical", 0}, {"", 0}, {"stylesheets", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(link_rel_flags(c.rel), c.flags) << c.rel;
}

}  // namespace
}  // namespace voln
