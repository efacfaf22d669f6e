/*
 * Checks which links are taken from an HTML file, what URL each resolves to, and which bytes of
 * the file it covers. Each case writes a page to a scratch directory and passes it to
 * links_from_html_file, with or without a document URL. Without one, the base comes from the
 * options or from the page, and the log text is compared as well.
 */
#include "recur/html_links.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "net/test_support.h"
#include "recur/html_scanner.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

struct expected_link {
  std::string url;
  int flags;
  std::string text;  // the bytes pos/size cover in the file
};

// Each call overwrites the same page.html, so a test must finish with one page before writing the
// next.
std::string write_page(const testing::scratch_dir& dir, const std::string& html) {
  std::string name = dir / "page.html";
  std::ofstream(name, std::ios::binary) << html;
  return name;
}

TEST(HtmlLinks, ResolvedAndClassified) {
  const int both = LINK_RELATIVE | LINK_NO_SCHEME;
  struct links_case {
    std::string html;
    std::vector<expected_link> links;
  };
  // Exactly at the limit, so still accepted; the cases add one or two characters to go past it.
  const std::string longest(MAX_LINK_LENGTH, 'x');
  const std::vector<links_case> cases = {
      {"<a href=a/b.html>", {{"http://h:80/d/a/b.html", both, "a/b.html"}}},
      {"<a href=/x.html>", {{"http://h:80/x.html", LINK_NO_SCHEME, "/x.html"}}},
      {"<a href=http://k/x>", {{"http://k/x", 0, "http://k/x"}}},
      {"<a href=\"  http://k/x\">", {{"http://k/x", 0, "http://k/x"}}},
      {"<a href=\" y.html\">", {{"http://h:80/d/ y.html", both, " y.html"}}},
      {"<a href=http:foo.html>", {{"http://h:80/d/foo.html", both, "foo.html"}}},
      {"<a href=FTP://f/g>", {{"FTP://f/g", 0, "FTP://f/g"}}},
      // Prefixes of scheme words are relative; unsupported schemes vanish.
      {"<a href=new><a href=java><a href=h>",
       {{"http://h:80/d/new", both, "new"}, {"http://h:80/d/java", both, "java"},
        {"http://h:80/d/h", both, "h"}}},
      {"<a href=ftp:x><a href=mailto:a@b><a href=javascript:go()>", {}},
      {"<a href=one><base href=\"http://b/e/\"><a href=two><a href=/three>",
       {{"http://h:80/d/one", both, "one"}, {"http://b/e/two", both, "two"},
        {"http://b/three", LINK_NO_SCHEME, "/three"}}},
      {"<base href=sub/><a href=x>", {{"http://h:80/d/sub/x", both, "x"}}},
      // Links and bases past the length limit are left out.
      {"<a href=" + longest + ">", {{"http://h:80/d/" + longest, both, longest}}},
      {"<a href=\"" + longest + "y\"><img src=" + longest + "yy><a href=k>", {{"http://h:80/d/k", both, "k"}}},
      {"<base href=\"http://b/" + longest + "\"><a href=k>", {{"http://h:80/d/k", both, "k"}}},
  };
  testing::scratch_dir dir;
  const options opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    const std::string name = write_page(dir, c.html);
    std::vector<link_pos> links = links_from_html_file(opt, name, std::string("http://h:80/d/page.html"), false);
    // Stops here on a different count, since the loop below indexes both lists together.
    ASSERT_EQ(links.size(), c.links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].url, c.links[i].url);
      EXPECT_EQ(links[i].flags, c.links[i].flags);
      // pos and size must cut the link out of the raw page, without its quotes, because a later
      // rewrite replaces exactly those bytes.
      EXPECT_EQ(c.html.substr(static_cast<std::size_t>(links[i].pos), static_cast<std::size_t>(links[i].size)),
                c.links[i].text);
    }
  }
}

TEST(HtmlLinks, InputFilesWithoutADocumentUrl) {
  struct base_case {
    std::string html;
    std::optional<std::string> basehref;
    bool silent;
    std::vector<std::string> urls;
    std::string message;
  };
  const std::vector<base_case> cases = {
      {"<a href=x.html>", std::nullopt, false, {}, "Error (NAME): Link x.html without a base provided.\n"},
      {"<a href=x.html>", std::nullopt, true, {}, ""},
      {"<a href=x.html>", std::string("http://b/d/"), false, {"http://b/d/x.html"}, ""},
      {"<a href=x><base href=http://c/><a href=y>", std::string("http://b/"), false,
       {"http://b/x", "http://c/y"}, ""},
      {"<base href=rel/><a href=y>", std::nullopt, true, {}, "Error (NAME): Base rel/ relative, without referer URL.\n"},
      {"<a href=http://k/abs>", std::nullopt, false, {"http://k/abs"}, ""},
  };
  testing::scratch_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    const std::string name = write_page(dir, c.html);
    options opt;
    opt.basehref = c.basehref;
    test::log_capture log;
    std::vector<link_pos> links = links_from_html_file(opt, name, std::nullopt, c.silent);
    std::vector<std::string> urls;
    for (const auto& l : links) urls.push_back(l.url);
    EXPECT_EQ(urls, c.urls);
    std::string message = c.message;
    // The path is known only at run time, so the 4 characters of NAME are replaced by it here.
    if (auto at = message.find("NAME"); at != std::string::npos) message.replace(at, 4, name);
    EXPECT_EQ(log.text(), message);
  }
}

TEST(HtmlLinks, MissingFileIsReportedUnlessQuiet) {
  testing::scratch_dir dir;
  options opt;
  // One capture spans both calls, so the single line expected at the end shows that the second
  // call logged nothing.
  test::log_capture log;
  EXPECT_TRUE(links_from_html_file(opt, dir / "none.html", std::nullopt, false).empty());
  // A quiet run's verbosity is the log's, settled once at startup.
  log_set_verbosity(verbosity::quiet);
  EXPECT_TRUE(links_from_html_file(opt, dir / "none.html", std::nullopt, false).empty());
  // Verbosity is shared by the whole program and has to be put back for the tests that follow.
  log_set_verbosity(verbosity::verbose);
  EXPECT_EQ(log.text(), dir / "none.html" + ": No such file or directory\n");
}

}  // namespace
}  // namespace voln
