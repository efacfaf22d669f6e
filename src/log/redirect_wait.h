// Waits that carry out a log move a signal asks for while they wait.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <optional>

namespace voln {

using wait_clock = std::chrono::steady_clock;

// poll() until `deadline` (none: without limit). A log move recorded by a
// signal handler meanwhile is carried out at once, and the wait goes on to
// the same deadline. Result as poll's, but never EINTR: >0 ready, 0 the
// deadline passed, -1 with errno set.
int poll_keeping_log(pollfd* fds, nfds_t count, std::optional<wait_clock::time_point> deadline);

// While one lives, the signals that ask for a log move are held back from
// the calling thread, and threads it starts meanwhile inherit that: the
// signals then go to a thread that waits in poll_keeping_log, never to one
// that sits in a call no signal wakes.
class redirect_signals_held {
 public:
  redirect_signals_held();
  ~redirect_signals_held();
  redirect_signals_held(const redirect_signals_held&) = delete;
  redirect_signals_held& operator=(const redirect_signals_held&) = delete;

 private:
  sigset_t previous_;
};

// Sleeps `seconds` (none when 0 or less); a log move asked for meanwhile is
// carried out and the sleep goes on for the rest of its time.
void sleep_keeping_log(int seconds);

}  // namespace voln
