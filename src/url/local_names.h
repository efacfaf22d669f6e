// Where a URL lands on the local disk.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "config/options.h"
#include "net/host_cache.h"
#include "url/url.h"

namespace voln {

// The local names of the transfers that run side by side, so that two of
// them never pick the same numbered name, nor write one file at once.
// Inactive (a run of one transfer at a time) it takes nothing.
class name_registry {
 public:
  void activate() { active_ = true; }
  bool active() const { return active_; }

 private:
  friend class name_claim;
  bool active_ = false;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> taken_;
};

// The one name a transfer holds: its file is made before it names another,
// so taking a name frees the one before, and a transfer that waits for a
// name holds none (two never wait for each other). Freed when it ends.
class name_claim {
 public:
  explicit name_claim(name_registry* registry) : registry_(registry) {}
  name_claim(const name_claim&) = delete;
  name_claim& operator=(const name_claim&) = delete;
  ~name_claim() { release(); }

  bool active() const { return registry_ != nullptr && registry_->active(); }
  // `name` itself when `reuse` (waiting while another transfer has it, and
  // then only when it is no directory), else the first of name, name.1, ...
  // that neither exists nor is taken.
  std::string take(const std::string& name, bool reuse);
  void release();

 private:
  void release_locked();
  name_registry* registry_;
  std::string held_;
  bool holding_ = false;
};

// With an active `claim` the name is taken for the calling transfer. A
// `suffix` the name does not end in (in any case) is added to it.
std::string local_file_name(const options& opt, host_cache& hosts, const parsed_url& u,
                            name_claim* claim = nullptr, std::string_view suffix = {});
std::string structured_name(const options& opt, host_cache& hosts, const parsed_url& u);

// Creates the directories above `name`: 0, or after a message the errno
// value of the failure (nothing can then be written at `name`).
int make_parent_dirs(const options& opt, const std::string& name);

// Moves name.N-1 to name.N down to name to name.1, keeping `backups` copies,
// when a regular file stands at the name.
void shift_backups(int backups, const std::string& name);

// Removes a symbolic link standing at `name` before a file is written there,
// saying so as the log's verbosity asks: 0, or -1 when it could not be
// removed.
int remove_symlink_reported(const std::string& name);
int count_slashes(std::string_view text);
void adopt_real_host(host_cache& hosts, parsed_url& u);

}  // namespace voln
