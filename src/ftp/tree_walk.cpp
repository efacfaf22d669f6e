#include "ftp/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/listing.h"
#include "ftp/session.h"
#include "log/log.h"
#include "retr/workers.h"
#include "url/local_names.h"
#include "util/acceptance.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

// The URL of directory `entry` of the listing of `u`, when the settings let
// the walk go there.
std::optional<parsed_url> directory_below(const options& opt, const parsed_url& u, const remote_file& entry) {
  std::string dir = u.dir;
  if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
  std::string target = "/" + dir;
  if (!u.dir.empty() && u.dir != "/") target += "/";
  target += entry.name;

  if (!directory_allowed(opt.includedirectories, opt.excludedirectories, target, 1)) {
    if (log_wants(log_kind::detail))
      log_message(log_kind::detail, "Not descending to `%s' as it is excluded/not-included.\n",
                  escape_controls(target).c_str());
    return std::nullopt;
  }
  parsed_url below = url_copy(u);
  below.dir = target;
  return below;
}

// Whether the walk lists the directories of a listing made at `depth`.
bool descends(const ftp_walk& walk, int depth) {
  const int limit = walk.ctx.opt.reclevel;
  if (!walk.recursive) return false;
  if (limit == 0 || depth < limit) return true;
  log_debug("Will not retrieve dirs since depth is %d (max %d).\n", depth, limit);
  return false;
}

status_code ftp_descend(ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
  for (const remote_file& entry : list) {
    if (quota_exceeded(walk)) break;
    if (entry.type != DIRECTORY) continue;
    std::optional<parsed_url> below = directory_below(walk.ctx.opt, u, entry);
    if (!below) continue;
    walk.con.state &= ~CWD_DONE;
    (void)ftp_retrieve_matching(walk, *below, FETCH_ALL);
  }
  return quota_status(walk);
}

// Time-stamping: false when the local copy is as new as the listed entry
// and of its size.
bool entry_wanted(const transfer_context& ctx, const remote_file& entry, const std::string& local) {
  struct stat st;
  if (!ctx.opt.timestamping || entry.type != PLAINFILE || ::stat(local.c_str(), &st) != 0) return true;
  // As unsigned values: an unknown time (-1) always counts as later.
  const bool not_newer = static_cast<std::uint64_t>(entry.mtime) <= static_cast<std::uint64_t>(st.st_mtime);
  if (entry.size == st.st_size && not_newer) {
    if (log_wants(log_kind::detail))
      log_message(log_kind::detail, "Local file `%s' is more recent, not retrieving.\n\n",
                  escape_controls(local).c_str());
    return false;
  }
  if (entry.size != st.st_size)
    log_message(log_kind::detail, "The sizes do not match (local %" PRId64 "), retrieving.\n",
                static_cast<std::int64_t>(st.st_size));
  return true;
}

// What became of one entry of a listing.
struct entry_outcome {
  status_code result = RETRIEVAL_OK;
  bool attempted = false;         // a fetch was started
  bool unfollowed_link = false;  // a link left alone: its date is not the local file's
};

entry_outcome fetch_entry(ftp_walk& walk, parsed_url& entry_url, const remote_file& entry, bool wanted) {
  const options& opt = walk.ctx.opt;
  entry_outcome out;
  switch (entry.type) {
    case SYMLINK:
      if (!opt.retrsymlinks) {
        out.unfollowed_link = true;
        log_message(log_kind::error, "Symlinks not supported, skipping symlink `%s'.\n",
                    escape_controls(*entry_url.local).c_str());
        break;
      }
      [[fallthrough]];
    case PLAINFILE:
      out.attempted = wanted;
      if (wanted) out.result = ftp_retrieve_file(walk, entry_url, &entry);
      note_failure(walk, out.result);
      break;
    case DIRECTORY:
      if (!walk.recursive) log_printf("Skipping directory `%s'.\n", escape_controls(entry.name).c_str());
      break;
    case UNKNOWN:
      log_message(log_kind::error, "%s: unknown/unsupported file type.\n", escape_controls(entry.name).c_str());
      break;
  }
  return out;
}

// Gives the local file the listed date, unless the fetch left only a part:
// the remote date on it would make it pass for the complete file.
void stamp_entry(const transfer_context& ctx, const remote_file& entry, const std::string& local,
                 const entry_outcome& out) {
  const bool partial = out.attempted && out.result != RETRIEVAL_OK;
  if (!ctx.run.output && !out.unfollowed_link && !partial && entry.mtime != -1 && path_exists(local) &&
      !set_file_time(local, entry.mtime))
    log_message(log_kind::error, "utime: %s\n", std::strerror(errno));
  if (entry.mtime == -1) log_message(log_kind::error, "%s: corrupt time-stamp.\n", escape_controls(local).c_str());
}

