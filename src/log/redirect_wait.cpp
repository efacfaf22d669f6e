#include "log/redirect_wait.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "log/log.h"

namespace voln {

namespace {

// The signals whose handlers record a log move (startup installs them).
// They are held back between the look at the request and the wait, and let
// in only inside ppoll, so that none can arrive just before the wait begins
// and then sit unseen until it ends.
sigset_t redirect_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

timespec time_left(wait_clock::time_point deadline) {
  auto left = deadline - wait_clock::now();
  if (left < wait_clock::duration::zero()) left = wait_clock::duration::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

int poll_keeping_log(pollfd* fds, nfds_t count, std::optional<wait_clock::time_point> deadline) {
  const sigset_t held = redirect_signals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &held, &previous);
  int ready;
  for (;;) {
    log_poll_redirect();
    timespec left{};
    if (deadline) left = time_left(*deadline);
    ready = ppoll(fds, count, deadline ? &left : nullptr, &previous);
    if (!(ready == -1 && errno == EINTR)) break;
  }
  const int saved_errno = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  // A request that came with the last wakeup is not left for later.
  log_poll_redirect();
  errno = saved_errno;
  return ready;
}

redirect_signals_held::redirect_signals_held() {
  const sigset_t held = redirect_signals();
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

redirect_signals_held::~redirect_signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void sleep_keeping_log(int seconds) {
  if (seconds <= 0) return;
  // With nothing to watch the wait only ends at the deadline.
  (void)poll_keeping_log(nullptr, 0, wait_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace voln
