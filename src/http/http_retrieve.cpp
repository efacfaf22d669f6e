#include "http/http_retrieve.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "http/headers.h"
#include "http/transaction.h"
#include "log/log.h"
#include "log/redirect_wait.h"
#include "retr/transfer.h"
#include "url/local_names.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

long long ll(std::int64_t n) { return static_cast<long long>(n); }

bool stat_file(const std::string& name, struct stat& st) { return ::stat(name.c_str(), &st) == 0; }

bool html_suffix(const std::string& name) {
  std::optional<std::string> suffix = file_suffix(name);
  return suffix && (*suffix == "html" || *suffix == "htm");
}

// "bytes/length", or "bytes" when the length is unknown.
std::string byte_position(std::int64_t bytes, std::int64_t length) {
  std::string text = std::to_string(bytes);
  if (length != -1) {
    text += '/';
    text += std::to_string(length);
  }
  return text;
}

// "[bytes/length]", or "[bytes]" when the length is unknown.
std::string size_text(std::int64_t bytes, std::int64_t length) {
  std::string text = "[";
  text += byte_position(bytes, length);
  text += ']';
  return text;
}

// What the texts of one finished transfer are made of.
struct outcome_texts {
  const std::string& time;
  const std::string& rate;
  const std::string& shown;
  const std::string& url;
  int count;
};

void report_saved(const outcome_texts& t, const std::string& sizes, const char* tail) {
  log_message(log_kind::detail, "%s (%s) - `%s' saved %s%s\n\n", t.time.c_str(), t.rate.c_str(),
              t.shown.c_str(), sizes.c_str(), tail);
  log_message(log_kind::terse, "%s URL:%s %s -> \"%s\" [%d]\n", t.time.c_str(), t.url.c_str(), sizes.c_str(),
              t.shown.c_str(), t.count);
}

// A transfer that ended too early; always followed by a retry.
void report_cut(const outcome_texts& t, const char* what, std::int64_t bytes, std::int64_t length,
                const char* after) {
  if (!log_wants(log_kind::detail)) return;
  log_message(log_kind::detail, "%s (%s) - %s at byte %s%s", t.time.c_str(), t.rate.c_str(), what,
              byte_position(bytes, length).c_str(), after);
}

// What time-stamping knows about the local copy and the remote document.
struct time_stamps {
  bool compare_first = false;  // a HEAD asks for the dates before any GET
  bool head_done = false;
  std::int64_t local_size = 0;
  std::time_t local_mtime = 0;
  std::time_t remote_time = -1;
  bool remote_newer = false;  // the HEAD said the local copy is an older version
};

void note_remote_time(const transfer_context& ctx, time_stamps& stamps, const transaction_state& state) {
  if (stamps.head_done) return;
  if (ctx.opt.timestamping && !state.last_modified)
    log_message(log_kind::error, "Last-modified header missing -- time-stamps turned off.\n");
  if (state.last_modified) {
    stamps.remote_time = parse_http_date(*state.last_modified);
    if (stamps.remote_time == -1)
      log_message(log_kind::detail, "Last-modified header invalid -- time-stamp ignored.\n");
  }
}

// After the HEAD of a time-stamping run: true when the local copy is as
// new as the remote one and nothing is to be fetched.
bool local_copy_is_current(time_stamps& stamps, const transaction_state& state, const std::string& local) {
  if (!state.last_modified || stamps.remote_time == -1) return false;
  if (state.content_length != stamps.local_size) {
    log_message(log_kind::detail, "The sizes do not match (local %lld), retrieving.\n", ll(stamps.local_size));
    return false;
  }
  if (stamps.local_mtime >= stamps.remote_time) {
    if (log_wants(log_kind::detail))
      log_message(log_kind::detail, "Local file `%s' is more recent, not retrieving.\n\n",
                  escape_controls(local).c_str());
    return true;
  }
  log_message(log_kind::detail, "Remote file is newer, retrieving.\n");
  stamps.remote_newer = true;
  return false;
}

