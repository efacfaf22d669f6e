#include "util/acceptance.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace voln {
namespace {

using list = std::vector<std::string>;

class AcceptanceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    settings.accept.clear();
    settings.reject.clear();
    settings.includedirectories.clear();
    settings.excludedirectories.clear();
  }
};

TEST(AcceptanceHelpers, WildcardsPrefixesAndTails) {
  EXPECT_TRUE(has_wildcards("*.gif"));
  EXPECT_TRUE(has_wildcards("a?"));
  EXPECT_TRUE(has_wildcards("[ab]"));
  EXPECT_TRUE(has_wildcards("x]"));
  EXPECT_FALSE(has_wildcards("plain.gif"));

  EXPECT_TRUE(is_prefix("", "anything"));
  EXPECT_TRUE(is_prefix("/pub", "/public"));
  EXPECT_FALSE(is_prefix("/public", "/pub"));

  EXPECT_TRUE(ends_with("anything", ""));
  EXPECT_TRUE(ends_with("pic.gif", "gif"));
  EXPECT_FALSE(ends_with("gif", "x.gif"));
  EXPECT_FALSE(ends_with("pic.GIF", "gif"));

  EXPECT_TRUE(in_acceptance_list({"a", "*.b"}, "x.b", false));
  EXPECT_FALSE(in_acceptance_list({"b"}, "x.b", false));
  EXPECT_TRUE(in_acceptance_list({"b"}, "x.b", true));
  EXPECT_FALSE(in_acceptance_list({}, "x.b", true));
}

TEST_F(AcceptanceTest, NameAccepted) {
  struct name_case {
    list accept, reject;
    std::string_view path;
    bool accepted;
  };
  const std::vector<name_case> cases = {
      {{}, {}, "anything", true},
      {{"gif", "jpg"}, {}, "pic.gif", true},
      {{"gif", "jpg"}, {}, "x.JPG", false},
      {{"gif"}, {}, "xgif", true},
      {{"gif"}, {}, "dir.gif/page.html", false},
      {{}, {"*.html"}, "dir/index.html", false},
      {{}, {"index*"}, "dir/index.html", false},
      {{}, {"index*"}, "index/page.html", true},
      {{}, {"*.html"}, "dir/pic.gif", true},
      {{"*.html", "gif"}, {"index*"}, "a/index.html", false},
      {{"*.html", "gif"}, {"index*"}, "a/other.html", true},
      {{"*.html", "gif"}, {"index*"}, "a/b.png", false},
      {{"*.[ch]"}, {}, "src/x.c", true},
      {{"*.[ch]"}, {}, "src/x.o", false},
      {{"file?.txt"}, {}, "file1.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_accepted(c.accept, c.reject, c.path), c.accepted) << "path: " << c.path;
  }
}

TEST_F(AcceptanceTest, DirectoryAllowed) {
  struct dir_case {
    list include, exclude;
    std::string_view directory;
    bool allowed;
  };
  const std::vector<dir_case> cases = {
      {{}, {}, "/anything", true},
      {{"/pub"}, {}, "/pub/lib", true},
      {{"/pub"}, {}, "/public", true},
      {{"/pub"}, {}, "/other", false},
      {{"pub"}, {}, "/pub/lib", true},
      {{}, {"*/private"}, "/a/private", false},
      {{}, {"*/private"}, "/a/b/private", true},
      {{}, {"*/private"}, "/private", true},
      {{"/pub/*"}, {}, "/pub/x", false},
      {{"pub/*"}, {}, "/pub/x", true},
      {{"pub/*"}, {}, "/pub/x/y", false},
      {{"/pub"}, {"/pub/secret"}, "/pub/secret/x", false},
      {{"/pub"}, {"/pub/secret"}, "/pub/open", true},
      {{"/a", "/b"}, {}, "/b/c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_allowed(c.include, c.exclude, c.directory, 1), c.allowed) << "directory: " << c.directory;
  }
}

TEST_F(AcceptanceTest, DirListMatchReturnsTheFirstMatchingEntry) {
  const list entries = {"/x", "pub*", "/pub"};
  EXPECT_EQ(dir_list_match(entries, "pubs", 1), &entries[1]) << "the earlier entry wins";
  EXPECT_EQ(dir_list_match(entries, "pub/a", 1), &entries[2]) << "the pattern's * stops at '/'";
  EXPECT_EQ(dir_list_match(entries, "/pub/a", 0), &entries[2]);
  EXPECT_EQ(dir_list_match(entries, "pub/a", 0), nullptr) << "without bit 0 the entry's '/' counts";
  EXPECT_EQ(dir_list_match(entries, "other", 1), nullptr);
}

}  // namespace
}  // namespace voln
