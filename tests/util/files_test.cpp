#include "util/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "util/scratch_dir.h"

namespace voln {
namespace {

using testing::in_scratch_dir;
using testing::scratch_dir;

// The temporary stream is closed at the end of the statement, so the single byte "x" is on disk
// when this returns. Later checks compare against that byte to show that a file was not written
// to.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A file that cannot be opened reads as an empty string, so comparing with "x" also fails when the
// file is gone.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// stat follows links, so a link to a directory counts as one; a missing path gives false.
bool is_dir(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(work.dir().path().empty()); }

  // Built anew for each test. Its destructor changes back to the previous directory before the
  // scratch directory inside it is deleted.
  in_scratch_dir work;
};

TEST(SimplifyPath, ResolvesDotsAndSlashes) {
  struct path_case {
    std::string path, simplified;
  };
  // A ".." that removes the first component, or finds nothing to remove, leaves a root slash:
  // "a/../b" becomes "/b" and "../a" becomes "/a", while "a/b/.." still has "a" to keep. Names
  // that merely start with dots, such as "..x" and "...", are ordinary components.
  const std::vector<path_case> cases = {
      {"", ""},
      {"a/b/../c", "a/c"},
      {"a/./b/", "a/b"},
      {"//a", "/a"},
      {"a/b/..", "a"},
      {"a/../b", "/b"},
      {"/..", "/"},
      {"/a/.", "/a"},
      {"../../x", "/x"},
      {".", "/"},
      {"..", "/"},
      {"./a", "a"},
      {"../a", "/a"},
      {"./.././a", "/a"},
      {"/", "/"},
      {"a", "a"},
      {"a/b/", "a/b"},
      {"a//b///c", "a/b/c"},
      {"/a/b/../../c", "/c"},
      {"/a/..", "/"},
      {"a/../../b", "/b"},
      {"a/b/./c/./", "a/b/c"},
      {"x/./", "x"},
      {"a/.hidden/..x/...", "a/.hidden/..x/..."},
      {"dir/file.html", "dir/file.html"},
      {"/~user/./a/../b.html", "/~user/b.html"},
  };
  for (const auto& c : cases) {
    // simplify_path rewrites its argument in place, so it gets a copy and the row keeps the input
    // for the failure message.
    std::string path = c.path;
    simplify_path(path);
    EXPECT_EQ(path, c.simplified) << "path: \"" << c.path << '"';
  }
}

TEST(FileSuffix, TextAfterTheLastDotOfTheLastComponent) {
  struct suffix_case {
    std::string_view path;
    std::optional<std::string> suffix;
  };
  // The optional separates no suffix from an empty one: "file." gives "", "noext" gives nothing. A
  // dot before the last slash does not count, as in "dir.d/file".
  const std::vector<suffix_case> cases = {
      {"a.tar.gz", "gz"},     {"dir.d/file", std::nullopt}, {"file.", ""},
      {".htaccess", "htaccess"}, {"noext", std::nullopt},   {"/x.y/z.html", "html"},
      {"", std::nullopt},     {"dir.d/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_suffix(c.path), c.suffix) << "path: \"" << c.path << '"';
}

// Two calls in a row return "voln-log.2", which shows that asking for a name neither creates nor
// reserves it; the test has to occupy each name itself.
TEST_F(FilesTest, NumberedNameTakesTheFirstFreeName) {
  EXPECT_EQ(numbered_name("voln-log"), "voln-log");
  touch("voln-log");
  EXPECT_EQ(numbered_name("voln-log"), "voln-log.1");
  touch("voln-log.1");
  EXPECT_EQ(numbered_name("voln-log"), "voln-log.2");
  // A gap is filled before the counter goes on.
  touch("voln-log.3");
  EXPECT_EQ(numbered_name("voln-log"), "voln-log.2");
  // A dangling link still occupies its name.
  ASSERT_EQ(::symlink("nowhere", "voln-log.2"), 0);
  EXPECT_EQ(numbered_name("voln-log"), "voln-log.4");
}

TEST_F(FilesTest, ExistenceTests) {
  touch("file");
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  struct exist_case {
    const char* path;
    bool exists, non_directory;
  };
  // The dangling link counts as existing and as a non-directory, so both functions must judge the
  // link itself. Following it would report a missing file.
  const std::vector<exist_case> cases = {
      {"file", true, true}, {"dir", true, false}, {"dangling", true, false}, {"missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
    EXPECT_EQ(is_non_directory(c.path), c.non_directory) << c.path;
  }
}

TEST_F(FilesTest, CreateDirectoryPathMakesTheMissingDirectories) {
  ASSERT_EQ(::mkdir("a", 0755), 0);
  EXPECT_EQ(create_directory_path("a/b/c", 0700), 0);
  EXPECT_TRUE(is_dir("a/b"));
  EXPECT_TRUE(is_dir("a/b/c"));
  struct stat info;
  ASSERT_EQ(::stat("a/b/c", &info), 0);
  // The mask drops the file type bits. 0700 has no group or other bits, so a umask such as 022 or
  // 077 leaves it whole and the comparison can be exact.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(create_directory_path("a/b/c", 0755), 0) << "an existing path is fine";
  // The trailing slash must not count as one more, empty directory to make.
  EXPECT_EQ(create_directory_path("p/q/", 0755), 0);
  EXPECT_TRUE(is_dir("p/q"));
  const std::string absolute = work.dir() / "abs/x";
  EXPECT_EQ(create_directory_path(absolute, 0755), 0);
  EXPECT_TRUE(is_dir(absolute));
}

TEST_F(FilesTest, CreateDirectoryPathWhileOthersMakeTheSameDirectories) {
  // Threads let go at once on paths that share every directory but the
  // last, round after round on fresh ones: each must succeed, whichever
  // makes a shared directory.
  constexpr int threads = 16;
  constexpr int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    const std::string top = std::to_string(round) + "r";
    std::atomic<int> waiting{threads};
    std::atomic<int> failed{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&, t] {
        const std::string path = top + "/a/b/c/" + std::to_string(t % 4);
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        if (create_directory_path(path, 0755) != 0) ++failed;
      });
    for (std::thread& t : running) t.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    EXPECT_TRUE(is_dir(top + "/a/b/c/3"));
  }
}

TEST_F(FilesTest, CreateDirectoryPathFailsOnAFileInTheWay) {
  touch("a");
  EXPECT_EQ(create_directory_path("a/b/c", 0755), -1);
  EXPECT_FALSE(path_exists("a/b"));
  ASSERT_EQ(::symlink("nowhere", "link"), 0);
  // The dangling link occupies the name "link" without leading to a directory, so nothing can be
  // created below it.
  EXPECT_EQ(create_directory_path("link/b", 0755), -1);
  // The last component being a file is left alone: that is the caller's call.
  touch("f");
  EXPECT_EQ(create_directory_path("f", 0755), 0);
}

TEST_F(FilesTest, RemoveSymlinkRemovesOnlyLinks) {
  touch("target");
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  touch("dir/inside");
  ASSERT_EQ(::symlink("target", "to_file"), 0);
  ASSERT_EQ(::symlink("dir", "to_dir"), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  for (const char* link : {"to_file", "to_dir", "dangling"}) {
    EXPECT_EQ(remove_symlink(link), symlink_removal::removed) << link;
    EXPECT_FALSE(path_exists(link)) << link;
  }
  EXPECT_EQ(contents("target"), "x") << "the link's target is untouched";
  EXPECT_TRUE(path_exists("dir/inside"));
  for (const char* other : {"target", "dir"}) {
    EXPECT_EQ(remove_symlink(other), symlink_removal::none) << other;
    EXPECT_TRUE(path_exists(other)) << other;
  }
  // A missing path gives the same answer as a file or directory that was left in place: none means
  // only that no link was removed.
  EXPECT_EQ(remove_symlink("missing"), symlink_removal::none);
}

TEST_F(FilesTest, OpenForWritingWritesOnlyRegularFiles) {
  touch("outside");
  ASSERT_EQ(::symlink("outside", "link"), 0);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  std::ofstream("kept") << "old";
  struct row {
    const char* name;
    bool append;
    int error;             // 0: opened
    const char* contents;  // after writing "new" when opened
  };
  // The rows run in order and share files. "kept" starts as "old", the truncating row leaves
  // "new", and the appending row then makes it "newnew"; swapping those two would change both
  // results.
  const row rows[] = {
      {"fresh", false, 0, "new"},
      {"kept", false, 0, "new"},
      {"kept", true, 0, "newnew"},
      {"link", false, ELOOP, nullptr},
      {"link", true, ELOOP, nullptr},
      {"fifo", false, not_regular_file, nullptr},  // no reader: must not wait for one
      {"fifo", true, not_regular_file, nullptr},
      {"dir", false, EISDIR, nullptr},
  };
  ::alarm(20);  // a hanging open ends the test instead of stalling the suite
  for (const row& r : rows) {
    int error = 0;
    file_ptr file = open_for_writing(r.name, r.append, error);
    EXPECT_EQ(file != nullptr, r.error == 0) << r.name;
    if (!file) {
      EXPECT_EQ(error, r.error) << r.name << ": " << file_error_text(error);
      continue;
    }
    std::fputs("new", file.get());
    // Written text may still sit in the stream's buffer, so the stream is closed before contents
    // reads the file through a second one.
    ASSERT_TRUE(close_stream(file));
    EXPECT_EQ(contents(r.name), r.contents) << r.name;
  }
  ::alarm(0);
  EXPECT_EQ(contents("outside"), "x") << "nothing is written through the link";
  EXPECT_EQ(file_error_text(not_regular_file), "not a regular file");
}

TEST_F(FilesTest, SetFileTimeSetsBothTimes) {
  touch("file");
  EXPECT_TRUE(set_file_time("file", 1000000000));
  struct stat info;
  ASSERT_EQ(::stat("file", &info), 0);
  EXPECT_EQ(info.st_mtime, 1000000000);
  EXPECT_EQ(info.st_atime, 1000000000);

  // Cleared first, so that ENOENT below must come from this call.
  errno = 0;
  EXPECT_FALSE(set_file_time("missing", 1000000000));
  EXPECT_EQ(errno, ENOENT);
}

TEST(WriteFully, WritesEverythingOrSaysItFailed) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // 4000 bytes fit in an empty pipe's buffer on Linux, so the write can finish although nothing
  // reads until later in this same thread.
  const std::string data(4000, 'x');
  EXPECT_TRUE(write_fully(ends[1], data));
  EXPECT_TRUE(write_fully(ends[1], ""));
  // One byte larger than the data, so a stray byte from the empty write would show up in the
  // count.
  std::string got(data.size() + 1, '\0');
  EXPECT_EQ(read(ends[0], got.data(), got.size()), static_cast<ssize_t>(data.size()));
  // The read end takes no writes: a failure, errno kept.
  errno = 0;
  EXPECT_FALSE(write_fully(ends[0], "y"));
  EXPECT_EQ(errno, EBADF);
  close(ends[0]);
  close(ends[1]);
}

TEST(ClockText, TwoDigitFields) {
  const std::string text = clock_text();
  // The seconds may start with 6, so a leap second shown as 60 passes.
  EXPECT_TRUE(std::regex_match(text, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]"))) << text;
}

TEST(UserLoginName, KnowsTheCurrentUser) {
  auto name = user_login_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace voln
