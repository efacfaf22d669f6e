/*
 * Runs startup files written to a temporary directory and checks both the settings they produce
 * and the exact messages on each stream. Further tests cover how VOLNRC and HOME select the user's
 * file, and the complete load, which resets the settings before it reads anything. Running a
 * single file only adds to the current settings, so the fixture resets them first and clears the
 * environment variables that could bring in outside values.
 */
#include "config/startup_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/settings.h"
#include "util/files.h"

namespace voln {
namespace {

using namespace std::string_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class StartupFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/voln-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // The environment is settled before reset_settings below, because the reset reads no_proxy.
    unsetenv("no_proxy");
    unsetenv("VOLNRC");
    setenv("HOME", dir.c_str(), 1);
    reset_settings();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    unsetenv("VOLNRC");
    reset_settings();
  }

  // Binary mode matters here: the tests count on carriage returns and NUL bytes reaching the file
  // unchanged.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs the file, keeping what it printed on each stream.
  void run(const std::string& path) {
    CaptureStdout();
    CaptureStderr();
    run_startup_file(path);
    // Text may still sit in the stdio buffer; flushing moves it into the capture before that is
    // closed.
    std::fflush(stdout);
    err = GetCapturedStderr();
    out = GetCapturedStdout();
  }

  std::string dir;
  std::string out;
  std::string err;
};

TEST_F(StartupFileTest, ErrorsNameTheLineAndLaterLinesStillApply) {
  // "tries" is not a command, and a "#" after a value belongs to it, so "on # comment" is neither
  // on nor off. "Use-Proxy" does reach useproxy, as case and hyphens are ignored. Comment and
  // blank lines count towards the reported numbers, and the last line applies without a line feed.
  const std::string path = write("rc",
                                 "# comment\n"
                                 "\n"
                                 "quiet = yes\n"
                                 "tries = 3\n"
                                 "numtries = 7\r\n"
                                 "   # indented comment\n"
                                 "quota = 5kb\n"
                                 "quiet = on # comment\n"
                                 "tries3 = 1\n"
                                 "Use-Proxy = off\n"
                                 "verbose=on");  // no final line feed
  run(path);
  EXPECT_EQ(err, "voln: quiet: Please specify on or off.\n"
                 "voln: Error in " + path + " at line 3.\n"
                 "voln: Error in " + path + " at line 4.\n"
                 "voln: Error in " + path + " at line 7.\n"
                 "voln: quiet: Please specify on or off.\n"
                 "voln: Error in " + path + " at line 8.\n"
                 "voln: Error in " + path + " at line 9.\n");
  // A bad value is explained on stdout for quota but on stderr for quiet, while the "Error in"
  // line goes to stderr for both.
  EXPECT_EQ(out, "quota: Invalid specification `5kb'\n");
  EXPECT_EQ(settings.numtries, 7);
  // Both quiet lines were refused, so the default is untouched.
  EXPECT_EQ(settings.quiet, 0);
  EXPECT_EQ(settings.quota, 0);
  EXPECT_EQ(settings.useproxy, 0);
  EXPECT_EQ(settings.verbose, 1);
}