// The failures that end the walk of a listing.
bool ends_walk(status_code result) {
  return result == QUOTA_EXCEEDED || result == HOST_NOT_FOUND || result == FILE_WRITE_FAILED;
}

status_code ftp_retrieve_entries(ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
  transfer_context& ctx = walk.ctx;
  const options& opt = ctx.opt;
  ftp_session& con = walk.con;
  ++walk.list_depth;
  con.state &= ~STANDALONE;
  con.cmd = (con.state & CWD_DONE) ? con.cmd & ~DO_CWD : con.cmd | DO_CWD;
  con.cmd |= DO_RETR;
  con.cmd = con.connected() ? con.cmd & ~DO_LOGIN : con.cmd | DO_LOGIN;

  status_code result = RETRIEVAL_OK;
  for (const remote_file& entry : list) {
    if (quota_exceeded(walk)) {
      --walk.list_depth;
      return QUOTA_EXCEEDED;
    }
    parsed_url entry_url = url_copy(u);
    entry_url.file = entry.name;
    entry_url.local = local_file_name(opt, ctx.run.hosts, entry_url, &ctx.names);
    const std::string& local = *entry_url.local;

    const entry_outcome out = fetch_entry(walk, entry_url, entry, entry_wanted(ctx, entry, local));
    stamp_entry(ctx, entry, local, out);
    if (ends_walk(out.result)) {
      result = out.result;
      break;
    }
    con.cmd &= ~(DO_CWD | DO_LOGIN);
  }

  if (descends(walk, walk.list_depth)) result = ftp_descend(walk, u, list);
  --walk.list_depth;
  return result;
}

}  // namespace

// A tree walked over several control connections: each worker logs in once
// and takes entries of any listing as they come, a subdirectory's listing
// being one more entry. Which worker fetches what changes nothing saved.
class shared_tree_walk {
 public:
  // Queues what ftp_retrieve_entries would do with the listing of `u`: its
  // entries, and then its directories when the walk goes below.
  void add_listing(const ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
    const int depth = walk.list_depth + 1;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<item> found;
    // Listings first: they find the work that keeps the others busy.
    if (descends(walk, depth)) {
      for (const remote_file& entry : list) {
        if (entry.type != DIRECTORY) continue;
        if (std::optional<parsed_url> below = directory_below(walk.ctx.opt, u, entry))
          found.push_back(item{std::move(*below), entry, true, depth, ended});
      }
    }
    for (const remote_file& entry : list) {
      parsed_url entry_url = url_copy(u);
      entry_url.file = entry.name;
      found.push_back(item{std::move(entry_url), entry, false, depth, ended});
    }
    std::lock_guard lock(lock_);
    for (item& it : found) {
      const std::size_t number = next_number_++;
      order_.push_back(number);
      by_directory_[it.url.dir].push_back(number);
      items_.emplace(number, std::move(it));
      ++outstanding_;
    }
    changed_.notify_all();
  }

  // One worker, with its own walk and login, until nothing is left.
  void work(ftp_walk& walk) {
    while (std::optional<item> it = next(walk.con.connected() ? &walk.con.place.cwd : nullptr)) {
      if (quota_exceeded(walk)) {
        stop();
        break;
      }
      {
        log_block block;
        run(walk, *it);
      }
      count_login(walk);
      if (walk.gave_back) {
        // Its name is free again for the worker that takes the entry.
        walk.ctx.names.release();
        give_back(std::move(*it));
        break;
      }
      std::lock_guard lock(lock_);
      if (--outstanding_ == 0) changed_.notify_all();
    }
    log_block block;
    ftp_release_control(walk.ctx, walk.con);
    count_login(walk);
    if (walk.failed != RETRIEVAL_OK) {
      int none = RETRIEVAL_OK;
      (void)failed_.compare_exchange_strong(none, walk.failed);
    }
  }

  // The first failure a worker noted, RETRIEVAL_OK without one.
  status_code failed() const { return static_cast<status_code>(failed_.load()); }

  // Whether a worker other than `walk`'s holds a login now.
  bool others_logged_in(const ftp_walk& walk) const {
    return logged_in_.load() - static_cast<int>(walk.counted_login) > 0;
  }

  // Counts the worker's login, or no longer, as its connection now stands.
  void count_login(ftp_walk& walk) {
    const bool in = walk.con.connected();
    if (in == walk.counted_login) return;
    logged_in_ += in ? 1 : -1;
    walk.counted_login = in;
  }

 private:
  struct item {
    parsed_url url;        // a directory to list, or the entry's own URL
    remote_file entry;
    bool listing = false;  // list the directory rather than fetch the entry
    int depth = 0;         // that of the listing the entry came from
    // Set by a failure that ends the walk of that listing.
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // The first waiting item of the directory the worker's connection is in
  // (no CWD needed), else the first waiting one; nullopt once nothing is
  // left to hand out and nothing out could queue more.
  std::optional<item> next(const std::string* directory) {
    std::unique_lock lock(lock_);
    for (;;) {
      if (stopped_) return std::nullopt;
      if (directory) {
        if (auto here = by_directory_.find(*directory); here != by_directory_.end()) {
          if (std::optional<item> it = take(here->second)) return it;
        }
      }
      if (std::optional<item> it = take(order_)) return it;
      if (outstanding_ == 0) return std::nullopt;
      changed_.wait(lock);
    }
  }

