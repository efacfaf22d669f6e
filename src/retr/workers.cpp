#include "retr/workers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/redirect_wait.h"
#include "net/connection.h"
#include "retr/transfer_board.h"

namespace voln {

std::size_t per_server_cap(const options& opt, std::size_t workers) {
  // The wait is between the retrievals of one server: it gets one at a time.
  if (opt.wait > 0) return 1;
  return opt.serverconnections > 0 ? static_cast<std::size_t>(opt.serverconnections) : workers;
}

void run_workers(run_state& run, std::size_t workers, std::size_t per_server, const std::function<void()>& work) {
  // One worker is the caller itself: its messages go out as they come,
  // with no status line and no names to wait for, as a plain run's do.
  if (workers <= 1) return work();
  // Each worker may come back for its connection.
  run.connections.keep_at_most(std::max(IDLE_CONNECTIONS_PER_SERVER, per_server),
                               std::max(IDLE_CONNECTIONS_TOTAL, workers));
  transfer_board board;
  run.board = &board;
  run.names.activate();
  // The title names one URL; with several at once it keeps the first one.
  const std::function<void(std::string_view)> show_title = std::move(run.show_title);
  run.show_title = nullptr;
  // The workers leave the log-move signals to this thread, which only
  // waits for them to end: a signal never lands in a worker busy in a call
  // it does not wake from, to be seen only when that call returns.
  int ended[2];
  if (::pipe(ended) != 0) {
    log_message(log_kind::error, "pipe: %s\n", std::strerror(errno));
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    {
      redirect_signals_held held;
      for (std::size_t i = 0; i < workers; ++i)
        threads.emplace_back([&, done = ended[1]] {
          work();
          const char byte = 0;
          while (::write(done, &byte, 1) < 0 && errno == EINTR) {
          }
        });
    }
    for (std::size_t left = workers; left > 0;) {
      pollfd p{ended[0], POLLIN, 0};
      const auto now = wait_clock::now();
      board.refresh(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
      const int ready = poll_keeping_log(&p, 1, now + std::chrono::milliseconds(transfer_board::redraw_ms));
      // Should the wait itself fail, joining still waits for the workers.
      if (ready < 0) break;
      if (ready == 0) continue;
      char bytes[64];
      const ssize_t n = ::read(ended[0], bytes, std::min(sizeof bytes, left));
      if (n > 0) left -= static_cast<std::size_t>(n);
    }
    for (std::thread& t : threads) t.join();
    ::close(ended[0]);
    ::close(ended[1]);
  }
  run.board = nullptr;
  run.show_title = show_title;
}

}  // namespace voln
