#include "ftp/ftp_retrieve.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/index_page.h"
#include "ftp/listing.h"
#include "ftp/session.h"
#include "log/log.h"
#include "log/redirect_wait.h"
#include "retr/transfer.h"
#include "retr/workers.h"
#include "url/local_names.h"
#include "util/acceptance.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

enum match_action {
  FETCH_MATCHING = 0,  // the entries whose names match the URL's file as a pattern
  FETCH_ALL = 1,       // every entry
  FETCH_ONE = 2,       // the entries matching the URL's file, which names one file
};

class tree_side_by_side;

// What one top-level FTP retrieval works with; each worker of a tree walked
// side by side has one of its own.
struct ftp_walk {
  transfer_context& ctx;
  ftp_session con;
  bool recursive;      // the recursive setting, unless a redirection led here
  int list_depth = 0;  // nesting of ftp_retrieve_entries: 1 for the URL's directory
  // Where the entries of a listing go while the tree is walked side by side.
  tree_side_by_side* side = nullptr;
  // The server refused this worker's login while others hold one: the entry
  // goes back to them, and this worker stops.
  bool gave_back = false;
  bool counted_login = false;  // the tree counts this worker's login
  // The first file or listing of the walk that could not be had: the walk
  // ends with it although it went on with the rest.
  status_code failed = RETRIEVAL_OK;
  // The server refused the URL's first login while another retrieval of
  // the run worked there: the URL goes back to the list, untried.
  bool turned_away = false;
};

// Keeps the first failure of a file or listing the walk gave up on.
void note_failure(ftp_walk& walk, status_code result) {
  if (result != RETRIEVAL_OK && walk.failed == RETRIEVAL_OK && !walk.gave_back) walk.failed = result;
}

bool others_logged_in(const tree_side_by_side& tree, const ftp_walk& walk);

bool quota_exceeded(const ftp_walk& walk) {
  return walk.ctx.opt.quota != 0 && walk.ctx.run.downloaded > walk.ctx.opt.quota;
}

status_code quota_status(const ftp_walk& walk) {
  return quota_exceeded(walk) ? QUOTA_EXCEEDED : RETRIEVAL_OK;
}

bool holds_line_break(const std::optional<std::string>& text) {
  return text && text->find_first_of("\r\n") != std::string::npos;
}

// The URL text shown in headers and summaries: password hidden, controls
// escaped.
std::string shown_url(const parsed_url& u) {
  const parsed_url& target = u.proxy ? *u.proxy : u;
  return escape_controls(url_to_string(target, true).value_or(mask_url_password(target.url)));
}

// What the loop does after one attempt.
enum class attempt_action { success, stop, retry };

bool binary_transfer(const parsed_url& u) {
  return std::toupper(static_cast<unsigned char>(u.ftp_type)) == 'I';
}

// The size the file must reach to be whole, -1 when nothing says. In
// ASCII mode line ends may be rewritten on the way, so only a listing's
// size counts there (and only for a transfer that ended badly); in binary
// mode the RETR reply, as the fresher word, comes before the listing. A
// link's listed size is that of the link, not of what it points to.
std::int64_t whole_size(const parsed_url& u, const ftp_session& con, const remote_file* entry) {
  if (binary_transfer(u) && con.figures.announced_size > 0) return con.figures.announced_size;
  return entry && entry->type != SYMLINK ? entry->size : -1;
}