// Reports a body that arrived and counts it when it is complete; false when
// it ended too early and is to be tried again.
bool body_saved(transfer_context& ctx, const transaction_state& state, const outcome_texts& texts,
                bool complete) {
  const std::int64_t bytes = state.bytes_read;
  const std::int64_t length = state.content_length;
  if (complete) {
    // A body longer than announced is kept, and said so with a bracket.
    const bool longer = bytes != length && length != -1;
    report_saved(texts, size_text(bytes, length == -1 ? -1 : (longer ? length : bytes)),
                 longer ? ")" : "");
    ctx.run.numfiles += 1;
    // A decoded body counts what came over the wire, as the quota does.
    ctx.run.downloaded += state.wire_bytes != -1 ? state.wire_bytes : bytes;
    return true;
  }
  if (state.body_result == copy_result::done) {
    report_cut(texts, "Connection closed", bytes, bytes < length ? -1 : length, ". ");
  } else {
    std::string after = std::string(" (") + std::strerror(state.error_number) + ").";
    if (length != -1) after += ' ';
    report_cut(texts, "Read error", bytes, length, after.c_str());
  }
  return false;
}

}  // namespace

http_result_action http_result_action_for(status_code result) {
  switch (result) {
    case SOCKET_FAILED:       // no socket now; maybe later
    case CONNECT_FAILED:      // the network may come back
    case HEADER_EOF:          // the server hung up mid-head
    case HEADER_READ_ERROR:   // a read failed or timed out
    case RANGE_MISMATCH:      // the next try asks again
    case WRITE_FAILED:        // the request did not get out
    case TLS_HANDSHAKE_FAILED:  // a stall or a hang-up may pass
      return http_result_action::retry;
    case FILE_OPEN_FAILED:
    case FILE_WRITE_FAILED:
      return http_result_action::cannot_write;
    case HOST_NOT_FOUND:
    case CONNECTION_REFUSED:
    case TLS_VERIFY_FAILED:     // the same certificate comes again
    case PROXY_TUNNEL_FAILED:
    case BODY_CODING_UNKNOWN:   // the server answers in it again
    case CONTENT_DECODING_FAILED:  // the same body comes again
      return http_result_action::stop;
    case DOCUMENT_CHANGED:
      return http_result_action::restart;
    case NEW_LOCATION:
      return http_result_action::redirect;
    case RETRIEVAL_FINISHED:
      return http_result_action::evaluate;
    default:
      return http_result_action::unexpected;
  }
}

