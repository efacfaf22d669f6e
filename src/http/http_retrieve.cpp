#include "http/http_retrieve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "config/settings.h"
#include "http/headers.h"
#include "http/transaction.h"
#include "log/log.h"
#include "retr/dispatcher.h"
#include "retr/doc_flags.h"
#include "retr/transfer.h"
#include "startup/title.h"
#include "url/local_names.h"
#include "util/files.h"

namespace voln {

namespace {

// Only the very first try of the run goes out without the configured wait.
bool first_http_attempt = true;

bool verbose() { return settings.verbose > 0; }

long long ll(std::int64_t n) { return static_cast<long long>(n); }

bool stat_file(const std::string& name, struct stat& st) { return ::stat(name.c_str(), &st) == 0; }

}  // namespace

void http_reset_first_attempt() { first_http_attempt = true; }

status_code http_retrieve(parsed_url& u, std::optional<std::string>& new_location, int& flags) {
  new_location.reset();
  const parsed_url& target = u.proxy ? *u.proxy : u;
  const std::string url_text = url_to_string(target, true).value_or(mask_url_password(target.url));

  if (verbose() && target.url.find('*') != std::string::npos)
    log_printf("Warning: wildcards not supported in HTTP.\n");
  if (!u.local) u.local = local_file_name(target);
  const std::string local = *u.local;

  if (settings.noclobber && path_exists(local)) {
    if (verbose()) log_printf("File `%s' already there, will not retrieve.\n", local.c_str());
    flags = DOC_OK;
    std::optional<std::string> suffix = file_suffix(local);
    if (suffix && (*suffix == "html" || *suffix == "htm")) flags |= DOC_HTML;
    return RETRIEVAL_OK;
  }

  bool compare_first = false;
  bool head_done = false;
  std::int64_t local_size = 0;
  std::time_t local_mtime = 0;
  std::time_t remote_time = -1;
  if (settings.timestamping) {
    struct stat st;
    if (stat_file(local, st)) {
      compare_first = true;
      local_size = st.st_size;
      local_mtime = st.st_mtime;
    }
  }

  const std::string shown = settings.outputdocument ? *settings.outputdocument : local;
  // Bytes this call has put into the output stream: a retry continues there.
  std::int64_t stream_bytes = 0;
  int count = 0;
  flags = DOC_RANGES;

  for (;;) {
    // A HEAD that compared the dates resets the count, so the GET always follows.
    if (count > 0 && settings.numtries != 0 && count >= settings.numtries) return TRY_LIMIT_EXCEEDED;
    ++count;
    if (first_http_attempt)
      first_http_attempt = false;
    else if (settings.wait != 0)
      ::sleep(static_cast<unsigned>(settings.wait));

    std::string time_text = clock_text();
    if (verbose()) {
      char try_text[24] = "        ";
      if (count > 1) std::snprintf(try_text, sizeof try_text, "(try:%2d)", count);
      log_printf("--%s--  %s\n  %s => `%s'\n", time_text.c_str(), url_text.c_str(), try_text,
                 shown.c_str());
      switch_title(0, url_text);
    }

    if (settings.spider || (compare_first && !head_done))
      flags |= DOC_HEAD_ONLY;
    else
      flags &= ~DOC_HEAD_ONLY;

    transaction_state state;
    state.start_offset = 0;
    if (settings.outputstream) {
      // What the stream already holds cannot be taken back: continue after
      // it, or fail, but never write the document again from its start.
      if (count > 1) state.start_offset = stream_bytes;
    } else if ((count > 1 && (flags & DOC_RANGES)) || settings.alwaysrest) {
      struct stat st;
      if (stat_file(local, st)) state.start_offset = st.st_size;
    }

    if (u.proxy && (count > 1 || !settings.cache))
      flags |= DOC_NO_CACHE;
    else
      flags &= ~DOC_NO_CACHE;

    status_code result = http_transaction(u, state, flags);
    time_text = clock_text();
    if (state.new_location) new_location = state.new_location;

    switch (result) {
      case SOCKET_FAILED:
      case CONNECT_FAILED:
      case HEADER_EOF:
      case HEADER_READ_ERROR:
      case RANGE_MISMATCH:
      case WRITE_FAILED:
        report_retry(count, settings.numtries);
        continue;
      case FILE_OPEN_FAILED:
      case FILE_WRITE_FAILED:
        if (!settings.quiet) {
          if (verbose()) log_printf("\n");
          log_printf("Cannot write to `%s' (%s).\n", shown.c_str(), std::strerror(state.error_number));
        }
        return result;
      case HOST_NOT_FOUND:
      case CONNECTION_REFUSED:
        return result;
      case NEW_LOCATION:
        if (!state.new_location) {
          if (!settings.quiet)
            log_printf("ERROR: Redirection (%d) without location.\n", state.status_number);
          return WRONG_CODE;
        }
        return NEW_LOCATION;
      case RETRIEVAL_FINISHED:
        break;
      default:
        unexpected_status("http_retrieve", result);
    }

    if (!(flags & DOC_OK)) {
      if (!settings.quiet) {
        log_printf("%s ERROR %d: %s.\n", time_text.c_str(), state.status_number,
                   state.reason ? state.reason->c_str() : NO_DATA_REASON);
        if (verbose()) log_printf("\n");
      }
      return WRONG_CODE;
    }

    if (!head_done) {
      if (settings.timestamping && !state.last_modified && !settings.quiet)
        log_printf("Last-modified header missing -- time-stamps turned off.\n");
      if (state.last_modified) {
        remote_time = parse_http_date(*state.last_modified);
        if (remote_time == -1 && verbose())
          log_printf("Last-modified header invalid -- time-stamp ignored.\n");
      }
    }

    if (compare_first) {
      head_done = true;
      flags &= ~DOC_HEAD_ONLY;
      compare_first = false;
      count = 0;
      if (state.last_modified && remote_time != -1) {
        if (state.content_length == local_size) {
          if (local_mtime >= remote_time) {
            if (verbose())
              log_printf("Local file `%s' is more recent, not retrieving.\n\n", local.c_str());
            return RETRIEVAL_OK;
          }
          if (verbose()) log_printf("Remote file is newer, retrieving.\n");
        } else if (verbose()) {
          log_printf("The sizes do not match (local %lld), retrieving.\n", ll(local_size));
        }
      }
      continue;
    }

    {
      const std::int64_t bytes = state.bytes_read;
      const std::int64_t length = state.content_length;
      const bool clean = state.transfer_result == 0;
      if (settings.outputstream && !settings.spider) stream_bytes = bytes;

      const bool complete = bytes == length ||
                            (clean && (length == -1 || (bytes >= length && !settings.killlonger)));
      if (!settings.outputstream && remote_time != -1 && !settings.spider && complete)
        set_file_time(local, remote_time);

      if (settings.spider) {
        if (!settings.quiet)
          log_printf("%d %s\n\n", state.status_number,
                     state.reason ? state.reason->c_str() : NO_DATA_REASON);
        return RETRIEVAL_OK;
      }

      const std::string rate = rate_text(bytes - state.start_offset, state.elapsed_ms);
      const char* t = time_text.c_str();
      const char* r = rate.c_str();
      auto saved = [&] {
        settings.numfiles += 1;
        settings.downloaded += bytes;
        return RETRIEVAL_OK;
      };

      if (bytes == length) {
        if (verbose())
          log_printf("%s (%s) - `%s' saved [%lld/%lld]\n\n", t, r, shown.c_str(), ll(bytes), ll(bytes));
        else if (!settings.quiet)
          log_printf("%s URL:%s [%lld/%lld] -> \"%s\" [%d]\n", t, url_text.c_str(), ll(bytes),
                     ll(bytes), shown.c_str(), count);
        return saved();
      }
      if (clean && length == -1) {
        if (verbose())
          log_printf("%s (%s) - `%s' saved [%lld]\n\n", t, r, shown.c_str(), ll(bytes));
        else if (!settings.quiet)
          log_printf("%s URL:%s [%lld] -> \"%s\" [%d]\n", t, url_text.c_str(), ll(bytes),
                     shown.c_str(), count);
        return saved();
      }
      if (clean && bytes < length) {
        if (verbose()) {
          log_printf("%s (%s) - Connection closed at byte %lld. ", t, r, ll(bytes));
          report_retry(count, settings.numtries);
        }
        continue;
      }
      if (clean && !settings.killlonger) {
        if (verbose())
          log_printf("%s (%s) - `%s' saved [%lld/%lld])\n\n", t, r, shown.c_str(), ll(bytes),
                     ll(length));
        else if (!settings.quiet)
          log_printf("%s URL:%s [%lld/%lld] -> \"%s\" [%d]\n", t, url_text.c_str(), ll(bytes),
                     ll(length), shown.c_str(), count);
        return saved();
      }
      if (clean) {
        if (verbose()) {
          log_printf("%s (%s) - Connection closed at byte %lld/%lld. ", t, r, ll(bytes), ll(length));
          report_retry(count, settings.numtries);
        }
        continue;
      }
      if (verbose()) {
        const char* error = std::strerror(state.error_number);
        if (length == -1)
          log_printf("%s (%s) - Read error at byte %lld (%s).", t, r, ll(bytes), error);
        else
          log_printf("%s (%s) - Read error at byte %lld/%lld (%s). ", t, r, ll(bytes), ll(length),
                     error);
        report_retry(count, settings.numtries);
      }
    }
  }
}

}  // namespace voln