attempt_action action_for(status_code result, const remote_file* entry, std::int64_t length,
                          std::int64_t whole, bool binary) {
  switch (result) {
    case RETRIEVAL_FINISHED:
      // Fewer bytes than the file holds, although the server said the
      // transfer was complete: it was cut, and goes on from where it stopped.
      if (binary && whole > 0 && length < whole) return attempt_action::retry;
      return attempt_action::success;
    case HOST_NOT_FOUND:
    case CONNECTION_REFUSED:
    case FTP_LOGIN_INCORRECT:
    case FTP_NO_SUCH_FILE:
    case FILE_OPEN_FAILED:
    case FILE_WRITE_FAILED:
    case FTP_PASV_REFUSED:
    case FTP_REST_FAILED:  // only where the output cannot start over
      return attempt_action::stop;
    case FTP_TRANSFER_ABORTED:
      // All the listed bytes arrived: the file is whole although the
      // transfer ended badly.
      if (entry && whole == length) return attempt_action::success;
      return attempt_action::retry;
    case SOCKET_FAILED:
    case CONNECT_FAILED:
    case PORT_QUERY_FAILED:
    case BIND_FAILED:
    case LISTEN_FAILED:
    case ACCEPT_FAILED:
    case FTP_LOGIN_REFUSED:
    case FTP_PORT_REJECTED:
    case FTP_UNKNOWN_TYPE:
    case FTP_RESPONSE_ERROR:
    case FTP_SERVER_ERROR:
    case FTP_BAD_PASV:
    case WRITE_FAILED:
      return attempt_action::retry;
    default:
      unexpected_status("ftp_retrieve_file", result);
  }
}

