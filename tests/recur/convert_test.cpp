/*
 * Checks that links in saved pages are rewritten to reach their local copies, and that what must
 * not change stays as it was. The tests enter at three depths: a whole pass over a recursion_state
 * filled by hand, the rewriting of one file from a list of byte ranges, and the text of one link
 * worked out from two local names. For a whole pass, a test writes the files, records the
 * downloads, lists each page in downloaded_html and gives it an entry in pages, then converts and
 * reads the files back. Names are relative to a scratch directory, so separate runs produce
 * comparable paths and logs.
 */
#include "recur/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/test_support.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// not as an error.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& name, const std::string& text) {
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  // A bare name such as p.html has an empty parent, so there is no directory to make.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  // The stream is a temporary, so the text is flushed and the file closed before the next
  // statement. Existing content is replaced.
  std::ofstream(name, std::ios::binary) << text;
}

// The callback only returns WRONG_CODE, so nothing is fetched: a test has to record its downloads
// itself.
recursion_state no_retrieve() {
  return recursion_state([](const options&, run_state&, std::string_view, const std::optional<std::string>&,
                            document_facts*, bool, bool) { return WRONG_CODE; });
}

TEST(Convert, FinalPassPointsSavedTargetsAtTheirCopies) {
  testing::in_scratch_dir here;
  write_file("h/a/index.html",
             "<a href=\"http://h/b/c.html\">c</a> <img src=/a/x.gif> <a href=\"http://h/b/c.html#s\">"
             "<a href=http://h/missing.html> <a href=y.html> <a href=\"http://k/z.html\">");
  write_file("h/b/c.html", "<a href=\"http://h/a/index.html\">");
  write_file("h/a/x.gif", "GIF");
  write_file("k/z.html", "");
  recursion_state st = no_retrieve();
  st.add_download("http://h:80/a/index.html", "h/a/index.html");
  st.add_download("http://h:80/b/c.html", "h/b/c.html");
  st.add_download("http://h:80/a/x.gif", "h/a/x.gif");
  st.add_download("http://k:80/z.html", "k/z.html");
  // Only these two are pages to convert. The image and k/z.html are recorded as downloads alone,
  // which makes them link targets.
  st.downloaded_html = {"h/a/index.html", "h/b/c.html"};
  st.pages["h/a/index.html"];
  st.pages["h/b/c.html"];
  // The page keeps its mode and time, whatever the umask would take away.
  ASSERT_EQ(::chmod("h/a/index.html", 0640), 0);
  // Under the umask 022 set next, a file newly created with 0666 would end up as 0644, so this
  // mode shows whether the rewrite restores permissions explicitly.
  ASSERT_EQ(::chmod("h/b/c.html", 0666), 0);
  const mode_t umask_before = ::umask(022);
  std::filesystem::last_write_time("h/a/index.html", std::filesystem::file_time_type(std::chrono::hours(24 * 365 * 40)));
  // Read back instead of reusing the value set, since a file system may round times.
  const auto before = std::filesystem::last_write_time("h/a/index.html");

  options opt;
  convert_downloaded_links(opt, st);
  // Links with a recorded download become relative to h/a, and the fragment #s is kept.
  // missing.html and y.html have no recorded copy and stay as written.
  EXPECT_EQ(read_file("h/a/index.html"),
            "<a href=\"../b/c.html\">c</a> <img src=x.gif> <a href=\"../b/c.html#s\">"
            "<a href=http://h/missing.html> <a href=y.html> <a href=\"../../k/z.html\">");
  EXPECT_EQ(read_file("h/b/c.html"), "<a href=\"../a/index.html\">");
  struct stat st_after {};
  ASSERT_EQ(::stat("h/a/index.html", &st_after), 0);
  EXPECT_EQ(st_after.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat("h/b/c.html", &st_after), 0);
  EXPECT_EQ(st_after.st_mode & 07777, 0666u);
  ::umask(umask_before);
  EXPECT_EQ(std::filesystem::last_write_time("h/a/index.html"), before);
  // A second pass finds only relative links and changes nothing.
  st.pages["h/a/index.html"];
  // Subscripting adds a default entry if the first pass removed it, and leaves an existing one
  // alone.
  st.pages["h/b/c.html"];
  convert_downloaded_links(opt, st);
  EXPECT_EQ(read_file("h/b/c.html"), "<a href=\"../a/index.html\">");
  // Just index.html and x.gif: the rewrite may leave no temporary or backup file beside the page.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h/a"), std::filesystem::directory_iterator()), 2);
}

