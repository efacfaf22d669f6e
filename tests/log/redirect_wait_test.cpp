/*
 * Checks that a signal asking for the log to move is acted on inside a running wait without
 * cutting that wait short. For each kind of wait, the test thread blocks while a helper thread
 * signals it and watches for the new log file. Standard output is captured meanwhile, so both the
 * notice and the log's contents can be compared afterwards.
 */
#include "log/redirect_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "log/log.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void on_test_signal(int) { log_request_redirect("moved to `%s'.\n"); }

// A signal that asks for a log move in the middle of a two-second wait: the
// move happens while the wait is still under way, and the wait still lasts
// (about) its whole time instead of ending at the signal.
TEST(RedirectWait, SignalMovesTheLogAndTheWaitGoesOn) {
  int silent[2];
  ASSERT_EQ(::pipe(silent), 0);
  struct wait_case {
    const char* name;
    std::function<void()> wait;
  };
  const wait_case cases[] = {
      {"sleep", [] { sleep_keeping_log(2); }},
      {"poll on a silent pipe",
       [&] {
         pollfd p{silent[0], POLLIN, 0};
         EXPECT_EQ(poll_keeping_log(&p, 1, wait_clock::now() + std::chrono::seconds(2)), 0);
       }},
  };
  struct sigaction action {}, previous{};
  action.sa_handler = on_test_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // as the program's own handlers
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::in_scratch_dir work;
    ASSERT_TRUE(log_open((work.dir() / "main.log").c_str(), false));
    log_set_saving(true);
    log_printf("before\n");

    // Flushed first so that text already buffered in stdio reaches the real output and not the
    // capture file.
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    const int capture = ::open((work.dir() / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(capture, STDOUT_FILENO);

    std::atomic<bool> waiting{true};
    bool moved_while_waiting = false;
    const pthread_t waiter = pthread_self();
    const auto start = wait_clock::now();
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Aimed at the waiting thread, since a signal sent to the whole process could be delivered
      // to this one and leave the wait uninterrupted.
      pthread_kill(waiter, SIGUSR1);
      // 300 ms plus at most about 1200 ms ends the watch near 1500 ms, before the two-second wait
      // is due to finish.
      const auto limit = wait_clock::now() + std::chrono::milliseconds(1200);
      while (wait_clock::now() < limit && !std::filesystem::exists("voln-log"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      moved_while_waiting = std::filesystem::exists("voln-log") && waiting.load();
    });
    c.wait();
    waiting = false;
    // Taken before the join, so the helper's remaining time cannot lengthen the measured wait.
    const auto waited = wait_clock::now() - start;
    signaller.join();
    log_printf("after\n");

    // Pushes the notice into the capture file before standard output points back to its real
    // target.
    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(capture);
    log_finish();

    EXPECT_TRUE(moved_while_waiting);
    EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "the wait ended at the signal";
    EXPECT_EQ(contents(work.dir() / "stdout.txt"), "moved to `voln-log'.\n");
    EXPECT_EQ(contents("voln-log"), "before\nafter\n");
  }
  sigaction(SIGUSR1, &previous, nullptr);
  ::close(silent[0]);
  ::close(silent[1]);
}

}  // namespace
}  // namespace voln
