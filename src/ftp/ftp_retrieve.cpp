#include "ftp/ftp_retrieve.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include <thread>
#include <vector>

#include "ftp/index_page.h"
#include "ftp/listing.h"
#include "ftp/session.h"
#include "ftp/walk.h"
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
  bool only_refused = true;  // every try so far was a login the server refused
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

}  // namespace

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
    if (fresh && !con.connected() && walk.tree && refused_login(result) && others_logged_in(walk)) {
      // A server that takes only so many connections from one address says
      // so at the login; the connections it took carry on.
      log_message(log_kind::detail, "The server takes no more connections; `%s' is left to the others.\n\n",
                  escape_controls(shown).c_str());
      walk.gave_back = true;
      return result;
    }
    const bool refused = fresh && !con.connected() && refused_login(result);
    if (refused && a.only_refused && !walk.tree && walk.list_depth == 0 && ctx.run.defer_turned_away) {
      if (ctx.run.ftp_working.held(login_server(u.host, u.port)) > 1) {
        log_message(log_kind::detail, "The server takes no more connections; `%s' waits for a free one.\n\n",
                    escape_controls(shown).c_str());
        walk.turned_away = true;
        return result;
      }
      // The login another transfer has just let go may still count at the
      // server for a moment: the next try gives it that moment.
      if (opt.numtries == 0 || a.count < opt.numtries)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50 * a.count, 500)));
    }
    if (!refused) a.only_refused = false;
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

namespace {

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

}  // namespace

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
    ftp_walk_entries(walk, u, list);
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
  // Counted while it runs, so that a list retrieved over several connections
  // can tell a server that takes no more logins from one that takes none.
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
