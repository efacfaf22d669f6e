#include "http/transaction.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "config/netrc.h"
#include "config/settings.h"
#include "http/headers.h"
#include "http/limits.h"
#include "log/log.h"
#include "net/host_cache.h"
#include "net/read_buffer.h"
#include "net/socket.h"
#include "retr/transfer.h"
#include "startup/version.h"
#include "url/local_names.h"
#include "util/strings.h"

namespace voln {

namespace {

std::optional<credential_origin> origin;

bool verbose() { return settings.verbose > 0; }

// The same credentials line with every character of the encoding turned
// into 'x', for the debug copy of the request.
std::string masked_credentials_line(const std::string& line) {
  std::string masked = line;
  std::size_t start = masked.find("Basic ");
  if (start == std::string::npos) return masked;
  start += 6;
  std::size_t end = masked.size() >= 2 ? masked.size() - 2 : masked.size();
  for (std::size_t i = start; i < end; ++i) masked[i] = 'x';
  return masked;
}

std::string request_text(const std::string& method, const std::string& target_text,
                         const std::string& agent, const parsed_url& target,
                         const std::string& referer, const std::string& auth,
                         const std::string& proxy_auth, const std::string& range,
                         const std::string& pragma, const std::string& extra) {
  std::string r;
  r.reserve(256 + target_text.size() + extra.size());
  r += method;
  r += ' ';
  r += target_text;
  r += " HTTP/1.0\r\nUser-Agent: ";
  r += agent;
  r += "\r\nHost: ";
  r += target.host;
  r += ':';
  r += std::to_string(target.port);
  r += "\r\nAccept: */*\r\n";
  r += referer;
  r += auth;
  r += proxy_auth;
  r += range;
  r += pragma;
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace

void set_credential_origin(std::optional<credential_origin> o) { origin = std::move(o); }

const std::optional<credential_origin>& current_credential_origin() { return origin; }

bool credentials_allowed(const parsed_url& target) {
  if (!origin) return true;
  return origin->proto == target.proto && origin->port == target.port &&
         origin->host.size() == target.host.size() &&
         strncasecmp(origin->host.c_str(), target.host.c_str(), origin->host.size()) == 0;
}

std::string referer_without_user(std::string_view referer) {
  std::size_t start = url_prefix_length(referer);
  std::size_t scheme = referer.find("://", start);
  if (scheme == std::string_view::npos || scheme == start) return std::string(referer);
  for (std::size_t i = start; i < scheme; ++i) {
    unsigned char c = static_cast<unsigned char>(referer[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string(referer);
  }
  std::size_t host = scheme + 3;
  std::size_t end = referer.find('/', host);
  std::size_t at = referer.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(referer);
  std::string result(referer.substr(0, host));
  result += referer.substr(at + 1);
  return result;
}

status_code http_transaction(parsed_url& u, transaction_state& state, int& flags) {
  state.bytes_read = 0;
  state.content_length = -1;
  state.transfer_result = -1;
  state.new_location.reset();
  state.last_modified.reset();
  state.reason.reset();
  state.status_number = -1;
  state.elapsed_ms = 0;
  state.error_number = 0;

  const bool proxied = u.proxy != nullptr;
  const parsed_url& target = proxied ? *u.proxy : u;

  if (verbose()) log_printf("Connecting to %s:%hu... ", u.host.c_str(), u.port);
  int raw_fd = -1;
  status_code connected = net_connect(u.host, u.port, raw_fd);
  int connect_errno = errno;
  socket_fd sock(raw_fd);
  if (connected != CONNECT_OK) {
    if (!settings.quiet) {
      if (verbose()) log_printf("\n");
      switch (connected) {
        case HOST_NOT_FOUND:
          log_printf("%s: %s.\n", u.host.c_str(), resolver_error_text(resolver_last_error()));
          break;
        case SOCKET_FAILED:
          log_printf("socket: %s\n", std::strerror(connect_errno));
          break;
        case CONNECTION_REFUSED:
          log_printf("Connection to %s:%hu refused.\n", u.host.c_str(), u.port);
          break;
        default:
          log_printf("connect: %s\n", std::strerror(connect_errno));
          break;
      }
    }
    if (connected != HOST_NOT_FOUND && connected != SOCKET_FAILED && connected != CONNECTION_REFUSED)
      connected = CONNECT_FAILED;
    return connected;
  }
  if (verbose()) log_printf("connected!\n");

  // The request.
  const std::string method = (flags & DOC_HEAD_ONLY) ? "HEAD" : "GET";
  std::string referer;
  if (target.referer) referer = "Referer: " + referer_without_user(*target.referer) + "\r\n";

  std::optional<std::string> user = target.user;
  std::optional<std::string> passwd = target.passwd;
  if (credentials_allowed(target)) {
    // Looked up under the host the credentials are for, also through a proxy.
    if (user && !passwd) netrc_lookup(target.host, user, passwd, false);
    if (!user) user = settings.httpuser;
    if (!passwd) passwd = settings.httppasswd;
  }
  std::string auth;
  if (user && passwd) auth = basic_credentials_line("Authorization", *user, *passwd);

  std::string proxy_auth;
  if (proxied) {
    std::optional<std::string> puser = u.user;
    std::optional<std::string> ppasswd = u.passwd;
    if (settings.proxyuser && settings.proxypasswd) {
      puser = settings.proxyuser;
      ppasswd = settings.proxypasswd;
    }
    if (puser && ppasswd) proxy_auth = basic_credentials_line("Proxy-Authorization", *puser, *ppasswd);
  }

  std::string range;
  if (state.start_offset != 0)
    range = "Range: bytes=" + std::to_string(state.start_offset) + "-\r\n";
  const std::string agent = settings.useragent ? *settings.useragent : std::string("Voln/") + version_string;
  const std::string pragma = (flags & DOC_NO_CACHE) ? "Pragma: no-cache\r\n" : "";
  const std::string extra = settings.header.value_or("");
  const std::string request_target = proxied ? target.url : u.path;

  const std::string request = request_text(method, request_target, agent, target, referer, auth,
                                           proxy_auth, range, pragma, extra);
  if (settings.debug) {
    std::string shown_target =
        proxied ? url_to_string(target, true).value_or(mask_url_password(target.url)) : u.path;
    std::string shown = request_text(method, shown_target, agent, target, referer,
                                     masked_credentials_line(auth), masked_credentials_line(proxy_auth),
                                     range, pragma, extra);
    log_debug("---request begin---\n%s---request end---\n", shown.c_str());
  }

  ssize_t written = net_write(sock.get(), request.data(), request.size());
  if (written < 0 || static_cast<std::size_t>(written) != request.size()) {
    if (verbose()) log_printf("Failed writing HTTP request.\n");
    return WRITE_FAILED;
  }
  if (verbose()) log_printf("%s request sent, fetching headers... ", proxied ? "HTTP proxy" : "HTTP");

  // The response headers.
  flags &= ~DOC_OK;
  read_buffer rb;
  read_buffer_open(rb, sock.get());
  std::string saved;
  std::int64_t length = -1;
  std::int64_t range_start = -1;
  std::optional<std::string> type;
  std::size_t block_size = 0;
  for (int n = 1;; ++n) {
    std::string line;
    status_code got = read_header_line(rb, line);
    if (got == HEADER_OK || got == HEADER_EOF) {
      block_size += line.size() + 1;
      if (block_size > MAX_HEADER_BLOCK) {
        errno = EMSGSIZE;
        got = HEADER_READ_ERROR;
      }
    }
    if (got == HEADER_EOF && !line.empty()) {
      if (!settings.quiet) {
        if (verbose()) log_printf("\n");
        log_printf("End of file while parsing headers.\n");
      }
      return HEADER_EOF;
    }
    if (got == HEADER_READ_ERROR) {
      int err = errno;
      if (!settings.quiet) {
        if (verbose()) log_printf("\n");
        log_printf("Read error (%s) in headers.\n", std::strerror(err));
      }
      return HEADER_READ_ERROR;
    }
    if (settings.saveheaders) {
      saved += line;
      saved += '\n';
    }
    if (line.empty()) {
      if (n == 1) state.reason = NO_DATA_REASON;
      break;
    }
    if (verbose() && settings.serverresponse) log_printf("\n%d %s", n, header_line_masked(line).c_str());
    if (n == 1) {
      std::optional<std::string_view> phrase;
      state.status_number = parse_status_line(line, phrase);
      if (state.status_number == -1)
        state.reason = "UNKNOWN";
      else if (!phrase || phrase->empty())
        state.reason = "(no description)";
      else
        state.reason = std::string(*phrase);
    }
    if (!settings.ignorelength && length < 0) {
      length = header_content_length(line);
      if (length < 0) length = -1;
    }
    if (!type) type = header_content_type(line);
    if (!state.new_location) state.new_location = header_location(line);
    if (!state.last_modified) state.last_modified = header_last_modified(line);
    if (range_start < 0) {
      range_start = header_content_range(line);
      if (range_start < 0) range_start = -1;
    }
    if ((flags & DOC_RANGES) && header_ranges_refused(line)) flags &= ~DOC_RANGES;
  }

  const int status = state.status_number;
  if (status >= 200 && status <= 299) flags |= DOC_OK;
  if (type && starts_with_nocase(*type, "text/html"))
    flags |= DOC_HTML;
  else
    flags &= ~DOC_HTML;
  if (range_start == -1) {
    // A stream cannot be rewound: bytes already written to it must not be
    // followed by the document from its start.
    if (state.start_offset != 0 && settings.outputstream && (flags & DOC_OK)) return RANGE_MISMATCH;
    state.start_offset = 0;
  } else if (range_start != state.start_offset) {
    return RANGE_MISMATCH;
  }
  if (state.start_offset != 0 && length != -1) {
    if (length > std::numeric_limits<std::int64_t>::max() - range_start)
      length = -1;
    else
      length += range_start;
  }
  state.content_length = length;
  if (verbose()) log_printf("%s\n", settings.serverresponse ? "" : "done.");

  if (status == 301 || status == 302 || (status == 300 && state.new_location)) {
    if (!settings.quiet) {
      log_printf("Location: %s%s\n",
                 state.new_location ? mask_url_password(*state.new_location).c_str() : "unspecified",
                 state.new_location ? " [following]" : "");
    }
    return NEW_LOCATION;
  }
  if (status == 300) flags |= DOC_OK;

  if (verbose() && (flags & DOC_OK) && !settings.serverresponse) {
    std::string text = "Length: ";
    if (length != -1) {
      text += group_digits(length);
      if (range_start != -1) {
        text += " (";
        text += group_digits(length - range_start);
        text += " to go)";
      }
    } else {
      text += settings.ignorelength ? "ignored" : "unspecified";
    }
    if (type) text += " [" + *type + "]";
    log_printf("%s\n", text.c_str());
  }

  if (!(flags & DOC_OK) || (flags & DOC_HEAD_ONLY)) {
    state.bytes_read = 0;
    state.transfer_result = 0;
    return RETRIEVAL_FINISHED;
  }

  // The body.
  std::FILE* out = settings.outputstream;
  const bool own_file = out == nullptr;
  if (own_file) {
    const std::string& name = u.local ? *u.local : target.file;
    make_parent_dirs(name);
    // A continued file is appended to, not rewritten: moving it away first
    // would leave only the tail under its name.
    if (settings.backups != 0 && state.start_offset == 0) shift_backups(name);
    out = std::fopen(name.c_str(), state.start_offset != 0 ? "ab" : "wb");
    if (!out) {
      state.error_number = errno;
      if (!settings.quiet) log_printf("%s: %s\n", name.c_str(), std::strerror(state.error_number));
      return FILE_OPEN_FAILED;
    }
  }
  if (settings.saveheaders && !saved.empty() &&
      std::fwrite(saved.data(), 1, saved.size(), out) != saved.size()) {
    state.error_number = errno;
    state.transfer_result = -2;
  } else {
    timer_start();
    state.transfer_result = copy_body(sock.get(), out, state.bytes_read, state.start_offset,
                                      length == -1 ? 0 : length, &rb);
    state.error_number = errno;
    state.elapsed_ms = timer_elapsed_ms();
  }
  // Data still in the stdio buffer is only known to be stored once it is
  // flushed: a failure there is a write failure, not a success.
  errno = 0;
  bool stored = own_file ? std::fclose(out) == 0 : std::fflush(out) == 0;
  if (!stored && state.transfer_result != -2) {
    state.error_number = errno;
    state.transfer_result = -2;
  }
  return state.transfer_result == -2 ? FILE_WRITE_FAILED : RETRIEVAL_FINISHED;
}

}  // namespace voln
