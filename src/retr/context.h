// What one run accumulates, and what one transfer carries down the layers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/host_cache.h"
#include "retr/progress_bar.h"
#include "retr/rate_limit.h"
#include "url/cookie_jar.h"
#include "url/local_names.h"

namespace voln {

struct recursion_state;  // kept by recursive retrieval; this layer only carries it
class tls_client;        // net/tls.h
class transfer_board;    // retr/transfer_board.h

// FTP retrievals under way, by server ("host:port"): a server that turns a
// login away while another of them works there takes no more at once. A
// count of open logins alone would miss the moment between one URL's login
// and the next, when the server may still count the old one.
class server_census {
 public:
  void add(const std::string& server, int change) {
    std::lock_guard lock(lock_);
    if ((held_[server] += change) <= 0) held_.erase(server);
  }
  int held(const std::string& server) {
    std::lock_guard lock(lock_);
    const auto found = held_.find(server);
    return found == held_.end() ? 0 : found->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> held_;
};

// Owned by the program's entry and handed down: nothing here is a global.
// Transfers running side by side share it: the counters are atomic, the
// caches guard themselves, and what is made once goes under `once_lock`.
struct run_state {
  std::atomic<std::int64_t> downloaded = 0;  // bytes of the files saved so far
  std::atomic<int> numfiles = 0;             // files saved so far
  std::FILE* output = nullptr;  // the output document's stream, when one was named
  host_cache hosts;
  std::optional<std::string> email;  // default_email, asked for once
  // Only the very first try of the run goes out without the configured wait.
  std::atomic<bool> first_http_attempt = true;
  std::atomic<bool> first_ftp_attempt = true;
  // A write to the local file system failed in a way every later file
  // would meet too (a full disk): no more work is handed out. 1 once that
  // happened, 2 once the run said that it stops.
  std::atomic<int> local_failure = 0;
  // Shows the URL being fetched in the task list; may be empty.
  std::function<void(std::string_view)> show_title;
  // What the recursion remembers across documents; null when the run keeps none.
  recursion_state* recursion = nullptr;
  // The trust settings of every https connection, made at the first one.
  std::shared_ptr<tls_client> tls;
  // Held while the e-mail address or the trust settings are made.
  std::mutex once_lock;
  // Local names the running transfers have taken.
  name_registry names;
  // The status line of transfers running side by side; null while they run
  // one at a time.
  transfer_board* board = nullptr;
  server_census ftp_working;
  // The limit on the body reads of all transfers together; null without one.
  std::unique_ptr<rate_limiter> rate;
  // A list runs side by side: a URL whose server turned its login away
  // while another transfer held one goes back to the list's queue.
  bool defer_turned_away = false;
  // The cookies servers set, shared by every transfer; null unless the run
  // keeps them.
  std::unique_ptr<cookie_jar> cookies;
  // Idle connections kept for the next request to the same place; declared
  // after the trust settings, so that their TLS streams end first.
  connection_pool connections;
};

// The scheme, host and port a retrieve call started from. Credentials from
// the settings and .netrc go only there: a redirection to another place must
// not carry them along. Without an origin they go everywhere.
struct credential_origin {
  int proto = 0;
  std::string host;
  std::uint16_t port = 0;
};

// The dot display of one body.
struct progress_state {
  std::int64_t line_bytes = 0;   // bytes drawn by one full line
  std::int64_t accumulated = 0;  // bytes not yet drawn as a dot
  int dots = 0;                  // dots in the current line
  std::int64_t lines = 0;        // completed lines
};

// The body copy gathers up to a buffer before each write, so a file gets few
// large writes, and reads TRANSFER_READ_SIZE at a time while the output keeps
// up, which keeps a fast peer sending. Small enough that the whole program
// stays within a few megabytes.
inline constexpr std::size_t TRANSFER_BUFFER_SIZE = 512 * 1024;
inline constexpr std::size_t TRANSFER_READ_SIZE = 32 * 1024;

// Made by the dispatcher for each retrieval and passed down to the body copy,
// so that two transfers never share state.
struct transfer_context {
  transfer_context(const options& o, run_state& r) : opt(o), run(r) {}

  const options& opt;
  run_state& run;
  std::optional<credential_origin> origin;
  progress_state progress;
  bar_display bar;
  bool bar_shown = false;  // this body is drawn as a bar, not as dots
  std::chrono::steady_clock::time_point timer_origin{};
  std::unique_ptr<char[]> buffer;  // TRANSFER_BUFFER_SIZE bytes, made by the first body copy
  // Where this transfer's names are taken from the run's registry; they
  // are free again when the transfer ends.
  name_claim names{&run.names};
  // With a status line: the name shown there, and this body's slot on it.
  std::string board_label;
  int board_slot = -1;
  // The resolver's code of this transfer's last failed look-up: its own,
  // not another transfer's that failed meanwhile.
  int resolver_error = 0;

  // The run's verbosity, as startup settled it for the log.
  bool verbose() const { return log_verbosity() == verbosity::verbose; }
  bool quiet() const { return log_verbosity() == verbosity::quiet; }
};

}  // namespace voln