TEST_F(StartupFileTest, OneCarriageReturnBeforeTheLineFeedIsDropped) {
  run(write("rc", "quiet = on\r\nuseragent = agent \r\r\nheader = A: b\r\n"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(settings.quiet, 1);
  // Of the two carriage returns only the one next to the line feed goes; the space and the other
  // one stay in the value.
  EXPECT_EQ(settings.useragent, "agent \r");
  // The line ending was already removed from the value, so this "\r\n" is added when the header is
  // stored.
  EXPECT_EQ(settings.header, "A: b\r\n");
}

TEST_F(StartupFileTest, LongLines) {
  // 1048576 characters, far beyond a typical line buffer. If long lines were split, the line
  // numbers and the stored value would both be wrong.
  const std::string long_value(1 << 20, 'x');
  const std::string path = write("rc", std::string(1 << 20, 'a') + "\nuseragent = " + long_value + "\nquiet=1\n");
  run(path);
  EXPECT_EQ(err, "voln: Error in " + path + " at line 1.\n");
  EXPECT_EQ(settings.useragent, long_value);
  EXPECT_EQ(settings.quiet, 1);
}

TEST_F(StartupFileTest, BinaryContentIsReportedLineByLine) {
  std::mt19937 random(12345);
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk.push_back(static_cast<char>(random() & 0xff));
  // The s suffix keeps the NUL bytes; a plain literal would end at the first one. "quiet = on"
  // before a NUL applies, while "quiet" cut off before its "=" is an error. The leading line feed
  // ends the random part, so these lines stand on their own.
  junk += "\nquiet = on\0tail\nquiet\0= on\n\xff\xfe = on\nverbose = on"s;
  const std::string path = write("rc", junk);
  run(path);
  EXPECT_EQ(settings.quiet, 1);  // the text of a line ends at a NUL byte
  EXPECT_EQ(settings.verbose, 1);
  // Every complaint carries a line number inside the file.
  std::int64_t lines = 1;
  // Starts at one because the last line has no line feed, so the total is also the number of the
  // "verbose = on" line.
  for (char c : junk) lines += c == '\n';
  const std::string prefix = "voln: Error in " + path + " at line ";
  std::size_t pos = 0;
  int reports = 0;
  while ((pos = err.find(prefix, pos)) != std::string::npos) {
    // Moves past the prefix so that strtoll starts at the digits and the next search does not find
    // the same message.
    pos += prefix.size();
    std::int64_t n = std::strtoll(err.c_str() + pos, nullptr, 10);
    EXPECT_GE(n, 1);
    // The last line is valid, so the highest number that may be reported is the one before it.
    EXPECT_LE(n, lines - 1);
    ++reports;
  }
  EXPECT_GE(reports, 2);
  // The two lines sure to fail are the "quiet" cut short by a NUL and, one further on, the name
  // made of bytes 0xff and 0xfe.
  EXPECT_NE(err.find(prefix + std::to_string(lines - 2) + ".\n"), std::string::npos);
  EXPECT_NE(err.find(prefix + std::to_string(lines - 1) + ".\n"), std::string::npos);
}

TEST_F(StartupFileTest, UnreadableFileIsReportedAndSkipped) {
  const std::string path = dir + "/missing";
  run(path);
  EXPECT_EQ(err, "voln: Cannot read " + path + " (No such file or directory).\n");
}

// The file VOLNRC or HOME point to; a missing named file is not a choice.
std::optional<std::string> chosen() {
  // A leftover value shows that the function clears the path when there is no file to choose.
  std::optional<std::string> path = "stale";
  // Having no file still counts as success; false is kept for a VOLNRC that names a missing one.
  EXPECT_TRUE(user_startup_file(path));
  return path;
}

TEST_F(StartupFileTest, UserFileChoice) {
  EXPECT_EQ(chosen(), std::nullopt);  // HOME without .volnrc

  const std::string home_rc = write(".volnrc", "");
  EXPECT_EQ(chosen(), home_rc);

  setenv("VOLNRC", "", 1);  // empty counts as unset
  EXPECT_EQ(chosen(), home_rc);

  const std::string named = write("other", "");
  // Both files exist now, so this shows that VOLNRC wins over HOME.
  setenv("VOLNRC", named.c_str(), 1);
  EXPECT_EQ(chosen(), named);

  unsetenv("VOLNRC");
  unsetenv("HOME");
  EXPECT_EQ(chosen(), std::nullopt);
  EXPECT_EQ(home_directory(), std::nullopt);
  setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(home_directory(), dir);
}

TEST_F(StartupFileTest, NamedUserFileThatIsMissingEndsTheProgram) {
  const std::string missing = dir + "/nothing-here";
  setenv("VOLNRC", missing.c_str(), 1);
  std::optional<std::string> path;
  CaptureStderr();
  EXPECT_FALSE(user_startup_file(path));
  EXPECT_EQ(GetCapturedStderr(), "voln: " + missing + ": No such file or directory.\n");
  CaptureStderr();
  // The full load must pass the failure on, with the same message and nothing added.
  EXPECT_FALSE(load_startup_files());
  EXPECT_EQ(GetCapturedStderr(), "voln: " + missing + ": No such file or directory.\n");
  unsetenv("VOLNRC");
}

TEST_F(StartupFileTest, LoadingStartsFromDefaultsAndReadsTheUserFile) {
  // Commands in an installed system file would mix with the values expected below.
  if (path_exists(system_startup_file())) GTEST_SKIP() << "a system startup file is installed";
  // Must be gone afterwards, which proves that the load resets the settings first.
  settings.numtries = 99;
  setenv("no_proxy", "a, b", 1);
  // noproxy adds to the two names from the environment, giving a, b, c in that order, and "inf" is
  // stored as 0.
  write(".volnrc", "noproxy = c\nreclevel = inf\n");
  CaptureStderr();
  EXPECT_TRUE(load_startup_files());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(settings.numtries, 20);
  EXPECT_EQ(settings.reclevel, 0);
  EXPECT_EQ(settings.verbose, -1);
  EXPECT_EQ(settings.noproxy, (std::vector<std::string>{"a", "b", "c"}));
  unsetenv("no_proxy");
}

TEST_F(StartupFileTest, NoFilesAtAllIsSilent) {
  if (path_exists(system_startup_file())) GTEST_SKIP() << "a system startup file is installed";
  // With no HOME and no VOLNRC there is no user file to look for, and the load still succeeds with
  // plain defaults.
  unsetenv("HOME");
  CaptureStderr();
  EXPECT_TRUE(load_startup_files());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(settings.numtries, 20);
  setenv("HOME", dir.c_str(), 1);
}

// Compares the text, not the pointers, and needs no fixture because no file is touched.
TEST(SystemStartupFile, IsTheConfiguredPath) { EXPECT_STREQ(system_startup_file(), VOLN_SYSTEM_VOLNRC); }

}  // namespace
}  // namespace voln
