#include "ftp/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/listing.h"
#include "ftp/session.h"
#include "log/log.h"
#include "retr/work_queue.h"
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

// How a listing leaves the connection for the first of its entries, as the
// walk has always begun one: logged in and moved only where needed.
void start_listing(ftp_session& con) {
  con.state &= ~STANDALONE;
  con.cmd = (con.state & CWD_DONE) ? con.cmd & ~DO_CWD : con.cmd | DO_CWD;
  con.cmd |= DO_RETR;
  con.cmd = con.connected() ? con.cmd & ~DO_LOGIN : con.cmd | DO_LOGIN;
}

// What the queue groups an item under: the directory a connection must be
// in for it (never empty, which would mean no group).
std::string directory_group(const std::string& dir) { return "dir:" + dir; }

}  // namespace

// The walk of a tree: the entries of each listing and its subdirectories
// are items of one queue. Inserted in front, a listing's batch (its
// entries in order, then its descent) gives the order of a depth-first
// walk on one connection: a directory's entries, then each subdirectory's
// walk in turn. Over several control connections each listing's batch goes
// behind the others, its subdirectories first (they find the work that
// keeps the others busy), and a worker takes the items of the directory
// its connection is in first. Which worker fetches what changes nothing
// saved.
class ftp_tree_walk {
 public:
  explicit ftp_tree_walk(queue_end order) : order_(order), queue_(0) { queue_.close_when_idle(); }

  // Queues what the walk does with the listing of `u`.
  void add_listing(ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
    const int depth = walk.list_depth + 1;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<item> found;
    if (order_ == queue_end::front) {
      start_listing(walk.con);
      for (const remote_file& entry : list) found.push_back(entry_item(u, entry, depth, ended));
      item descent{url_copy(u), remote_file{}, step::descent, depth, ended, {}};
      for (const remote_file& entry : list)
        if (entry.type == DIRECTORY) descent.directories.push_back(entry);
      found.push_back(std::move(descent));
    } else {
      if (descends(walk, depth)) {
        for (const remote_file& entry : list) {
          if (entry.type != DIRECTORY) continue;
          if (std::optional<parsed_url> below = directory_below(walk.ctx.opt, u, entry))
            found.push_back(item{std::move(*below), entry, step::listing, depth, ended, {}});
        }
      }
      for (const remote_file& entry : list) found.push_back(entry_item(u, entry, depth, ended));
    }
    queue(std::move(found));
  }

  // The walk on one connection, the caller's, until nothing is left.
  void walk_alone(ftp_walk& walk) {
    while (std::optional<std::size_t> number = queue_.next()) {
      item it = take(*number);
      run_alone(walk, it);
      queue_.done(*number);
    }
  }