  // The first item of `numbers` not taken yet; the numbers of taken ones go.
  std::optional<item> take(std::deque<std::size_t>& numbers) {
    while (!numbers.empty()) {
      auto found = items_.find(numbers.front());
      numbers.pop_front();
      if (found == items_.end()) continue;
      item it = std::move(found->second);
      items_.erase(found);
      return it;
    }
    return std::nullopt;
  }

  void stop() {
    std::lock_guard lock(lock_);
    stopped_ = true;
    changed_.notify_all();
  }

  // An entry a worker could not start goes back first in line; it is still
  // out as far as the end of the walk is concerned.
  void give_back(item it) {
    std::lock_guard lock(lock_);
    const std::size_t number = next_number_++;
    order_.push_front(number);
    by_directory_[it.url.dir].push_front(number);
    items_.emplace(number, std::move(it));
    changed_.notify_one();
  }

  static void run(ftp_walk& walk, item& it) {
    transfer_context& ctx = walk.ctx;
    ftp_session& con = walk.con;
    // The last entry may have left the connection anywhere; a login that
    // cannot name its way back to this directory is given up for a new one.
    if (con.connected() && con.place.cwd != it.url.dir && !cwd_path(con.place.cwd, it.url.dir, con.place.home))
      ftp_close_control(con);
    con.state &= ~(CWD_DONE | STANDALONE);
    ctx.board_label = it.entry.name;
    if (it.listing) {
      walk.list_depth = it.depth;
      (void)ftp_retrieve_matching(walk, it.url, FETCH_ALL);
      return;
    }
    if (it.ended->load()) return;
    con.cmd = DO_RETR;
    it.url.local = local_file_name(ctx.opt, ctx.run.hosts, it.url, &ctx.names);
    const std::string& local = *it.url.local;
    const entry_outcome out = fetch_entry(walk, it.url, it.entry, entry_wanted(ctx, it.entry, local));
    stamp_entry(ctx, it.entry, local, out);
    if (ends_walk(out.result)) it.ended->store(true);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::size_t, item> items_;  // queued and not yet taken, by number
  std::deque<std::size_t> order_;      // numbers in the order they were queued
  std::map<std::string, std::deque<std::size_t>> by_directory_;  // the same, by directory
  std::size_t next_number_ = 0;
  std::size_t outstanding_ = 0;  // queued and not yet finished
  bool stopped_ = false;
  std::atomic<int> logged_in_ = 0;  // workers holding a login
  std::atomic<int> failed_ = RETRIEVAL_OK;
};


namespace {

// Walks the URL's listing over several connections when the run allows it:
// false when it is for the walk of one connection.
bool walk_over_connections(ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
  const options& opt = walk.ctx.opt;
  run_state& run = walk.ctx.run;
  // An output document takes its files one after another; workers already
  // running (a list over several connections) have the connections.
  if (walk.list_depth != 0 || opt.connections <= 1 || run.output || run.board) return false;
  const auto connections = static_cast<std::size_t>(opt.connections);
  std::size_t workers = std::min(connections, per_server_cap(opt, connections));
  if (!walk.recursive) workers = std::min(workers, list.size());
  if (workers <= 1) return false;

  shared_tree_walk tree;
  tree.add_listing(walk, u, list);
  std::vector<std::unique_ptr<transfer_context>> contexts;
  std::vector<ftp_walk> walks;
  walks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    contexts.push_back(std::make_unique<transfer_context>(opt, run));
    contexts.back()->origin = walk.ctx.origin;
    walks.push_back(ftp_walk{*contexts.back(), ftp_session{}, walk.recursive});
    walks.back().tree = &tree;
  }
  // The first worker goes on with the login that listed the top.
  walks.front().con = std::move(walk.con);
  walk.con = ftp_session{};
  for (ftp_walk& w : walks) w.con.place.roaming = true;
  tree.count_login(walks.front());
  std::atomic<std::size_t> started = 0;
  run_workers(run, workers, workers, [&] { tree.work(walks[started++]); });
  if (walk.failed == RETRIEVAL_OK) walk.failed = tree.failed();
  return true;
}

}  // namespace

void ftp_walk_entries(ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
  if (walk.tree)
    walk.tree->add_listing(walk, u, list);
  else if (!walk_over_connections(walk, u, list))
    (void)ftp_retrieve_entries(walk, u, list);
}

bool others_logged_in(const ftp_walk& walk) { return walk.tree && walk.tree->others_logged_in(walk); }

}  // namespace voln
