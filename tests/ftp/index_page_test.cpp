/*
 * Builds directory listings by hand, has them written as HTML index pages and compares the
 * resulting text, either whole or by fragments that must or must not occur. The page goes to a
 * named file unless the options carry an output stream, which then takes it instead. The rest
 * covers failures, each with its own status for a target that cannot be opened and for a page that
 * cannot be written out, and the quoting of text that comes from the server or the URL.
 */
#include "ftp/index_page.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "net/test_support.h"
#include "util/scratch_dir.h"
#include "util/utc_zone.h"

namespace voln {
namespace {

using testing::scratch_dir;

// Takes the month from 1 and the full year; std::tm wants months from 0 and years since 1900, so
// 1998 and 1 become 98 and 0. timegm reads the fields as UTC whatever the local zone is.
std::time_t utc(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return ::timegm(&t);
}

// Gives an empty string when the file cannot be opened, which then fails the comparison with any
// expected page.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// An mtime of -1 means the time is not known. The target is meant for symbolic links and stays
// empty otherwise.
remote_file entry(file_type type, std::string name, std::int64_t size, std::time_t mtime,
                  std::optional<std::string> target = std::nullopt) {
  remote_file f;
  f.type = type;
  f.name = std::move(name);
  f.size = size;
  f.mtime = mtime;
  f.link_target = std::move(target);
  return f;
}

// The directory is given without its leading slash, so "pub" is shown as /pub and an empty one as
// the root. Port 21 is set explicitly and appears in headings and links.
parsed_url directory(std::string dir, std::string host = "h") {
  parsed_url u;
  u.host = std::move(host);
  u.port = 21;
  u.dir = std::move(dir);
  return u;
}

// Stops inside the open title element, so each expected page goes on directly with the title text.
const std::string page_head =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
    "<html>\n<head>\n<title>";
const std::string page_tail = "</pre>\n</body>\n</html>\n";

class IndexPageTest : public ::testing::Test {
 protected:
  test::fresh_settings fresh_;
  testing::utc_zone utc_;
  scratch_dir dir_;
};

// Each kind has its own tail: a file shows its size with grouped digits, a link its target, a
// directory and an unknown entry nothing. Directories get a trailing slash and a date without the
// time, so the 00:30 is missing from the page. The expected dates are the ones given to utc(), so
// the page has to be rendered in UTC.
TEST_F(IndexPageTest, PageListsEveryEntryWithDateKindLinkAndTail) {
  const remote_listing list = {
      entry(PLAINFILE, "a.txt", 1234, utc(1998, 1, 5, 14, 30)),
      entry(DIRECTORY, "sub", 512, utc(1998, 2, 2, 0, 30)),
      entry(SYMLINK, "latest", 7, -1, "release-2"),
      entry(UNKNOWN, "a&b", 13, utc(1999, 12, 31, 23, 59)),
  };
  const std::string file = dir_ / "index.html";
  EXPECT_EQ(write_listing_index(file, directory("pub"), list, {}), FTP_OK);
  EXPECT_EQ(read_file(file),
            page_head +
                "Index of /pub on h:21</title>\n</head>\n<body>\n<h1>Index of /pub on h:21</h1>\n<hr>\n<pre>\n"
                "  1998 Jan 05 14:30  File        <a href=\"ftp://h:21/pub/a.txt\">a.txt</a>  (1,234 bytes)\n"
                "  1998 Feb 02        Directory   <a href=\"ftp://h:21/pub/sub/\">sub/</a> \n"
                "  time unknown       Link        <a href=\"ftp://h:21/pub/latest\">latest</a> -> release-2\n"
                "  1999 Dec 31 23:59  Not sure    <a href=\"ftp://h:21/pub/a&amp;b\">a&amp;b</a> \n" +
                page_tail);
}

// Host, directory and link target are quoted for HTML, while a user name in a link is
// percent-encoded, turning the space in "j o" into %20. A directory that already starts with a
// slash shows two in the heading but only one in the link. A time too large for a calendar date is
// shown as unknown and does not fail the page.
TEST_F(IndexPageTest, HeadAndLinksFollowTheUrlAndQuoteWhatCameFromOutside) {
  struct page_case {
    std::string dir;
    std::string host;
    std::optional<std::string> user;
    remote_file item;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const remote_file x = entry(PLAINFILE, "x", 5, -1);
  const std::vector<page_case> cases = {
      {"", "h", std::nullopt, x, {"<title>Index of / on h:21</title>", "<a href=\"ftp://h:21/x\">x</a>"}, {}},
      {"/pub/sub", "h", std::nullopt, x,
       {"<h1>Index of //pub/sub on h:21</h1>", "<a href=\"ftp://h:21/pub/sub/x\">"}, {}},
      {"pub", "h", "joe", x, {"<a href=\"ftp://joe@h:21/pub/x\">"}, {"secret"}},
      {"pub", "h", "j o", x, {"<a href=\"ftp://j%20o@h:21/pub/x\">"}, {"j o"}},
      {"<i>\"", "h", std::nullopt, x,
       {"<h1>Index of /&lt;i&gt;&quot; on h:21</h1>", "<a href=\"ftp://h:21/&lt;i&gt;&quot;/x\">"}, {"<i>"}},
      {"pub", "h\"><b>", std::nullopt, x,
       {"<title>Index of /pub on h&quot;&gt;&lt;b&gt;:21</title>", "ftp://h&quot;&gt;&lt;b&gt;:21/pub/x"}, {"<b>"}},
      {"pub", "h", std::nullopt, entry(SYMLINK, "l", 1, -1, "<img src=x>"), {"</a> -> &lt;img src=x&gt;\n"}, {"<img"}},
      {"pub", "h", std::nullopt, entry(PLAINFILE, "far", 1, INT64_MAX), {"\n  time unknown       File  "}, {}},
      {"pub", "h", std::nullopt, entry(PLAINFILE, "big", INT64_MAX, -1), {"(9,223,372,036,854,775,807 bytes)"}, {}},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.host);
    parsed_url u = directory(c.dir, c.host);
    u.user = c.user;
    // Set in every case, though only the case with user joe looks for it: the links name the user
    // but must leave the password out.
    u.passwd = "secret";
    const std::string file = dir_ / "index.html";
    // An ASSERT because the file name is reused: after a failed write, read_file could return the
    // previous case's page.
    ASSERT_EQ(write_listing_index(file, u, remote_listing{c.item}, {}), FTP_OK);
    const std::string page = read_file(file);
    for (const std::string& text : c.present) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    for (const std::string& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << text << "\n" << page;
  }
}

// With a stream in the options the file name is not used and no file appears. An empty listing
// still produces a complete page.
TEST_F(IndexPageTest, OutputStreamTakesThePageAndStaysOpen) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  const std::string file = dir_ / "index.html";
  index_page_options options;
  options.outputstream = stream;
  EXPECT_EQ(write_listing_index(file, directory(""), remote_listing{}, options), FTP_OK);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Works only if the writer left the stream open and positioned at its end, so the word must
  // follow the page directly.
  ASSERT_GE(std::fputs("after", stream), 0);
  // A stream that was just written to has to be repositioned before it may be read.
  std::rewind(stream);
  std::string text;
  for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
  std::fclose(stream);
  EXPECT_EQ(text, page_head +
                      "Index of / on h:21</title>\n</head>\n<body>\n<h1>Index of / on h:21</h1>\n<hr>\n<pre>\n" +
                      page_tail + "after");
}

// The parent directory does not exist, so the open fails. The status is the same at both levels;
// quiet drops only the message.
TEST_F(IndexPageTest, FileThatCannotBeOpenedIsReportedUnlessQuiet) {
  const std::string file = dir_ / "missing/index.html";
  for (verbosity level : {verbosity::terse, verbosity::quiet}) {
    log_set_verbosity(level);
    test::log_capture log;
    EXPECT_EQ(write_listing_index(file, directory("pub"), remote_listing{}, {}), FILE_OPEN_FAILED);
    EXPECT_EQ(log.text(), level == verbosity::quiet ? "" : file + ": No such file or directory\n");
  }
}

// Covers three targets: a device given by name, a regular file that hits a size limit, and a
// stream whose device is full. The first fails at opening, the other two at writing.
TEST_F(IndexPageTest, PageThatDoesNotReachTheDiskIsAWriteFailure) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const remote_listing list = {entry(PLAINFILE, "a", 1, -1)};
  {
    // A device at the name is not opened, let alone written.
    test::log_capture log;
    EXPECT_EQ(write_listing_index("/dev/full", directory("pub"), list, {}), FILE_OPEN_FAILED);
    EXPECT_EQ(log.text(), "/dev/full: not a regular file\n");
  }
  {
    // A file-size limit stands in for a full disk under a regular file: it
    // holds the log line, not the page.
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Lowers only the soft limit. Keeping the hard one is what allows the old value to be restored
    // without privileges. The page cannot fit into 128 bytes: head and tail take 72 + 23 = 95, and
    // the title text of 21 occurs twice.
    const rlimit small{128, limit.rlim_max};
    // Must come before the limit is lowered: the default action of SIGXFSZ ends the process, while
    // with the signal ignored the write fails with the error the log line reports.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    test::log_capture log;
    const std::string file = dir_ / "index.html";
    // The result is only stored here and checked after limit and signal are back, so that the
    // test's own output does not run into the limit.
    const status_code result = write_listing_index(file, directory("pub"), list, {});
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, FILE_WRITE_FAILED);
    EXPECT_EQ(log.text(), file + ": File too large\n");
  }
  // Opening works and a page this small fits into the stream's buffer, so the error appears only
  // when the buffer is flushed. Reporting it takes a flush before the status is returned.
  std::FILE* stream = std::fopen("/dev/full", "w");
  ASSERT_NE(stream, nullptr);
  index_page_options options;
  options.outputstream = stream;
  log_set_verbosity(verbosity::quiet);
  EXPECT_EQ(write_listing_index("-", directory("pub"), list, options), FILE_WRITE_FAILED);
  std::fclose(stream);
}

// An existing reference is not recognised, so its ampersand is quoted again. Single quotes stay as
// they are, which means quoted text belongs only in attributes delimited by double quotes, as the
// page's links are.
TEST(HtmlQuote, MarkupCharactersBecomeReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"a&b", "a&amp;b"},
      {"<a href=\"x\">'y'</a>", "&lt;a href=&quot;x&quot;&gt;'y'&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(html_quote(text), quoted) << text;
}

}  // namespace
}  // namespace voln