// What a final pass left: its log and every file with its mode.
struct pass_result {
  std::string log;
  // Maps each path to its st_mode in decimal, a space and its contents. The mode includes the file
  // type, so a link turned into a regular file shows up as a difference.
  std::map<std::string, std::string> files;
};

// A final pass over a site of pages linking each other across directories,
// on `connections` workers: among them a page gone before the pass, one
// replaced by a symbolic link, one saved twice and one no link changes.
pass_result final_pass_over_site(int connections, bool debug) {
  testing::in_scratch_dir here;
  constexpr int pages = 150;
  // Spreads pages over four directories by i % 4: page 5 is h/d1/p5.html. Dropping the first two
  // characters gives the path on the server.
  auto name = [](int i) { return "h/d" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".html"; };
  recursion_state st = no_retrieve();
  for (int i = 0; i < pages; ++i) {
    // Sizes vary so that pages need unequal work: page 81 gets 2997 filler bytes, page 82 only 34.
    std::string text = "<html><p>" + std::string(static_cast<std::size_t>(i * 37 % 3000), 'x') + "</p>\n";
    for (int k = 0; k < 8; ++k)
      text += "<a href=\"http://h/" + name((i * 7 + k * 13) % pages).substr(2) + "\">" + std::to_string(k) + "</a>\n";
    text += "<a href=http://h/missing.html> <img src=/d0/p0.html>\n";
    write_file(name(i), text);
    st.add_download("http://h:80/" + name(i).substr(2), name(i));
    st.downloaded_html.push_back(name(i));
    st.pages[name(i)];
  }
  std::filesystem::remove(name(5));
  std::filesystem::remove(name(6));
  // The target is relative to h/d2, where no p0.html exists, so the link dangles and its contents
  // read as empty.
  std::filesystem::create_symlink("p0.html", name(6));
  write_file(name(11), "<p>no links</p>");
  // Page 9 is now listed at index 9 and again at index 20, so two workers may be handed the same
  // file.
  st.downloaded_html.insert(st.downloaded_html.begin() + 20, name(9));
  options opt;
  opt.connections = connections;
  log_set_verbosity(verbosity::verbose);
  log_set_debug(debug);
  pass_result out;
  {
    test::log_capture log;
    convert_downloaded_links(opt, st);
    // Taken after the pass has returned, because text() closes the log, reads it and opens it
    // again for appending.
    out.log = log.text();
  }
  log_set_debug(false);
  for (const auto& entry : std::filesystem::recursive_directory_iterator("h")) {
    if (entry.is_directory()) continue;
    struct stat s {};
    ::lstat(entry.path().c_str(), &s);
    // The mode comes from lstat, so it describes a symbolic link itself, while read_file follows
    // the link.
    out.files[entry.path().string()] = std::to_string(s.st_mode) + " " + read_file(entry.path().string());
  }
  return out;
}

TEST(Convert, FinalPassOnManyWorkersWritesWhatOneWrites) {
  for (bool debug : {false, true}) {
    // The run on one worker is the reference. The checks on it make sure that the later
    // comparisons are not between two empty results.
    const pass_result one = final_pass_over_site(1, debug);
    EXPECT_NE(one.log.find("Converting h/d1/p1.html... "), std::string::npos);
    EXPECT_NE(one.log.find("Cannot convert links in h/d1/p5.html"), std::string::npos);
    // Page 4 links to pages 28, 41, 54, 67, 80, 93, 106 and 119, none of them removed, so all
    // eight must change. Its link to missing.html does not match this search.
    EXPECT_EQ(one.files.at("h/d0/p4.html").find("http://h/d"), std::string::npos);
    for (int connections : {2, 8, 32}) {
      const pass_result many = final_pass_over_site(connections, debug);
      // Compares the whole text, so the log lines must also come in the same order for any number
      // of workers.
      EXPECT_EQ(many.log, one.log) << connections << " workers, debug " << debug;
      EXPECT_EQ(many.files, one.files) << connections << " workers, debug " << debug;
    }
  }
}

TEST(Convert, NeverWritesThroughASymbolicLink) {
  testing::in_scratch_dir here;
  write_file("outside/secret.html", "<a href=\"http://h/x.html\">");
  write_file("h/x.html", "");
  std::filesystem::create_symlink(std::filesystem::absolute("outside/secret.html"), "h/page.html");
  std::vector<link_pos> links(1);
  links[0].url = "http://h:80/x.html";
  // The opening up to and including the quote takes bytes 0 to 8, and the URL fills the next 15.
  links[0].pos = 9;
  links[0].size = 15;
  links[0].flags = LINK_CONVERT;
  links[0].local = "h/x.html";
  test::log_capture log;
  rewrite_links("h/page.html", links);
  EXPECT_EQ(read_file("outside/secret.html"), "<a href=\"http://h/x.html\">");
  // Unchanged contents outside are not enough: replacing the link with a converted regular file
  // would also be wrong.
  EXPECT_TRUE(std::filesystem::is_symlink("h/page.html"));
  EXPECT_NE(log.text().find("Cannot convert links in h/page.html: "), std::string::npos);
}