  // One worker of several, with its own walk and login, until nothing is left.
  void work(ftp_walk& walk) {
    for (;;) {
      // No CWD is needed for an item of the directory the connection is in.
      const std::string here = directory_group(walk.con.place.cwd);
      const std::optional<std::size_t> number = queue_.next(walk.con.connected() ? &here : nullptr);
      if (!number) break;
      item it = take(*number);
      if (quota_exceeded(walk)) {
        queue_.stop();
        break;
      }
      {
        log_block block;
        run_shared(walk, it);
      }
      count_login(walk);
      if (walk.gave_back) {
        // Its name is free again for the worker that takes the entry.
        walk.ctx.names.release();
        put_back(*number, std::move(it));
        break;
      }
      queue_.done(*number);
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
  enum class step {
    entry,    // fetch the entry
    listing,  // list the directory and walk it
    descent,  // one connection: go below the listing, directory by directory
  };

  struct item {
    // The entry's own URL; for a listing over several connections the
    // directory's, and on one connection the parent's, the settings being
    // asked about the directory when its turn comes, as the log always
    // said it.
    parsed_url url;
    remote_file entry;
    step what = step::entry;
    int depth = 0;  // that of the listing the item came from
    // Set by a failure that ends the walk of that listing's entries.
    std::shared_ptr<std::atomic<bool>> ended;
    std::vector<remote_file> directories;  // a descent's, in listing order
  };

  static item entry_item(const parsed_url& u, const remote_file& entry, int depth,
                         const std::shared_ptr<std::atomic<bool>>& ended) {
    parsed_url entry_url = url_copy(u);
    entry_url.file = entry.name;
    return item{std::move(entry_url), entry, step::entry, depth, ended, {}};
  }

  // Hands `found` to the queue, keeping each under the number it got.
  void queue(std::vector<item> found) {
    if (found.empty()) return;
    std::vector<queue_entry> entries;
    entries.reserve(found.size());
    // One connection asks for no group: the walk keeps none for it.
    const bool grouped = order_ == queue_end::back;
    for (const item& it : found)
      entries.push_back(queue_entry{{}, grouped ? directory_group(it.url.dir) : std::string(), 0});
    // Held across the push, so that no worker takes a number before its item is kept.
    std::lock_guard lock(lock_);
    const std::size_t first = queue_.push(std::move(entries), order_);
    for (std::size_t i = 0; i < found.size(); ++i) items_.emplace(first + i, std::move(found[i]));
  }

  item take(std::size_t number) {
    std::lock_guard lock(lock_);
    auto found = items_.find(number);
    item it = std::move(found->second);
    items_.erase(found);
    return it;
  }

  // An entry a worker could not start goes back first in line.
  void put_back(std::size_t number, item it) {
    {
      std::lock_guard lock(lock_);
      items_.emplace(number, std::move(it));
    }
    queue_.give_back(number);
  }

  void run_alone(ftp_walk& walk, item& it) {
    ftp_session& con = walk.con;
    walk.list_depth = it.depth;
    switch (it.what) {
      case step::entry: {
        if (it.ended->load()) return;
        if (quota_exceeded(walk)) {
          queue_.stop();
          return;
        }
        if (fetch_listed(walk, it)) con.cmd &= ~(DO_CWD | DO_LOGIN);
        return;
      }
      case step::descent: {
        if (!descends(walk, it.depth)) return;
        std::vector<item> found;
        for (remote_file& entry : it.directories)
          found.push_back(item{url_copy(it.url), std::move(entry), step::listing, it.depth, it.ended, {}});
        queue(std::move(found));
        return;
      }
      case step::listing: {
        if (quota_exceeded(walk)) {
          queue_.stop();
          return;
        }
        std::optional<parsed_url> below = directory_below(walk.ctx.opt, it.url, it.entry);
        if (!below) return;
        con.state &= ~CWD_DONE;
        (void)ftp_retrieve_matching(walk, *below, FETCH_ALL);
        return;
      }
    }
  }

  static void run_shared(ftp_walk& walk, item& it) {
    transfer_context& ctx = walk.ctx;
    ftp_session& con = walk.con;
    // The last entry may have left the connection anywhere; a login that
    // cannot name its way back to this directory is given up for a new one.
    if (con.connected() && con.place.cwd != it.url.dir && !cwd_path(con.place.cwd, it.url.dir, con.place.home))
      ftp_close_control(con);
    con.state &= ~(CWD_DONE | STANDALONE);
    ctx.board_label = it.entry.name;
    if (it.what == step::listing) {
      walk.list_depth = it.depth;
      (void)ftp_retrieve_matching(walk, it.url, FETCH_ALL);
      return;
    }
    if (it.ended->load()) return;
    con.cmd = DO_RETR;
    (void)fetch_listed(walk, it);
  }

  // Fetches an entry and dates its file; false when that ends the walk of
  // its listing's entries.
  static bool fetch_listed(ftp_walk& walk, item& it) {
    transfer_context& ctx = walk.ctx;
    it.url.local = local_file_name(ctx.opt, ctx.run.hosts, it.url, &ctx.names);
    const std::string& local = *it.url.local;
    const entry_outcome out = fetch_entry(walk, it.url, it.entry, entry_wanted(ctx, it.entry, local));
    stamp_entry(ctx, it.entry, local, out);
    if (!ends_walk(out.result)) return true;
    it.ended->store(true);
    return false;
  }

  const queue_end order_;
  work_queue queue_;
  std::mutex lock_;
  std::map<std::size_t, item> items_;  // queued and not yet taken, by number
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

  ftp_tree_walk tree(queue_end::back);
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
  if (walk.tree) {
    walk.tree->add_listing(walk, u, list);
    return;
  }
  if (walk_over_connections(walk, u, list)) return;
  const int depth = walk.list_depth;
  ftp_tree_walk tree(queue_end::front);
  walk.tree = &tree;
  tree.add_listing(walk, u, list);
  tree.walk_alone(walk);
  walk.tree = nullptr;
  walk.list_depth = depth;
}

bool others_logged_in(const ftp_walk& walk) { return walk.tree && walk.tree->others_logged_in(walk); }

}  // namespace voln