// The checks on the local file before the server is asked for anything; a
// status when the retrieval ends there.
std::optional<status_code> check_local_file(const ftp_walk& walk, const std::string& local) {
  const transfer_context& ctx = walk.ctx;
  const options& opt = ctx.opt;
  if (opt.noclobber && path_exists(local)) {
    if (log_wants(log_kind::detail))
      log_message(log_kind::detail, "File `%s' already there, not retrieving.\n", escape_controls(local).c_str());
    return RETRIEVAL_OK;
  }
  // Nothing is written through a link that stands at the name.
  (void)remove_symlink_reported(local);
  const bool listing = !(walk.con.state & STANDALONE) && (walk.con.cmd & DO_LIST);
  if (opt.alwaysrest && !listing && !ctx.run.output) {
    // As over HTTP: a FIFO, device or socket has no end to continue from,
    // and is refused before the server is asked for anything.
    struct stat st;
    if (::stat(local.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      log_message(log_kind::error, "Cannot continue `%s': not a regular file.\n", escape_controls(local).c_str());
      return FILE_OPEN_FAILED;
    }
  }
  return std::nullopt;
}

// The failures of a fresh login with which a server turns a connection away.
bool refused_login(status_code result) {
  return result == FTP_SERVER_ERROR || result == FTP_LOGIN_REFUSED || result == FTP_LOGIN_INCORRECT ||
         result == CONNECTION_REFUSED;
}

// What the retry loop of one file carries from one try to the next.
struct ftp_attempts {
  int count = 0;  // tries of this file, from 1
  // A file retrieved into the output document continues after what this
  // call has put there: that stream cannot be rewound, and the local name
  // says nothing about it.
  bool to_stream = false;
  std::int64_t stream_bytes = 0;
};

// The commands this try sends: a connection kept from the last try is
// neither logged in nor moved again.
void plan_commands(ftp_session& con) {
  if (con.state & STANDALONE) {
    con.cmd = DO_RETR;
    if (!con.connected()) con.cmd |= DO_LOGIN | DO_CWD;
  } else {
    con.cmd = con.connected() ? con.cmd & ~DO_LOGIN : con.cmd | DO_LOGIN;
    con.cmd = (con.state & CWD_DONE) ? con.cmd & ~DO_CWD : con.cmd | DO_CWD;
  }
}

std::int64_t start_offset(const ftp_walk& walk, const ftp_attempts& a, const std::string& local) {
  if (a.to_stream) return a.count > 1 ? a.stream_bytes : 0;
  if ((a.count > 1 || walk.ctx.opt.alwaysrest) && !(walk.con.cmd & DO_LIST)) {
    struct stat st;
    if (::stat(local.c_str(), &st) == 0) return st.st_size;
  }
  return 0;
}

// Reports a file (or listing) that arrived whole, and counts a file.
void report_file_saved(const ftp_walk& walk, const parsed_url& u, const std::string& shown,
                       const std::string& time_text, const std::string& rate, std::int64_t length, int count) {
  transfer_context& ctx = walk.ctx;
  log_message(log_kind::detail, "%s (%s) - `%s' saved [%" PRId64 "]\n\n", time_text.c_str(), rate.c_str(),
              escape_controls(shown).c_str(), length);
  if (log_wants(log_kind::terse))
    log_message(log_kind::terse, "%s URL: %s [%" PRId64 "] -> \"%s\" [%d]\n", time_text.c_str(),
                shown_url(u).c_str(), length, escape_controls(shown).c_str(), count);
  if (!(walk.con.cmd & DO_LIST)) {
    ctx.run.numfiles += 1;
    ctx.run.downloaded += length;
  }
}

status_code ftp_retrieve_file(ftp_walk& walk, parsed_url& u, const remote_file* entry) {
  transfer_context& ctx = walk.ctx;
  const options& opt = ctx.opt;
  ftp_session& con = walk.con;
  if (!u.local) u.local = local_file_name(opt, ctx.run.hosts, u, &ctx.names);
  const std::string local = *u.local;
  if (std::optional<status_code> early = check_local_file(walk, local)) return *early;
  const std::string shown = opt.outputdocument ? *opt.outputdocument : local;
  if (con.state & STANDALONE) con.state = STANDALONE;

  ftp_attempts a;
  a.to_stream = ctx.run.output && !(con.cmd & DO_LIST);
  for (;;) {
    ++a.count;
    if (ctx.run.first_ftp_attempt)
      ctx.run.first_ftp_attempt = false;
    else if (opt.wait != 0)
      sleep_keeping_log(opt.wait);
    plan_commands(con);
    const std::int64_t offset = start_offset(walk, a, local);
    if (log_wants(log_kind::detail)) announce_try(ctx, clock_text(), shown_url(u), a.count, escape_controls(shown));

    std::int64_t length = entry ? entry->size : 0;
    const bool fresh = !con.connected();
    const status_code result = ftp_run_session(ctx, u, length, offset, con);
    if (fresh && !con.connected() && walk.side && refused_login(result) && others_logged_in(*walk.side, walk)) {
      // A server that takes only so many connections from one address says
      // so at the login; the connections it took carry on.
      log_message(log_kind::detail, "The server takes no more connections; `%s' is left to the others.\n\n",
                  escape_controls(shown).c_str());
      walk.gave_back = true;
      return result;
    }
    if (fresh && !con.connected() && !walk.side && walk.list_depth == 0 && a.count == 1 &&
        ctx.run.defer_turned_away && refused_login(result) &&
        ctx.run.ftp_working.held(login_server(u.host, u.port)) > 1) {
      log_message(log_kind::detail, "The server takes no more connections; `%s' waits for a free one.\n\n",
                  escape_controls(shown).c_str());
      walk.turned_away = true;
      return result;
    }
    const std::string time_text = clock_text();
    const std::string rate = rate_text(length - offset, con.figures.transfer_ms);
    if (a.to_stream && con.figures.stored_end >= 0) a.stream_bytes = con.figures.stored_end;
    if (con.connected())
      con.state |= CWD_DONE;
    else
      con.state &= ~CWD_DONE;
    // A refused file leaves the login as usable as a finished transfer does.
    con.link.clean = con.connected() && (result == RETRIEVAL_FINISHED || result == FTP_NO_SUCH_FILE);

    const bool retrieved = !(con.cmd & DO_LIST);
    const std::int64_t whole = retrieved ? whole_size(u, con, entry) : -1;
    const attempt_action action = action_for(result, entry, length, whole, retrieved && binary_transfer(u));
    if (action == attempt_action::stop) return result;
    if (action == attempt_action::retry) {
      if (result == RETRIEVAL_FINISHED)
        log_message(log_kind::detail, "%s (%s) - Data connection closed at byte %" PRId64 "/%" PRId64 ". ",
                    time_text.c_str(), rate.c_str(), length, whole);
      report_retry(a.count, opt.numtries);
      if (opt.numtries == 0 || a.count < opt.numtries) continue;
      if (con.connected() && (con.state & STANDALONE)) ftp_close_control(con);
      return TRY_LIMIT_EXCEEDED;
    }

    // A kept connection waits for the end of the retrieval, which hands it on.
    if ((con.state & STANDALONE) && !opt.keepalive) ftp_close_control(con);
    report_file_saved(walk, u, shown, time_text, rate, length, a.count);
    return RETRIEVAL_OK;
  }
}

// The listing of the URL's directory, fetched into ".listing" there; empty
// when none could be had.
remote_listing ftp_fetch_listing(ftp_walk& walk, const parsed_url& u) {
  const options& opt = walk.ctx.opt;
  ftp_session& con = walk.con;
  con.state &= ~STANDALONE;
  con.cmd = (con.cmd | DO_LIST) & ~DO_RETR;

  parsed_url listing_url = url_copy(u);
  listing_url.file = ".listing";
  const std::string listing_name = local_file_name(opt, walk.ctx.run.hosts, listing_url, &walk.ctx.names);
  log_debug("Using `%s' as listing tmp file.\n", escape_controls(listing_name).c_str());

  // The session lists the URL's own directory into that file.
  listing_url.file = u.file;
  listing_url.local = listing_name;
  const status_code result = ftp_retrieve_file(walk, listing_url, nullptr);
  if (walk.gave_back || walk.turned_away) return {};
  // The entries of a listing that could not be had are not there to fetch.
  note_failure(walk, result);

  remote_listing list;
  if (result == RETRIEVAL_OK) {
    if (std::optional<remote_listing> parsed = parse_listing(listing_name))
      list = std::move(*parsed);
  }
  if (opt.removelisting) {
    if (::unlink(listing_name.c_str()) != 0) {
      log_message(log_kind::error, "unlink: %s\n", std::strerror(errno));
    } else if (log_wants(log_kind::detail)) {
      log_message(log_kind::detail, "Removed `%s'.\n", escape_controls(listing_name).c_str());
    }
  }
  con.cmd &= ~DO_LIST;
  return list;
}

status_code ftp_retrieve_matching(ftp_walk& walk, parsed_url& u, match_action action);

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

// A tree walked over several control connections: each worker logs in once
// and takes entries of any listing as they come, a subdirectory's listing
// being one more entry. Which worker fetches what changes nothing saved.
class tree_side_by_side {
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

bool others_logged_in(const tree_side_by_side& tree, const ftp_walk& walk) { return tree.others_logged_in(walk); }

// Walks the URL's listing over several connections when the run allows it:
// false when it is for the walk of one connection.
bool walk_side_by_side(ftp_walk& walk, const parsed_url& u, const remote_listing& list) {
  const options& opt = walk.ctx.opt;
  run_state& run = walk.ctx.run;
  // An output document takes its files one after another; workers already
  // running (a list side by side) have the connections.
  if (walk.list_depth != 0 || opt.connections <= 1 || run.output || run.board) return false;
  const auto connections = static_cast<std::size_t>(opt.connections);
  std::size_t workers = std::min(connections, per_server_cap(opt, connections));
  if (!walk.recursive) workers = std::min(workers, list.size());
  if (workers <= 1) return false;

  tree_side_by_side tree;
  tree.add_listing(walk, u, list);
  std::vector<std::unique_ptr<transfer_context>> contexts;
  std::vector<ftp_walk> walks;
  walks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    contexts.push_back(std::make_unique<transfer_context>(opt, run));
    contexts.back()->origin = walk.ctx.origin;
    walks.push_back(ftp_walk{*contexts.back(), ftp_session{}, walk.recursive});
    walks.back().side = &tree;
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

status_code ftp_retrieve_matching(ftp_walk& walk, parsed_url& u, match_action action) {
  const options& opt = walk.ctx.opt;
  remote_listing list = ftp_fetch_listing(walk, u);
  if (walk.gave_back || walk.turned_away) return RETRIEVAL_OK;

  if (!opt.accept.empty() || !opt.reject.empty()) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->type != DIRECTORY && !name_accepted(opt.accept, opt.reject, it->name)) {
        if (log_wants(log_kind::detail))
          log_message(log_kind::detail, "Rejecting `%s'.\n", escape_controls(it->name).c_str());
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (!u.file.empty() && (action == FETCH_MATCHING || action == FETCH_ONE)) {
    for (auto it = list.begin(); it != list.end();) {
      const int matched = ::fnmatch(u.file.c_str(), it->name.c_str(), 0);
      if (matched == 0) {
        ++it;
      } else if (matched == FNM_NOMATCH) {
        it = list.erase(it);
      } else {
        log_message(log_kind::error, "%s: %s\n", u.local.value_or("").c_str(), std::strerror(errno));
        return GLOB_ERROR;
      }
    }
  }

  if (!list.empty()) {
    if (walk.side)
      walk.side->add_listing(walk, u, list);
    else if (!walk_side_by_side(walk, u, list))
      (void)ftp_retrieve_entries(walk, u, list);
  } else if (u.file.empty()) {
    // An empty directory (or one whose listing gave nothing usable): there
    // is no file of the URL's own to ask for.
  } else if (action == FETCH_ALL || action == FETCH_ONE) {
    walk.con.state |= STANDALONE;
    return ftp_retrieve_file(walk, u, nullptr);
  } else if (log_wants(log_kind::detail)) {
    log_message(log_kind::detail, "No matches on pattern `%s'.\n", escape_controls(u.file).c_str());
  }
  return quota_status(walk);
}

}  // namespace

status_code ftp_retrieve(transfer_context& ctx, const parsed_url& request_url, const retrieval_request& request,
                         document_facts& facts) {
  const options& opt = ctx.opt;
  facts = document_facts{};
  // The walk names its own files and directories in this copy.
  parsed_url u = url_copy(request_url);
  // Decoded text goes into commands as it is: a line break there would end
  // the command and start another one.
  if (holds_line_break(u.user) || holds_line_break(u.passwd) || holds_line_break(u.dir) ||
      holds_line_break(u.file)) {
    log_message(log_kind::error, "%s: Line break in a name; not sent to the server.\n", shown_url(u).c_str());
    return FTP_BAD_ARGUMENT;
  }

  ftp_walk walk{ctx, ftp_session{}, request.allow_recursion && opt.recursive != 0};
  walk.con.state = STANDALONE;
  // Counted while it runs, so that a list side by side can tell a server
  // that takes no more logins from one that takes none.
  const std::string server = login_server(u.host, u.port);
  ctx.run.ftp_working.add(server, 1);
  struct uncount {
    server_census& census;
    const std::string& server;
    ~uncount() { census.add(server, -1); }
  } counted{ctx.run.ftp_working, server};
  status_code result = RETRIEVAL_OK;

  if (u.file.empty() && !walk.recursive) {
    remote_listing list = ftp_fetch_listing(walk, u);
    if (!list.empty() && opt.htmlify) {
      const std::string name = local_file_name(opt, ctx.run.hosts, u, &ctx.names);
      (void)remove_symlink_reported(name);
      result = write_listing_index(name, u, list, index_page_options{ctx.run.output});
      if (result == FTP_OK && log_wants(log_kind::detail)) {
        struct stat st;
        const std::int64_t size = ::stat(name.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
        log_message(log_kind::detail, "Wrote HTML-ized index to `%s' [%" PRId64 "].\n", escape_controls(name).c_str(),
                    size);
      }
      if (!u.local) u.local = name;
    }
  } else {
    const bool wildcards = has_wildcards(u.file);
    if ((opt.glob && wildcards) || walk.recursive || opt.timestamping)
      result = ftp_retrieve_matching(walk, u, opt.glob && wildcards ? FETCH_MATCHING : FETCH_ONE);
    else
      result = ftp_retrieve_file(walk, u, nullptr);
  }

  if (result == FTP_OK) result = RETRIEVAL_OK;
  if (result == RETRIEVAL_OK) result = walk.failed;
  facts.ok = result == RETRIEVAL_OK;
  facts.turned_away = walk.turned_away;
  facts.local = u.local;
  ftp_release_control(ctx, walk.con);
  return result;
}

}  // namespace voln
