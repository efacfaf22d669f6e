/*
 * Tests the search for URLs in plain text, first on buffers and then on whole files.
 * find_url_in_text() gives the offset of the first URL, or nothing, and its length through the
 * last argument; links_from_text_file() gives the URLs of a file as a list in text order. A
 * missing file yields the same empty list as a file without URLs, so those tests also capture the
 * log to tell the two apart.
 */
#include "url/link_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url_fixtures.h"

namespace voln {
namespace {

TEST(FindUrlInText, FindsSchemeWords) {
  struct find_case {
    std::string text;
    std::optional<std::size_t> pos;
    std::size_t size;
  };
  // In the first row the URL starts at offset 5, behind "see <", and its ten characters end before
  // the '>'. Blanks, tabs, quotes, angle and round brackets, DEL and bytes beyond ASCII end a URL,
  // while a dot at the end stays part of it.
  const std::vector<find_case> cases = {
      {"see <http://h/a>, x", 5, 10},
      {"ftp://h/b.", 0, 10},
      {"HTTP://H/x y", 0, 10},
      {"xmailto:a@b z", 1, 10},  // any scheme word counts, also inside a word
      {"(news:comp)", 1, 9},
      {"say \"http://h/q?a=1&b\"", 5, 16},
      {"http://h/\x7f", 0, 9},
      {"http://h/\xe9t\xe9", 0, 9},
      {"a\thttp://h/\tb", 2, 9},
      {"java:x", 0, 6},
      {"end http:", std::nullopt, 0},  // the word alone, nothing after it
      {"end http:x", 4, 6},
      {"no links here, just news", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no row expects, so a size left unset is noticed when a URL is found.
    std::size_t size = 12345;
    std::optional<std::size_t> pos = find_url_in_text(c.text.data(), c.text.size(), size);
    EXPECT_EQ(pos, c.pos);
    if (pos) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(FindUrlInText, StopsAtTheGivenLength) {
  const std::string text = "http://h/abcdef";
  std::size_t size = 0;
  ASSERT_EQ(find_url_in_text(text.data(), 10, size), std::optional<std::size_t>(0));
  EXPECT_EQ(size, 10u);
  // Five bytes show just "http:", a scheme word with nothing after it, which is no URL.
  EXPECT_EQ(find_url_in_text(text.data(), 5, size), std::nullopt);
}

class TextLinks : public url_testing::in_temp_dir {};

TEST_F(TextLinks, EveryUrlInOrder) {
  write_file("in.txt", "see <http://h/a>, then\nftp://h/b.\nmailto:x@y\n");
  std::vector<link_pos> links = links_from_text_file(std::string("in.txt"));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].url, "http://h/a");
  EXPECT_EQ(links[1].url, "ftp://h/b.");
  EXPECT_EQ(links[2].url, "mailto:x@y");
  for (const auto& l : links) {
    EXPECT_EQ(l.flags, 0);
    // Positions are not recorded for text files: this stays 0 even for the URLs further down.
    EXPECT_EQ(l.pos, 0);
    EXPECT_EQ(l.size, 0);
    EXPECT_FALSE(l.local);
  }
}

TEST_F(TextLinks, EmptyAndUrlFreeFiles) {
  write_file("empty.txt", "");
  write_file("words.txt", "nothing to fetch\n");
  EXPECT_TRUE(links_from_text_file(std::string("empty.txt")).empty());
  EXPECT_TRUE(links_from_text_file(std::string("words.txt")).empty());
}

TEST_F(TextLinks, MissingFileIsReported) {
  std::string text;
  {
    url_testing::log_capture log;
    EXPECT_TRUE(links_from_text_file(std::string("absent.txt")).empty());
    // The text is copied out before the capture ends with the block.
    text = log.text();
  }
  EXPECT_EQ(text, "absent.txt: No such file or directory\n");

  log_set_verbosity(verbosity::quiet);
  {
    url_testing::log_capture log;
    EXPECT_TRUE(links_from_text_file(std::string("absent.txt")).empty());
    text = log.text();
  }
  EXPECT_EQ(text, "");
}

TEST_F(TextLinks, DebugNamesTheSize) {
  write_file("in.txt", "http://h/\n");
  log_set_debug(true);
  std::string text;
  {
    url_testing::log_capture log;
    EXPECT_EQ(links_from_text_file(std::string("in.txt")).size(), 1u);
    text = log.text();
  }
  // Nine characters of URL and the newline make 10.
  EXPECT_EQ(text, "Loaded in.txt (size 10).\n");
}

}  // namespace
}  // namespace voln