namespace {

// What one call works with; fixed before the first try.
struct http_job {
  transfer_context& ctx;
  const parsed_url& u;       // with the local name chosen
  const std::string& local;  // the file the document goes into
  std::string url_text;      // shown in the try banner and the summary, escaped
  std::string shown;         // the output's name as messages show it
};

// What the retry loop carries from one try to the next.
struct http_attempts {
  int count = 0;                // tries of the current request, from 1
  transaction_request request;  // of the current try
  bool ranges = true;           // the server has not refused to be asked for a range
  // What the last answer that said so said of the document.
  bool ok = false;
  bool html = false;
  bool css = false;
  // Bytes this call has put into the output stream: a retry continues there.
  std::int64_t stream_bytes = 0;
  // The version the local file holds, once a try of this call stored it.
  std::optional<document_validators> stored;
  bool from_start = false;  // the next try fetches the whole document again
  std::int64_t asked_from = 0;  // where the current try asked the body to start
  // The whole document's length and type as the last answer that gave
  // them said (a HEAD's, or an earlier try's); -1 and unset when none did.
  std::int64_t known_length = -1;
  std::optional<bool> known_html;
  time_stamps stamps;
};

// Where the loop goes after a step of one try.
enum class try_step { again, finished, go_on };

// The checks on the local file before anything is asked for; a status when
// the retrieval ends there.
std::optional<status_code> check_local_file(const http_job& job, document_facts& facts) {
  const transfer_context& ctx = job.ctx;
  const options& opt = ctx.opt;
  if (opt.noclobber && path_exists(job.local)) {
    if (log_wants(log_kind::detail))
      log_message(log_kind::detail, "File `%s' already there, will not retrieve.\n",
                  escape_controls(job.local).c_str());
    facts.ok = true;
    facts.html = html_suffix(job.local);
    return RETRIEVAL_OK;
  }
  // Nothing is written through a link that stands at the name: it would
  // land wherever the link points.
  if (!ctx.run.output) (void)remove_symlink_reported(job.local);

  if (opt.alwaysrest && !ctx.run.output) {
    // Opening a FIFO waits for a reader that never comes, and a device or
    // socket has no end to continue from.
    struct stat st;
    if (stat_file(job.local, st) && !S_ISREG(st.st_mode)) {
      log_message(log_kind::error, "Cannot continue `%s': not a regular file.\n", escape_controls(job.local).c_str());
      return FILE_OPEN_FAILED;
    }
  }
  return std::nullopt;
}

time_stamps local_stamps(const options& opt, const std::string& local) {
  time_stamps stamps;
  struct stat st;
  if (opt.timestamping && stat_file(local, st)) {
    stamps.compare_first = true;
    stamps.local_size = st.st_size;
    stamps.local_mtime = st.st_mtime;
  }
  return stamps;
}

// Counts the try, waits where the settings say so and shows the banner.
void begin_try(const http_job& job, http_attempts& a) {
  const options& opt = job.ctx.opt;
  run_state& run = job.ctx.run;
  ++a.count;
  if (run.first_http_attempt)
    run.first_http_attempt = false;
  else if (opt.wait != 0)
    sleep_keeping_log(opt.wait);

  announce_try(job.ctx, clock_text(), job.url_text, a.count, job.shown);
}

// The method, the cache wish and where the body starts for this try.
transaction_state prepare_try(const http_job& job, http_attempts& a) {
  const options& opt = job.ctx.opt;
  a.request.head_only = opt.spider || (a.stamps.compare_first && !a.stamps.head_done);

  transaction_state state;
  state.stored_version = a.stored;
  if (a.from_start) {
    a.from_start = false;
  } else if (job.ctx.run.output) {
    // What the stream already holds cannot be taken back: continue after
    // it, or fail, but never write the document again from its start.
    if (a.count > 1) state.start_offset = a.stream_bytes;
  } else if ((a.count > 1 && a.ranges) || opt.alwaysrest) {
    struct stat st;
    if (stat_file(job.local, st)) state.start_offset = st.st_size;
    // Nothing would keep the rest of another version from being appended.
    if (state.start_offset != 0 && a.stored && continuation_unguarded(*a.stored)) {
      log_message(log_kind::detail, "The server's entity tag cannot be sent back; fetching the whole document.\n");
      state.start_offset = 0;
    }
  }
  a.asked_from = state.start_offset;

  a.request.no_cache = job.u.proxy && (a.count > 1 || !opt.cache);
  return state;
}

// What the transaction's status means for the loop; `done` is the status
// the retrieval ends with when the step says finished.
try_step after_transaction(const http_job& job, http_attempts& a, status_code result,
                           const transaction_state& state, status_code& done) {
  const transfer_context& ctx = job.ctx;
  const int numtries = ctx.opt.numtries;
  done = result;
  switch (http_result_action_for(result)) {
    case http_result_action::retry:
      if (result == RANGE_MISMATCH)
        log_message(log_kind::error_after_progress,
                    "Range mismatch: the answer does not continue at byte %s; local copy kept.\n",
                    group_digits(state.start_offset).c_str());
      report_retry(a.count, numtries);
      return try_step::again;
    case http_result_action::restart: {
      const char* why = state.restart == restart_cause::unnamed
                            ? "The partial answer does not say which bytes it holds"
                            : "The document changed on the server";
      if (ctx.run.output) {
        log_message(log_kind::error_after_progress, "%s; the output document cannot start over.\n", why);
        done = RANGE_MISMATCH;
        return try_step::finished;
      }
      log_message(log_kind::error_after_progress, "%s; starting over.\n", why);
      a.stored.reset();
      a.from_start = true;
      report_retry(a.count, numtries);
      return try_step::again;
    }
    case http_result_action::cannot_write: {
      // A full disk takes no later file either: what this one left goes, and
      // the run stops; a continuation keeps the part it had before.
      const int error = state.error_number;
      if (result == FILE_WRITE_FAILED && lasting_local_failure(error))
        remove_failed_output(ctx, job.local, ctx.opt.alwaysrest && state.start_offset > 0);
      if (note_local_failure(ctx.run, error)) {
        log_message(log_kind::error_after_progress, "Cannot write to `%s' (%s).\n", job.shown.c_str(),
                    file_error_text(error).c_str());
      }
      return try_step::finished;
    }
    case http_result_action::stop:
      return try_step::finished;
    case http_result_action::redirect:
      if (!state.new_location) {
        log_message(log_kind::error, "ERROR: Redirection (%d) without location.\n", state.status_number);
        done = WRONG_CODE;
        return try_step::finished;
      }
      done = NEW_LOCATION;
      return try_step::finished;
    case http_result_action::evaluate:
      return try_step::go_on;
    case http_result_action::unexpected:
      break;
  }
  unexpected_status("http_retrieve", result);
}

// The dates of a time-stamping HEAD: either nothing is to be fetched, or
// the GET follows with its tries counted afresh.
try_step after_head(const http_job& job, http_attempts& a, const transaction_state& state) {
  a.stamps.head_done = true;
  a.stamps.compare_first = false;
  a.count = 0;
  return local_copy_is_current(a.stamps, state, job.local) ? try_step::finished : try_step::again;
}

// Whether a refused continuation shows the local file already whole: the
// refusal (or an earlier answer) gives the document's length, and the file
// is that long.
bool already_whole(const http_attempts& a, const transaction_state& state) {
  if (state.status_number != 416 || a.asked_from <= 0 || a.stamps.remote_newer) return false;
  const std::int64_t length = state.unsatisfied_length != -1 ? state.unsatisfied_length : a.known_length;
  return length == a.asked_from;
}

// A response that ran to its end: its status, the dates and the body.
try_step evaluate_response(const http_job& job, http_attempts& a, const transaction_state& state,
                           const std::string& time_text, status_code& done) {
  const transfer_context& ctx = job.ctx;
  const options& opt = ctx.opt;
  const std::string reason_text = escape_controls(state.reason ? *state.reason : NO_DATA_REASON);
  const char* reason = reason_text.c_str();
  if (!a.ok && already_whole(a, state)) {
    log_message(log_kind::error, "The file is already fully retrieved; nothing to do.\n");
    log_message(log_kind::detail, "\n");
    // Taken as retrieved: a crawl goes on from it.
    a.ok = true;
    a.html = a.known_html.value_or(html_suffix(job.local));
    done = RETRIEVAL_OK;
    return try_step::finished;
  }
  if (!a.ok) {
    log_message(log_kind::error, "%s ERROR %d: %s.\n", time_text.c_str(), state.status_number, reason);
    log_message(log_kind::detail, "\n");
    done = WRONG_CODE;
    return try_step::finished;
  }

  done = RETRIEVAL_OK;
  note_remote_time(ctx, a.stamps, state);
  if (a.stamps.compare_first) return after_head(job, a, state);

  // A whole document replaces what the file held; a continuation of a file
  // from an earlier run tells which version that file now holds.
  if (!a.request.head_only && (state.start_offset == 0 || !a.stored))
    a.stored = document_validators{state.etag, state.last_modified, state.content_length, state.etag_dropped};

  const std::int64_t bytes = state.bytes_read;
  const std::int64_t length = state.content_length;
  const bool clean = state.body_result == copy_result::done;
  if (ctx.run.output && !opt.spider) a.stream_bytes = bytes;

  bool complete = bytes == length || (clean && (length == -1 || (bytes >= length && !opt.killlonger)));
  // A decoded body is whole when its encoded stream ended and the wire gave
  // what the encoded length said; its decoded length is not known.
  if (state.wire_bytes != -1) {
    const std::int64_t wire = state.wire_bytes;
    const std::int64_t encoded = state.encoded_length;
    complete = clean && !state.coding_cut &&
               (encoded == -1 || wire == encoded || (wire > encoded && !opt.killlonger));
  }
  if (!ctx.run.output && a.stamps.remote_time != -1 && !opt.spider && complete &&
      !set_file_time(job.local, a.stamps.remote_time))
    log_message(log_kind::error, "utime: %s\n", std::strerror(errno));

  if (opt.spider) {
    log_message(log_kind::error, "%d %s\n\n", state.status_number, reason);
    return try_step::finished;
  }

  const std::string rate = rate_text(bytes - state.start_offset, state.elapsed_ms);
  if (body_saved(job.ctx, state, outcome_texts{time_text, rate, job.shown, job.url_text, a.count}, complete))
    return try_step::finished;
  report_retry(a.count, opt.numtries);
  return try_step::again;
}

// The tries of one document; `facts` end as the last answers left them.
status_code retrieve_with_retries(const http_job& job, document_facts& facts) {
  const options& opt = job.ctx.opt;
  http_attempts a;
  a.stamps = local_stamps(opt, job.local);
  for (;;) {
    // A HEAD that compared the dates resets the count, so the GET always follows.
    if (a.count > 0 && opt.numtries != 0 && a.count >= opt.numtries) return TRY_LIMIT_EXCEEDED;
    begin_try(job, a);
    transaction_state state = prepare_try(job, a);
    const status_code result = http_transaction(job.ctx, job.u, a.request, state);
    if (state.ranges_refused) a.ranges = false;
    if (state.ok) a.ok = *state.ok;
    if (state.html) a.html = *state.html;
    if (state.css) a.css = *state.css;
    if (result == RETRIEVAL_FINISHED && a.ok) {
      if (state.content_length != -1) a.known_length = state.content_length;
      a.known_html = a.html;
    }
    const std::string time_text = clock_text();
    if (state.new_location) facts.new_location = state.new_location;

    status_code done = result;
    try_step step = after_transaction(job, a, result, state, done);
    if (step == try_step::go_on) step = evaluate_response(job, a, state, time_text, done);
    facts.ok = a.ok;
    facts.html = a.html;
    facts.css = a.css;
    if (step == try_step::finished) return done;
  }
}

}  // namespace

status_code http_retrieve(transfer_context& ctx, const parsed_url& request_url, const retrieval_request& request,
                          document_facts& facts) {
  facts = document_facts{};
  parsed_url u = url_copy(request_url);
  const parsed_url& target = u.proxy ? *u.proxy : u;
  if (target.url.find('*') != std::string::npos)
    log_message(log_kind::detail, "Warning: wildcards not supported in HTTP.\n");
  if (!u.local) u.local = local_file_name(ctx.opt, ctx.run.hosts, target, &ctx.names, request.stylesheet ? ".css" : "");
  facts.local = u.local;

  const std::string& local = *u.local;
  // Names in messages: a name taken from a URL may hold any decoded byte.
  const http_job job{ctx, u, local,
                     escape_controls(url_to_string(target, true).value_or(mask_url_password(target.url))),
                     escape_controls(ctx.opt.outputdocument ? *ctx.opt.outputdocument : local)};
  if (std::optional<status_code> early = check_local_file(job, facts)) return *early;
  return retrieve_with_retries(job, facts);
}

}  // namespace voln
