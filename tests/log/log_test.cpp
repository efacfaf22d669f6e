/*
 * Checks the process-wide log by comparing three places a message can reach: the log file, the
 * saved copy in memory and standard output. The fixture opens main.log with saving on, and a
 * redirect later writes the saved copy into a fresh voln-log file, switches the log to it and ends
 * saving. A redirect can be made at once or requested, in which case the next log call, a poll or
 * log_finish carries it out. Tests that expect text on standard output put a stdout_capture in
 * place before the call and read it with finish().
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

#include "config/settings.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

// Many tests read the log while it is still open, so they rely on each message having reached the
// file when the call returns. A missing file reads as empty text.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Asks about the name itself without following links, so a dangling link counts as existing too.
bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// Points file descriptor 1 somewhere else until finish().
class stdout_redirect {
 public:
  // Text still in the stdio buffer belongs to the old target and must leave before descriptor 1
  // changes.
  explicit stdout_redirect(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~stdout_redirect() { restore(); }
  // May be called more than once: saved_ becomes -1 after the first time, so the destructor does
  // nothing after an explicit restore. The flush comes first so that buffered text still goes to
  // the temporary target.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// Collects what is written to standard output in a file.
class stdout_capture {
 public:
  explicit stdout_capture(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), redirect_(fd_) {}
  // Descriptor 1 is a duplicate of fd_, so it keeps working after this close until redirect_ is
  // destroyed right afterwards.
  ~stdout_capture() { ::close(fd_); }
  // Restoring flushes stdio into the file, so it has to come before the file is read.
  std::string finish() {
    redirect_.restore();
    return contents(path_);
  }

 private:
  // The order of the members matters: fd_ is opened from path_, and redirect_ needs fd_ open.
  std::string path_;
  int fd_;
  stdout_redirect redirect_;
};

// The %s takes the name of the file the log moved to.
constexpr const char* moved = "moved to `%s'.\n";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work.dir().path().empty());
    main_log = work.dir() / "main.log";
    ASSERT_TRUE(log_open(main_log.c_str(), false));
    // Opening standard output decides about saving by whether it is a terminal; for a named file
    // the tests ask for saving themselves, after the open.
    log_set_saving(true);
  }
  // Debug and verbosity are global and would carry over into the next test.
  void TearDown() override {
    log_finish();
    log_set_debug(false);
    log_set_verbosity(verbosity::verbose);
  }
  std::string capture_path() const { return work.dir() / "stdout.txt"; }

  testing::in_scratch_dir work;
  std::string main_log;
};

// A debug message with debug off reaches neither the file nor the copy. Turning saving off keeps
// what was saved so far and merely stops adding to it.
TEST_F(LogTest, SavesWhatItWrites) {
  log_printf("a %d\n", 1);
  log_printf("%s", "b");
  log_debug("hidden %d\n", 2);
  log_set_debug(true);
  log_debug("debug %s\n", "line");
  EXPECT_EQ(log_saved_text(), "a 1\nbdebug line\n");
  EXPECT_EQ(contents(main_log), "a 1\nbdebug line\n");
  log_set_saving(false);
  log_printf("not saved\n");
  EXPECT_EQ(log_saved_text(), "a 1\nbdebug line\n");
}

// Each kind of message against each verbosity: what the log says it wants,
// and what reaches it.
TEST_F(LogTest, MessagesAreWrittenAsTheVerbosityAsks) {
  struct kind_case {
    verbosity level;
    const char* wanted;   // letters of the kinds let out, in the order below
    const char* written;
  };
  // In the wanted column "!" stands for error_after_progress, whose written text is "<x>". Verbose
  // puts a line end before it, because a progress line may be open there; terse writes it without
  // one. Quiet lets out nothing but the always kind.
  const kind_case cases[] = {
      {verbosity::quiet, "A", "A"},
      {verbosity::terse, "AET!", "AET<x>"},
      {verbosity::verbose, "AED!", "AED\n<x>"},
  };
  const std::pair<log_kind, char> kinds[] = {{log_kind::always, 'A'},
                                             {log_kind::error, 'E'},
                                             {log_kind::detail, 'D'},
                                             {log_kind::terse, 'T'},
                                             {log_kind::error_after_progress, '!'}};
  // The saved copy runs on across the levels, so the expected text grows with it.
  std::string expected;
  for (const kind_case& c : cases) {
    log_set_verbosity(c.level);
    EXPECT_EQ(log_verbosity(), c.level);
    std::string wanted;
    for (const auto& [kind, letter] : kinds)
      if (log_wants(kind)) wanted += letter;
    EXPECT_EQ(wanted, c.wanted) << static_cast<int>(c.level);
    log_message(log_kind::always, "%s", "A");
    log_message(log_kind::error, "%c", 'E');
    log_message(log_kind::detail, "D");
    log_message(log_kind::terse, "T");
    log_message(log_kind::error_after_progress, "<%s>", "x");
    expected += c.written;
    EXPECT_EQ(log_saved_text(), expected) << static_cast<int>(c.level);
  }
  // The line end comes with a message too long for the stack buffer as well.
  const std::string long_text(5000, 'e');
  // The level is still verbose from the last row, which is why a line end is expected in front.
  log_message(log_kind::error_after_progress, "%s", long_text.c_str());
  expected += "\n" + long_text;
  EXPECT_EQ(log_saved_text(), expected);
  EXPECT_EQ(contents(main_log), expected);
}

TEST_F(LogTest, MessagesLargerThanTheHeadroomAreSavedWhole) {
  // 40000 bytes is more than the 32768-byte headroom, and the large text is beyond 5 MiB. The
  // brackets written around each text show a loss at either end.
  const std::string small(40000, 's');
  const std::string large(5 * 1024 * 1024 + 3, 'L');
  std::string expected;
  for (const std::string* text : {&small, &large, &small}) {
    log_printf("[%s]", text->c_str());
    expected += "[" + *text + "]";
  }
  EXPECT_EQ(log_saved_text(), expected);
  EXPECT_EQ(contents(main_log), expected);
}

TEST_F(LogTest, SavingStopsPastTenMegabytes) {
  // With small messages the buffer doubles ahead of a 32768-byte headroom:
  // the first message that starts past 8 MiB less the headroom makes it
  // 16 MiB and is saved; nothing after it is.
  const std::string line(999, 'x');
  std::size_t written = 0;
  for (int i = 0; i < 9000; ++i) {
    log_printf("%s\n", line.c_str());
    written += 1000;
  }
  const std::size_t saved = log_saved_text().size();
  // The limit is 8,355,840. Messages start at multiples of 1000, so the last one saved starts at
  // 8,356,000 and the copy ends at 8,357,000 bytes, well short of the 9,000,000 written.
  constexpr std::size_t last_start_limit = 8388608 - 32768;
  EXPECT_GT(saved - 1000, last_start_limit);
  EXPECT_LE(saved - 1000, last_start_limit + 1000);
  // A message is saved whole or not at all.
  EXPECT_EQ(saved % 1000, 0u);
  EXPECT_EQ(std::filesystem::file_size(main_log), written) << "everything is still written";
}

TEST_F(LogTest, SavingStopsPastTenMegabytesWithLargeMessages) {
  // Megabyte messages grow the buffer to fit: 1, 2, 4, 4, 8, 8, 8, 8, then
  // 16 MiB for the ninth, after which nothing more is kept.
  const std::string block(1000000, 'm');
  // Eight messages take 8,000,000 of 8,388,608 bytes; the ninth no longer fits, forces the last
  // growth and is still kept. Messages 10 and 11 leave the size at 9,000,000.
  for (int i = 1; i <= 11; ++i) {
    log_printf("%s", block.c_str());
    EXPECT_EQ(log_saved_text().size(), std::size_t(std::min(i, 9)) * 1000000) << "after message " << i;
  }
}

// The replay goes to the same log, so the first two lines appear twice. It also empties the copy
// and ends saving, so "three" is written once and not kept.
TEST_F(LogTest, ReplayWritesTheCopyAndStopsSaving) {
  log_printf("one\n");
  log_printf("two\n");
  log_replay_saved();
  EXPECT_TRUE(log_saved_text().empty());
  log_printf("three\n");
  EXPECT_TRUE(log_saved_text().empty());
  EXPECT_EQ(contents(main_log), "one\ntwo\none\ntwo\nthree\n");
}

TEST_F(LogTest, RedirectMovesTheLogIntoAFreshFile) {
  struct redirect_case {
    std::vector<std::string> present;
    std::string chosen;
  };
  // The first free name is taken, counting up from the bare one, and files already present keep
  // their contents.
  const std::vector<redirect_case> cases = {
      {{}, "voln-log"},
      {{"voln-log"}, "voln-log.1"},
      {{"voln-log", "voln-log.1"}, "voln-log.2"},
  };
  for (const auto& c : cases) {
    for (const std::string& name : c.present) std::ofstream(name) << "keep";
    // The previous row closed the log and its redirect ended saving, so both are set up again;
    // opening without append also empties main.log.
    ASSERT_TRUE(log_open(main_log.c_str(), false));
    log_set_saving(true);
    log_printf("first\n");

    stdout_capture out(capture_path());
    log_redirect(moved);
    EXPECT_EQ(out.finish(), "moved to `" + c.chosen + "'.\n");

    log_printf("later\n");
    // "first" comes from the saved copy, as it was written before the move; the old log keeps it
    // too but gets nothing further.
    EXPECT_EQ(contents(c.chosen), "first\nlater\n");
    EXPECT_EQ(contents(main_log), "first\n");
    for (const std::string& name : c.present) EXPECT_EQ(contents(name), "keep") << name;

    // Saving ended with the move: another request changes nothing.
    log_redirect(moved);
    log_printf("last\n");
    EXPECT_EQ(contents(c.chosen), "first\nlater\nlast\n");
    // A second move would have taken the next number, such as voln-log.1 when no file was present
    // at the start.
    EXPECT_FALSE(exists("voln-log." + std::to_string(c.present.size() + 1)));

    log_finish();
    // The next row must find just the files it creates itself. rfind with position 0 tests for the
    // prefix alone.
    for (const auto& entry : std::filesystem::directory_iterator("."))
      if (entry.path().filename().string().rfind("voln-log", 0) == 0) std::filesystem::remove(entry.path());
  }
}

// Without a saved copy there is nothing to carry over, so the request is ignored: no file, no
// announcement, and the log stays where it was.
TEST_F(LogTest, RedirectDoesNothingWithoutSaving) {
  log_set_saving(false);
  log_printf("only\n");
  stdout_capture out(capture_path());
  log_redirect(moved);
  EXPECT_EQ(out.finish(), "");
  EXPECT_FALSE(exists("voln-log"));
  log_printf("still here\n");
  EXPECT_EQ(contents(main_log), "only\nstill here\n");
}

TEST_F(LogTest, RedirectFailureSilencesTheLog) {
  // A working directory that has vanished refuses every new file, whoever
  // the user is.
  const std::string gone = work.dir() / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // main.log was opened before the directory vanished, so writing to it still works.
  log_printf("before\n");

  stdout_capture out(capture_path());
  log_redirect(moved);
  log_printf("into nowhere\n");
  // The error comes first and the move is announced all the same. After that the log has no
  // target: the next message reaches neither standard output nor the old file.
  EXPECT_EQ(out.finish(), "voln: voln-log: No such file or directory\nmoved to `voln-log'.\n");
  EXPECT_EQ(contents(main_log), "before\n");
  EXPECT_TRUE(log_saved_text().empty());
}

// Just "%%" and "%s" are replaced. "%d" and "%n" must come out as plain text; handed to printf
// they would read arguments that do not exist, and %n would write through one.
TEST_F(LogTest, RedirectMessageIsNotAFormat) {
  stdout_capture out(capture_path());
  log_redirect("100%% moved, %d %n kept: %s\n");
  EXPECT_EQ(out.finish(), "100% moved, %d %n kept: voln-log\n");
  EXPECT_TRUE(exists("voln-log"));
}

// The pending move is carried out before the next message is written, so "after" lands in the new
// file alone.
TEST_F(LogTest, RequestedRedirectHappensAtTheNextMessage) {
  log_printf("before\n");
  stdout_capture out(capture_path());
  log_request_redirect(moved);
  EXPECT_FALSE(exists("voln-log")) << "the request itself opens nothing";
  log_printf("after\n");
  EXPECT_EQ(out.finish(), "moved to `voln-log'.\n");
  EXPECT_EQ(contents("voln-log"), "before\nafter\n");
  EXPECT_EQ(contents(main_log), "before\n");
}

// A signal handler gets no argument of ours, so the text has to sit in static storage and be
// complete before the signal can arrive.
char handler_message[100];

// Opening files or using stdio is not allowed in a handler, so it just records the request and
// leaves the work to a later log call.
void on_test_signal(int) {
  log_request_redirect(handler_message);
}

TEST_F(LogTest, RequestFromASignalHandler) {
  // The doubled percent sign leaves a "%s" in the finished text for the redirect to fill with the
  // file name.
  std::snprintf(handler_message, sizeof handler_message, "%s received, to `%%s'.\n", "SIGUSR1");
  log_printf("before\n");
  auto previous = std::signal(SIGUSR1, on_test_signal);
  ASSERT_NE(previous, SIG_ERR);
  stdout_capture out(capture_path());
  // raise returns after the handler has run, so the old handler can be put back at once.
  std::raise(SIGUSR1);
  std::signal(SIGUSR1, previous);
  EXPECT_FALSE(exists("voln-log"));
  // The pending move is handled before the debug switch is looked at: the file appears, yet this
  // text is not in it.
  log_debug("debug is off, but the request is carried out\n");
  EXPECT_TRUE(exists("voln-log"));
  log_poll_redirect();  // nothing pending any more
  EXPECT_EQ(out.finish(), "SIGUSR1 received, to `voln-log'.\n");
  EXPECT_FALSE(exists("voln-log.1"));
  EXPECT_EQ(contents("voln-log"), "before\n");
}

// A poll carries out the move without any message having to be written.
TEST_F(LogTest, PollCarriesOutAPendingRequest) {
  log_printf("before\n");
  stdout_capture out(capture_path());
  log_request_redirect(moved);
  log_poll_redirect();
  EXPECT_EQ(out.finish(), "moved to `voln-log'.\n");
  EXPECT_EQ(contents("voln-log"), "before\n");
}

// Closing is the last chance for a pending move, so the saved text must reach the new file before
// the log goes away.
TEST_F(LogTest, FinishCarriesOutARequestMadeAfterTheLastMessage) {
  log_printf("last message\n");
  stdout_capture out(capture_path());
  log_request_redirect(moved);
  log_finish();
  EXPECT_EQ(out.finish(), "moved to `voln-log'.\n");
  EXPECT_EQ(contents("voln-log"), "last message\n");
}

// The log may be reopened without a log_finish in between; the flag chooses between appending and
// starting empty.
TEST_F(LogTest, OpenAppendsOrTruncates) {
  log_printf("first");
  ASSERT_TRUE(log_open(main_log.c_str(), true));
  log_printf(" second");
  EXPECT_EQ(contents(main_log), "first second");
  ASSERT_TRUE(log_open(main_log.c_str(), false));
  log_printf("fresh");
  EXPECT_EQ(contents(main_log), "fresh");
}

// With no log open, messages fall back to standard output and are not saved.
TEST_F(LogTest, MessagesBeforeOpeningGoToStandardOutput) {
  log_finish();
  stdout_capture out(capture_path());
  log_printf("early %s\n", "message");
  EXPECT_EQ(out.finish(), "early message\n");
  EXPECT_TRUE(log_saved_text().empty());
}

TEST_F(LogTest, StandardOutputIsSavedOnlyOnATerminal) {
  log_finish();
  {
    stdout_capture out(capture_path());
    ASSERT_TRUE(log_open(nullptr, false));
    log_printf("to a file\n");
    EXPECT_EQ(out.finish(), "to a file\n");
    EXPECT_TRUE(log_saved_text().empty());
    log_finish();
  }

  // A pseudo-terminal stands in for a real one. O_NOCTTY keeps it from becoming the controlling
  // terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  {
    // The terminal must be on descriptor 1 before log_open looks at it. The scope ends before the
    // checks, so test output goes to the real standard output again.
    stdout_redirect onto_terminal(terminal);
    ASSERT_TRUE(log_open(nullptr, false));
    log_printf("on a terminal\n");
  }
  EXPECT_EQ(log_saved_text(), "on a terminal\n");
  log_finish();
  ::close(terminal);
  ::close(master);
}

// The reason goes to standard error, since there is no log to write it to.
TEST(LogOpen, FailureIsReportedAndReturned) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log_open("/nonexistent-voln-dir/x.log", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "/nonexistent-voln-dir/x.log: No such file or directory\n");
}

// Threads that write inside blocks never mix their lines: each block comes
// out whole, and a nested block joins the one around it.
TEST_F(LogTest, ParallelBlocksComeOutWhole) {
  constexpr int threads = 6;
  constexpr int lines = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      // Held for the thread's whole run. The inner block in the middle must not release the
      // gathered lines when it ends, or another thread's lines could slip in between.
      log_block block;
      for (int i = 0; i < lines; ++i) {
        if (i == lines / 2) {
          log_block inner;
          log_printf("thread %d inner\n", t);
        }
        log_printf("thread %d line %d\n", t, i);
      }
    });
  // This line belongs to no block, so it may come out before, between or after the blocks, but not
  // inside one.
  log_printf("outside\n");
  for (std::thread& w : workers) w.join();
  log_finish();

  std::istringstream in(contents(main_log));
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  // 6 threads with 200 lines and one inner line each, plus the outside line: 6 * 201 + 1 = 1207.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * (lines + 1) + 1));
  std::size_t i = 0;
  std::vector<bool> seen(threads, false);
  while (i < got.size()) {
    if (got[i] == "outside") {
      ++i;
      continue;
    }
    int t = -1;
    ASSERT_EQ(std::sscanf(got[i].c_str(), "thread %d", &t), 1) << got[i];
    // The range is tested before seen[t] is read, and a thread that turns up a second time means
    // its block was split.
    ASSERT_TRUE(t >= 0 && t < threads && !seen[t]) << got[i];
    seen[t] = true;
    for (int n = 0; n < lines; ++n, ++i) {
      if (n == lines / 2) {
        ASSERT_EQ(got[i++], "thread " + std::to_string(t) + " inner");
      }
      ASSERT_EQ(got[i], "thread " + std::to_string(t) + " line " + std::to_string(n));
    }
  }
}

// A log move asked for while a block is gathered lands the whole block in
// the new file, and the saved copy replays what came before it.
TEST_F(LogTest, ParallelBlockAfterARequestedMoveGoesToTheNewFile) {
  log_printf("before\n");
  stdout_capture out(capture_path());
  {
    // Text inside a block is held back until the block ends. The move is done at that point, so
    // even the line logged before the request goes to the new file and not to main.log.
    log_block block;
    log_printf("in the block\n");
    log_request_redirect(moved);
  }
  EXPECT_EQ(out.finish(), "moved to `voln-log'.\n");
  log_finish();
  EXPECT_EQ(contents(main_log), "before\n");
  EXPECT_EQ(contents("voln-log"), "before\nin the block\n");
}

}  // namespace
}  // namespace voln