TEST(Convert, PositionsOutsideTheTextStopTheRewrite) {
  testing::in_scratch_dir here;
  write_file("p.html", "<a href=http://h/a><a href=http://h/b>");
  std::vector<link_pos> links(3);
  for (auto& l : links) {
    l.flags = LINK_CONVERT;
    l.local = "a";
  }
  links[0].pos = 8;   links[0].size = 10;
  links[1].pos = 500; links[1].size = 1;   // past the end: stop here
  links[2].pos = 28;  links[2].size = 10;
  rewrite_links("p.html", links);
  // The third range ends at 38, exactly the length of the text, yet is not applied: a bad position
  // ends the rewrite instead of being skipped. The change made before it is kept.
  EXPECT_EQ(read_file("p.html"), "<a href=a><a href=http://h/b>");
}

TEST(Convert, LinkTextNamesTheFileOnceDecoded) {
  struct text_case {
    std::string from, to, written;
  };
  // Characters that could end an attribute or change the URL's meaning are percent-encoded. A
  // percent sign in a name becomes %25, so %41 is written %2541 and decodes back to the name on
  // disk.
  const std::vector<text_case> cases = {
      {"h/a/p.html", "h/b/c.html", "../b/c.html"},
      {"h/p.html", "h/x\" onmouseover=\"alert(1).html", "x%22%20onmouseover=%22alert(1).html"},
      {"h/p.html", "h/it's.html", "it%27s.html"},
      {"h/p.html", "h/a#b?c%41&amp;.html", "a%23b%3Fc%2541%26amp;.html"},
      {"h/p.html", "h/<b>\\`^{|}.html", "%3Cb%3E%5C%60%5E%7B%7C%7D.html"},
      {"h/p.html", std::string("h/t\x1b\x7f\xc3\xa9\t.html"), "t%1B%7F%C3%A9%09.html"},
      // A colon before the first slash would be a scheme; after one it is not.
      {"h/p.html", "h/k:j.html", "k%3Aj.html"},
      {"h/a/p.html", "h:8080/k:j.html", "../../h:8080/k:j.html"},
      {"h/p.html", "/abs dir/x.html", "/abs%20dir/x.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_link_text(c.from, c.to), c.written) << c.to;
}

TEST(Convert, RelativeLinksReachTheNameTheirCopyWasSavedUnder) {
  struct reach_case {
    std::string link, target, local, written;
  };
  const std::vector<reach_case> cases = {
      // The query is part of the copy's name, not of the file a browser opens.
      {"img/c23.png?v=3", "http://h:80/a/img/c23.png?v=3", "h/a/img/c23.png?v=3", "img/c23.png%3Fv=3"},
      {"page.php?id=1#s", "http://h:80/a/page.php?id=1", "h/a/page.php?id=1.html", "page.php%3Fid=1.html#s"},
      // A directory shows a listing, not its index.
      {"sub/", "http://h:80/a/sub/", "h/a/sub/index.html", "sub/index.html"},
      {".", "http://h:80/a/", "h/a/index.html", "index.html"},
      {"./#top", "http://h:80/a/", "h/a/index.html", "index.html#top"},
      {"../", "http://h:80/", "h/index.html", "../index.html"},
      // Links that reach their copy stay as written.
      {"b.html", "http://h:80/a/b.html", "h/a/b.html", "b.html"},
      {"./sub/../b.html", "http://h:80/a/b.html", "h/a/b.html", "./sub/../b.html"},
      {"%62.html", "http://h:80/a/b.html", "h/a/b.html", "%62.html"},
      // What cannot be read for sure is left alone.
      {"q.html?a=1&amp;b=2", "http://h:80/a/q.html?a=1&b=2", "h/a/q.html?a=1&b=2", "q.html?a=1&amp;b=2"},
  };
  for (const reach_case& c : cases) {
    // A new directory for each case, so no copy from an earlier one can be found.
    testing::in_scratch_dir here;
    write_file("h/a/p.html", "<a href=\"" + c.link + "\">");
    write_file(c.local, "x");
    recursion_state st = no_retrieve();
    st.add_download("http://h:80/a/p.html", "h/a/p.html");
    st.add_download(c.target, c.local);
    st.downloaded_html = {"h/a/p.html"};
    st.pages["h/a/p.html"];
    options opt;
    convert_downloaded_links(opt, st);
    EXPECT_EQ(read_file("h/a/p.html"), "<a href=\"" + c.written + "\">") << c.link;
  }
}

TEST(Convert, LinksAreEscapedForWhereTheyStand) {
  struct context_case {
    std::string page;
    int flags;
    std::optional<std::string> local;
    std::string url, written;
  };
  // CSS inside an attribute is also HTML text, so an ampersand there becomes &amp;amp; in a style
  // element it stays bare.
  const int css_attribute = LINK_CSS | LINK_CSS_IN_ATTRIBUTE | LINK_ASSET;
  const int not_fetched = LINK_NOT_FETCHED | LINK_NO_SCHEME | LINK_RELATIVE;
  // Default ports are dropped from the full URLs written, 80 for http and 443 for https, while
  // 8443 is kept.
  const std::vector<context_case> cases = {
      // An asset with no copy is sent to its server, not to a missing file.
      {"<img src=\"L\">", LINK_ASSET | not_fetched, std::nullopt, "http://h:80/i.png?a=1&b=\"2\"",
       "<img src=\"http://h/i.png?a=1&amp;b=&quot;2&quot;\">"},
      {"<p style=\"background:url(L)\">", css_attribute | not_fetched, std::nullopt, "https://h:8443/i.png?a&b",
       "<p style=\"background:url(https://h:8443/i.png?a&amp;b)\">"},
      {"<style>p{background:url(L)}</style>", LINK_CSS | LINK_ASSET | not_fetched, std::nullopt,
       "https://h:443/i.png?a&b", "<style>p{background:url(https://h/i.png?a&b)}</style>"},
      // Never a URL of another kind, nor an ordinary page link or one
      // written with its scheme.
      {"<img src=\"L\">", LINK_ASSET | not_fetched, std::nullopt, "data:image/png,x", "<img src=\"L\">"},
      {"<a href=\"L\">", not_fetched, std::nullopt, "http://h:80/p.html", "<a href=\"L\">"},
      {"<img src=\"L\">", LINK_ASSET | LINK_NOT_FETCHED, std::nullopt, "http://h:80/i.png", "<img src=\"L\">"},
      {"<img src=\"L\">", LINK_ASSET | not_fetched, std::nullopt, "http://u:pw@h:80/i.png", "<img src=\"L\">"},
      // A copy: its path, which needs no escaping in any of them.
      {"<p style=\"background:url(L)\">", css_attribute | LINK_CONVERT, "h/x&y.png",
       "http://h:80/x&y.png", "<p style=\"background:url(x%26y.png)\">"},
      {"<style>p{background:url(L)}</style>", LINK_CSS | LINK_ASSET | LINK_CONVERT, "h/a(b)'.png",
       "http://h:80/a(b)'.png", "<style>p{background:url(a\\(b\\)%27.png)}</style>"},
  };
  for (const context_case& c : cases) {
    testing::in_scratch_dir here;
    write_file("h/p.html", c.page);
    std::vector<link_pos> links(1);
    links[0].url = c.url;
    // The capital L marks the link, at byte 10 in the img pages. A new case must have no other
    // capital L before it.
    links[0].pos = static_cast<std::int64_t>(c.page.find('L'));
    links[0].size = 1;
    links[0].flags = c.flags;
    links[0].local = c.local;
    rewrite_links("h/p.html", links);
    EXPECT_EQ(read_file("h/p.html"), c.written) << c.page << " " << c.url;
  }
}

TEST(Convert, PageNamesAreShownEscaped) {
  testing::in_scratch_dir here;
  const std::string name = "p\x1b]0;x\x07.html";
  write_file(name, "<a href=http://h/a>");
  std::vector<link_pos> links(1);
  links[0].pos = 8;
  links[0].size = 10;
  links[0].flags = LINK_CONVERT;
  links[0].local = "a";
  log_set_verbosity(verbosity::verbose);
  test::log_capture log;
  rewrite_links(name, links);
  // Control bytes appear as three octal digits, 0x1b as 033 and 0x07 as 007, so a page name cannot
  // send commands to a terminal. The file is still opened under its raw name.
  EXPECT_EQ(log.text(), "Converting p\\033]0;x\\007.html... done.\n");
  EXPECT_EQ(read_file(name), "<a href=a>");
}

}  // namespace
}  // namespace voln
