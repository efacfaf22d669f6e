#include "http/transaction.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>

#include "config/netrc.h"
#include "http/chunked.h"
#include "http/framing.h"
#include "http/h2_headers.h"
#include "http/h2_session.h"
#include "http/headers.h"
#include "http/response_head.h"
#include "http/limits.h"
#include "log/log.h"
#include "net/host_cache.h"
#include "net/net_stream.h"
#include "net/read_buffer.h"
#include "net/socket.h"
#include "net/tls.h"
#include "retr/body_decoder.h"
#include "retr/body_sink.h"
#include "retr/body_source.h"
#include "retr/connect.h"
#include "util/version.h"
#include "url/local_names.h"
#include "util/files.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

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

// The Cookie line with every value turned into 'x's, for the debug copy of
// the request: the names tell what went, the values are secrets.
std::string masked_cookie_line(const std::string& line) {
  std::string masked = line;
  bool in_value = false;
  const std::size_t end = masked.size() >= 2 ? masked.size() - 2 : masked.size();
  for (std::size_t i = std::min<std::size_t>(8, end); i < end; ++i) {
    if (masked[i] == ';')
      in_value = false;
    else if (!in_value && masked[i] == '=')
      in_value = true;
    else if (in_value)
      masked[i] = 'x';
  }
  return masked;
}

// Where a request goes, or its answer came from, as the jar scopes cookies.
cookie_place cookie_place_of(const parsed_url& target) {
  return cookie_place{target.host, target.path, target.proto == URLHTTPS};
}

// The request lines that differ between what is sent and what is shown.
struct request_parts {
  std::string method;
  std::string target_text;
  std::string agent;
  std::string referer;
  std::string auth;
  std::string cookie;
  std::string proxy_auth;
  std::string range;
  std::string if_range;
  std::string pragma;
  std::string keep_alive;
  std::string accept_encoding;
  const char* version = "HTTP/1.0";
};

// "host:port" as the Host header and a CONNECT line name the target.
std::string host_and_port(const parsed_url& target) {
  return target.host + ':' + std::to_string(target.port);
}

std::string request_text(const request_parts& p, const parsed_url& target, const std::string& extra) {
  std::string r;
  r.reserve(256 + p.target_text.size() + extra.size());
  r += p.method;
  r += ' ';
  r += p.target_text;
  r += ' ';
  r += p.version;
  r += "\r\nUser-Agent: ";
  r += p.agent;
  r += "\r\nHost: ";
  r += host_and_port(target);
  r += "\r\nAccept: */*\r\n";
  r += p.accept_encoding;
  r += p.referer;
  r += p.auth;
  r += p.cookie;
  r += p.proxy_auth;
  r += p.range;
  r += p.if_range;
  r += p.pragma;
  r += p.keep_alive;
  r += extra;
  r += "\r\n";
  return r;
}

status_code connect_and_report(transfer_context& ctx, const parsed_url& u, socket_fd& sock) {
  const std::string host = escape_controls(u.host);
  log_message(log_kind::detail, "Connecting to %s:%hu... ", host.c_str(), u.port);
  connect_settings how = connect_settings_for(ctx.opt);
  // Every address of a name is tried in turn, each with a line of its own.
  std::string shown = host;
  how.on_retry = [&](const connect_retry& r) {
    report_connect_failure(r.failure, r.failed, u.port, 0, r.error, true);
    shown = r.next;
    log_message(log_kind::detail, "Connecting to %s:%hu... ", r.next.c_str(), u.port);
  };
  status_code connected = net_connect(ctx.run.hosts, u.host, u.port, sock, how, &ctx.resolver_error);
  const int connect_errno = errno;
  if (connected == CONNECT_OK) {
    log_message(log_kind::detail, "connected!\n");
    return CONNECT_OK;
  }
  report_connect_failure(connected, connected == HOST_NOT_FOUND ? host : shown, u.port,
                         ctx.resolver_error, connect_errno, true);
  if (connected != HOST_NOT_FOUND && connected != SOCKET_FAILED && connected != CONNECTION_REFUSED)
    connected = CONNECT_FAILED;
  return connected;
}

std::string user_agent(const options& opt) {
  return opt.useragent.value_or(default_user_agent);
}

// The proxy's own credentials, for the proxy alone: empty without both.
std::string proxy_credentials_line(const options& opt, const parsed_url& proxy) {
  std::optional<std::string> puser = proxy.user;
  std::optional<std::string> ppasswd = proxy.passwd;
  if (opt.proxyuser && opt.proxypasswd) {
    puser = opt.proxyuser;
    ppasswd = opt.proxypasswd;
  }
  if (!puser || !ppasswd) return {};
  return basic_credentials_line("Proxy-Authorization", *puser, *ppasswd);
}

// A page that came over TLS does not tell a plain-text request where it was.
bool referer_may_go(std::string_view referer, const parsed_url& target) {
  if (target.proto == URLHTTPS) return true;
  return !starts_with_nocase(referer.substr(url_prefix_length(referer)), "https:");
}

// Whether a request may take its body encoded: a range counts the encoded
// bytes, which do not continue a decoded file, and a HEAD's length is to be
// the document's own.
bool encoding_offered(const transaction_request& asked, std::int64_t start_offset) {
  return !asked.head_only && start_offset == 0;
}

// Builds the request with its credentials; `shown` gets the debug copy.
std::string build_request(const transfer_context& ctx, const parsed_url& u, const transaction_state& state,
                          const transaction_request& asked, bool keep, std::string& shown) {
  const options& opt = ctx.opt;
  const bool proxied = u.proxy != nullptr;
  const parsed_url& target = proxied ? *u.proxy : u;
  // Through a tunnel the request goes to the server itself, unseen by the proxy.
  const bool forwarded = proxied && target.proto != URLHTTPS;

  request_parts p;
  p.method = asked.head_only ? "HEAD" : "GET";
  // The user part never goes into the request line: a proxy logs and passes
  // that line on, and the credentials travel in their own header.
  p.target_text = forwarded ? referer_without_user(target.url) : target.path;
  p.agent = user_agent(opt);
  if (target.referer && referer_may_go(*target.referer, target))
    p.referer = "Referer: " + referer_without_user(*target.referer) + "\r\n";

  std::optional<std::string> user = target.user;
  std::optional<std::string> passwd = target.passwd;
  if (credentials_allowed(ctx.origin, target)) {
    // Looked up under the host the credentials are for, also through a proxy.
    if (user && !passwd) netrc_lookup(opt.netrc != 0, target.host, user, passwd, false);
    if (!user) user = opt.httpuser;
    if (!passwd) passwd = opt.httppasswd;
  }
  if (user && passwd) p.auth = basic_credentials_line("Authorization", *user, *passwd);

  if (forwarded) p.proxy_auth = proxy_credentials_line(opt, u);
  // Over a tunnel this goes inside it: the proxy sees the CONNECT alone.
  if (ctx.run.cookies) {
    const std::string cookies = ctx.run.cookies->header_for(cookie_place_of(target), std::time(nullptr));
    if (!cookies.empty()) p.cookie = "Cookie: " + cookies + "\r\n";
  }

  if (state.start_offset != 0) p.range = "Range: bytes=" + std::to_string(state.start_offset) + "-\r\n";
  if (state.start_offset != 0 && state.stored_version) p.if_range = if_range_line(*state.stored_version);
  const bool tunnelled = proxied && !forwarded;
  if (asked.no_cache && !tunnelled) p.pragma = "Pragma: no-cache\r\n";
  if (opt.httpversion >= 11) {
    // Persistence is what HTTP/1.1 does unasked; only its end is said.
    p.version = "HTTP/1.1";
    if (!keep) p.keep_alive = "Connection: close\r\n";
  } else if (keep) {
    p.keep_alive = "Connection: keep-alive\r\n";
    if (forwarded) p.keep_alive += "Proxy-Connection: keep-alive\r\n";
  }
  if (opt.compression != 0)
    p.accept_encoding = "Accept-Encoding: " +
                        (encoding_offered(asked, state.start_offset) ? accepted_codings() : "identity") + "\r\n";
  const std::string extra = opt.header.value_or("");

  const std::string request = request_text(p, target, extra);
  if (log_debug_enabled()) {
    request_parts masked = p;
    masked.auth = masked_credentials_line(p.auth);
    masked.proxy_auth = masked_credentials_line(p.proxy_auth);
    masked.cookie = masked_cookie_line(p.cookie);
    shown = request_text(masked, target, extra);
  }
  return request;
}

// Asks the proxy for a tunnel to the target; CONNECT_OK when it is open.
status_code open_tunnel(transfer_context& ctx, const parsed_url& proxy, const parsed_url& target, int fd) {
  const options& opt = ctx.opt;
  const std::string where = host_and_port(target);
  const std::string credentials = proxy_credentials_line(opt, proxy);
  const char* version = opt.httpversion >= 11 ? " HTTP/1.1" : " HTTP/1.0";
  std::string request = "CONNECT " + where + version + "\r\nUser-Agent: " + user_agent(opt) + "\r\nHost: " +
                        where + "\r\n";
  if (log_debug_enabled())
    log_debug("---request begin---\n%s%s\r\n---request end---\n", request.c_str(),
              masked_credentials_line(credentials).c_str());
  request += credentials;
  request += "\r\n";
  if (net_write(fd, request.data(), request.size(), opt.timeout) < 0) {
    log_message(log_kind::detail, "Failed writing HTTP request.\n");
    return WRITE_FAILED;
  }

  read_buffer rb;
  read_buffer_open(rb, fd, opt.timeout);
  int status = -1;
  std::string reason;
  std::size_t block_size = 0;
  for (int n = 1;; ++n) {
    std::string line;
    const status_code got = read_block_line(rb, block_size, line);
    // A proxy that closes before its status line gave no answer at all.
    if (got == HEADER_READ_ERROR || (got == HEADER_EOF && (!line.empty() || n == 1)))
      return header_failure(got, false);
    if (line.empty()) break;
    if (n == 1) {
      std::optional<std::string_view> phrase;
      status = parse_status_line(line, phrase);
      if (phrase) reason = std::string(*phrase);
    }
  }
  // The server's first bytes come after our handshake; anything the proxy
  // sends before it is not the server's.
  if (status < 200 || status > 299 || rb.remaining != 0) {
    log_message(log_kind::error, "Proxy tunnel to %s refused: %d %s.\n", where.c_str(), status,
                reason.empty() ? "(no description)" : escape_controls(reason).c_str());
    return PROXY_TUNNEL_FAILED;
  }
  return CONNECT_OK;
}

// The run's trust settings, made at the first https connection.
tls_client* run_tls_client(transfer_context& ctx) {
  std::lock_guard lock(ctx.run.once_lock);
  if (ctx.run.tls) return ctx.run.tls.get();
  const options& opt = ctx.opt;
  const tls_settings trust{opt.cafile, opt.cadirectory, opt.tlsverify != 0};
  std::string error;
  ctx.run.tls = tls_client_new(trust, error);
  if (!ctx.run.tls) {
    log_message(log_kind::error, "%s.\n", error.c_str());
    return nullptr;
  }
  if (!trust.verify)
    log_message(log_kind::error, "WARNING: server certificates are not verified (tlsverify is off); "
                                 "anyone on the way can read and change what comes over https.\n");
  return ctx.run.tls.get();
}

// The trust settings a TLS stream is verified with, as the pool tells them apart.
std::string trust_text(const options& opt) {
  std::string text = opt.tlsverify != 0 ? "verify" : "any";
  text += "\nca-file=";
  text += opt.cafile.value_or("");
  text += "\nca-directory=";
  text += opt.cadirectory.value_or("");
  return text;
}

status_code start_tls(transfer_context& ctx, const parsed_url& target, connection& conn) {
  tls_client* client = run_tls_client(ctx);
  if (client == nullptr) return TLS_VERIFY_FAILED;
  std::string reason;
  // HTTP/2 is offered only when asked for and built in; the server's pick decides.
  const std::vector<std::string> protocols = ctx.opt.httpversion >= 20 && h2_available()
                                                 ? std::vector<std::string>{"h2", "http/1.1"}
                                                 : std::vector<std::string>{};
  const status_code result =
      tls_connect(*client, conn.sock.get(), target.host, target.port, ctx.opt.timeout, conn.tls, reason, protocols);
  if (result == CONNECT_OK) {
    if (tls_resumed(*conn.tls)) log_debug("Resumed the TLS session of %s.\n", host_and_port(target).c_str());
    return result;
  }
  if (result == TLS_VERIFY_FAILED)
    log_message(log_kind::error, "Cannot verify the certificate of %s: %s.\n", host_and_port(target).c_str(),
                reason.c_str());
  else
    log_message(log_kind::error, "TLS handshake with %s failed: %s.\n", host_and_port(target).c_str(),
                reason.c_str());
  return result;
}

// Whether the answer continues where the local copy ends; fixes the
// document's whole length. HEADER_OK when it may be stored.
status_code check_range(const transfer_context& ctx, transaction_state& state, const response_head& head) {
  // A partial answer to a range request must say which bytes it holds, and
  // they must be the ones asked for; otherwise appending it would corrupt
  // the local copy, and taking it as the whole document would destroy it.
  const bool partial = state.status_number == 206 || head.range_start != -1;
  if (state.start_offset != 0 && partial) {
    // Nothing in it says where its bytes go: the whole document is asked for.
    if (state.status_number == 206 && !head.range_seen) {
      state.restart = restart_cause::unnamed;
      return DOCUMENT_CHANGED;
    }
    if (!head.range || head.range->first != state.start_offset) return RANGE_MISMATCH;
    const std::int64_t span = head.range->last - head.range->first + 1;
    if (head.facts.length != -1 && head.facts.length != span) return RANGE_MISMATCH;
  }
  if (head.range_start == -1) {
    // A stream cannot be rewound: bytes already written to it must not be
    // followed by the document from its start.
    if (state.start_offset != 0 && ctx.run.output && state.ok.value_or(false)) return RANGE_MISMATCH;
    state.start_offset = 0;
  } else if (head.range_start != state.start_offset) {
    return RANGE_MISMATCH;
  }
  std::int64_t length = head.facts.length;
  if (state.start_offset != 0 && length != -1) {
    if (length > std::numeric_limits<std::int64_t>::max() - head.range_start)
      length = -1;
    else
      length += head.range_start;
  }
  // A range that stops short of the document's end leaves the rest to fetch:
  // the whole document is as long as the range says, not where it stopped.
  if (state.start_offset != 0 && head.range && head.range->total != -1) length = head.range->total;
  state.content_length = length;
  return HEADER_OK;
}

void report_length(const transfer_context& ctx, const transaction_state& state, const response_head& head) {
  const std::int64_t length = state.content_length;
  std::string text = "Length: ";
  if (length != -1) {
    text += group_digits(length);
    if (head.range_start != -1) {
      text += " (";
      text += group_digits(length - head.range_start);
      text += " to go)";
    }
  } else {
    text += ctx.opt.ignorelength ? "ignored" : "unspecified";
  }
  if (!head.decode.empty()) {
    // The length given is the encoded one; the decoded one is not known.
    text = "Length: ";
    text += state.encoded_length != -1 ? group_digits(state.encoded_length) + " encoded as " : "unspecified, encoded as ";
    for (std::size_t i = 0; i < head.decode.size(); ++i) text += (i == 0 ? "" : ", ") + std::string(coding_name(head.decode[i]));
  }
  if (head.type) text += " [" + escape_controls(*head.type) + "]";
  log_message(log_kind::detail, "%s\n", text.c_str());
}

// What the wire gave of a stored body.
struct wire_body {
  std::int64_t taken = 0;  // bytes read from the connection for it
  bool complete = false;   // its rows saw its end in its own framing
  std::string coding_failure;  // why its content codings would not decode
  bool coding_cut = false;     // they stopped short, not broken
  bool overran = false;    // bytes came after that end
};

// The decoding rows a body goes through on its way to the file, in order.
void add_body_rows(decoder_chain& chain, const response_framing& framing, const response_head&) {
  if (framing.end == body_end::chunked) chain.add(std::make_unique<chunked_decoder>());
}

// Moves the body from `from` (bytes read ahead in `rb` first) through its
// rows into `out`; `state` gets the bytes stored and the result.
void move_body(transfer_context& ctx, net_stream from, read_buffer& rb, std::FILE* out, transaction_state& state,
               const response_head& head, const response_framing& framing, std::int64_t stop_at,
               wire_body& wire, body_stream* multiplexed) {
  const std::int64_t start_offset = state.start_offset;
  const std::int64_t expected = state.content_length == -1 ? 0 : state.content_length;
  state.bytes_read = start_offset;
  if (log_wants(log_kind::detail)) progress_start(ctx, start_offset, expected);
  body_source source =
      body_source_open(from, &rb, stop_at < 0 ? -1 : std::max<std::int64_t>(stop_at - start_offset, 0),
                       ctx.opt.timeout);
  source.rate = ctx.run.rate.get();
  source.stream = multiplexed;
  file_sink file(out);
  progress_sink progress(ctx, file, expected);
  count_sink count(state.bytes_read);
  sink_set sinks;
  sinks.add(file);
  sinks.add(progress);
  sinks.add(count);
  decoder_chain chain(sinks);
  add_body_rows(chain, framing, head);
  decoding_guard guard;
  guard.ratio = ctx.opt.decompressionlimit;
  add_content_rows(chain, head.decode, guard);
  state.body_result = pump_body(ctx, source, chain);
  wire.taken = source.taken;
  wire.complete = chain.complete();
  wire.coding_failure = guard.failure;
  wire.coding_cut = guard.cut;
  wire.overran = chain.overran();
  if (state.body_result == copy_result::write_error) return;
  // The loop names the read error from errno; the log must not change it.
  int read_error = errno;
  if (log_wants(log_kind::detail)) progress_end(ctx);
  // A broken transfer coding is a cut: the loop tries again, as after a read
  // error. A content coding that failed says why itself (after_decoding).
  if (state.body_result == copy_result::decode_error && guard.failure.empty()) {
    if (const char* why = chain.fault()) log_message(log_kind::detail, "The body is cut: %s.\n", why);
    state.body_result = copy_result::read_error;
    // What the loop names it: no system call failed.
    read_error = EPROTO;
  }
  errno = read_error;
}

// The file a body goes into when there is no output document.
const std::string& local_name_of(const parsed_url& u) {
  const parsed_url& target = u.proxy ? *u.proxy : u;
  return u.local ? *u.local : target.file;
}

// Writes the saved head and the body into the output document or the local
// file; RETRIEVAL_FINISHED unless the file could not be opened or written.
status_code store_body(transfer_context& ctx, const parsed_url& u, net_stream from, read_buffer& rb,
                       transaction_state& state, const response_head& head, const response_framing& framing,
                       std::int64_t stop_at, wire_body& wire, body_stream* multiplexed) {
  const options& opt = ctx.opt;
  file_ptr own;
  std::FILE* out = ctx.run.output;
  if (!out) {
    const std::string& name = local_name_of(u);
    // Without its directory the file cannot be opened, and the open's
    // reason would hide the directory's.
    state.error_number = make_parent_dirs(opt, name);
    if (state.error_number == 0) {
      // A continued file is appended to, not rewritten: moving it away
      // first would leave only the tail under its name.
      if (opt.backups != 0 && state.start_offset == 0) shift_backups(opt.backups, name);
      own = open_for_writing(name, state.start_offset != 0, state.error_number);
    }
    if (!own) {
      log_message(log_kind::error, "%s: %s\n", escape_controls(name).c_str(),
                  file_error_text(state.error_number).c_str());
      return FILE_OPEN_FAILED;
    }
    out = own.get();
  }
  if (opt.saveheaders && !head.saved.empty() &&
      std::fwrite(head.saved.data(), 1, head.saved.size(), out) != head.saved.size()) {
    state.error_number = errno;
    state.body_result = copy_result::write_error;
  } else {
    timer_start(ctx);
    move_body(ctx, from, rb, out, state, head, framing, stop_at, wire, multiplexed);
    state.error_number = errno;
    state.elapsed_ms = timer_elapsed_ms(ctx);
  }
  // Data still in the stdio buffer is only known to be stored once it is
  // flushed: a failure there is a write failure, not a success.
  errno = 0;
  const bool stored = own ? close_stream(own) : std::fflush(out) == 0;
  if (!stored && state.body_result != copy_result::write_error) {
    state.error_number = errno;
    state.body_result = copy_result::write_error;
  }
  return state.body_result == copy_result::write_error ? FILE_WRITE_FAILED : RETRIEVAL_FINISHED;
}

// Reads `length` bytes of a body and throws them away; false when the
// connection ends or fails first.
bool discard_body(read_buffer& rb, std::int64_t length) {
  while (length > 0) {
    if (rb.remaining == 0) {
      char c;
      if (read_buffer_getc(rb, c) <= 0) return false;
      --length;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, READ_BUFFER_SIZE));
    length -= static_cast<std::int64_t>(read_buffer_drain(rb, nullptr, want));
  }
  return true;
}

// A writer that drops what it gets.
class dropped_body final : public body_writer {
 public:
  bool write(std::string_view) override { return true; }
};

// Reads a chunked body of at most `most` bytes on the wire and throws it
// away; false when it does not end whole within them.
bool discard_chunked(read_buffer& rb, std::int64_t most) {
  chunked_decoder chunks;
  dropped_body dropped;
  char piece[READ_BUFFER_SIZE];
  while (!chunks.complete()) {
    std::size_t n = 0;
    if (rb.remaining == 0) {
      if (read_buffer_getc(rb, piece[0]) <= 0) return false;
      n = 1;
    }
    n += read_buffer_drain(rb, piece + n, sizeof piece - n);
    most -= static_cast<std::int64_t>(n);
    if (most < 0 || !chunks.decode(std::string_view(piece, n), dropped)) return false;
  }
  return !chunks.overran();
}

// Whether a header value can go back in a request line as it is.
bool free_of_controls(std::string_view text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// The opaque part of an entity tag: versions are told apart by it alone.
std::string_view opaque_tag(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

bool same_date(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::time_t ta = parse_http_date(a);
  return ta != -1 && ta == parse_http_date(b);
}

}  // namespace

std::string if_range_line(const document_validators& stored) {
  // A weak tag never matches in If-Range; the date is the fallback.
  if (stored.etag && stored.etag->substr(0, 2) != "W/") return "If-Range: " + *stored.etag + "\r\n";
  // A folded header keeps its line break: such a date is not sent back.
  if (stored.last_modified && !stored.last_modified->empty() && free_of_controls(*stored.last_modified))
    return "If-Range: " + *stored.last_modified + "\r\n";
  return {};
}

bool other_version(const document_validators& stored, const document_validators& answer) {
  if (stored.etag && answer.etag && opaque_tag(*stored.etag) != opaque_tag(*answer.etag)) return true;
  if (stored.length != -1 && answer.length != -1 && stored.length != answer.length) return true;
  return stored.last_modified && answer.last_modified && !same_date(*stored.last_modified, *answer.last_modified);
}

bool continuation_unguarded(const document_validators& stored) {
  return stored.etag_dropped && !stored.etag && if_range_line(stored).empty();
}

bool credentials_allowed(const std::optional<credential_origin>& origin, const parsed_url& target) {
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

namespace {

// The connection a request goes over, for `key`.
connection_key key_of(const options& opt, const parsed_url& u) {
  const parsed_url& target = u.proxy ? *u.proxy : u;
  // A tunnel belongs to its proxy and its target alike: the key holds both.
  connection_key key;
  key.scheme = target.proto;
  key.host = target.host;
  key.port = target.port;
  if (u.proxy) key.proxy = host_and_port(u);
  if (target.proto == URLHTTPS) key.trust = trust_text(opt);
  return key;
}

// A fresh connection for `u`, through its proxy's tunnel and TLS as the
// target asks; CONNECT_OK when it is ready for the request.
status_code open_connection(transfer_context& ctx, const parsed_url& u, connection& conn) {
  const parsed_url& target = u.proxy ? *u.proxy : u;
  if (status_code connected = connect_and_report(ctx, u, conn.sock); connected != CONNECT_OK) return connected;
  if (target.proto == URLHTTPS) {
    if (u.proxy) {
      if (status_code opened = open_tunnel(ctx, u, target, conn.sock.get()); opened != CONNECT_OK) return opened;
    }
    if (status_code secured = start_tls(ctx, target, conn); secured != CONNECT_OK) return secured;
    if (ctx.opt.httpversion >= 20 && tls_chosen_protocol(*conn.tls) == "h2") {
      std::string error;
      conn.state = h2_session::start(conn.stream(), error);
      if (!conn.state) {
        log_message(log_kind::error, "Cannot start HTTP/2 with %s: %s.\n",
                    escape_controls(host_and_port(target)).c_str(), error.c_str());
        return CONNECT_FAILED;
      }
      log_debug("Speaking HTTP/2 with %s.\n", escape_controls(host_and_port(target)).c_str());
    }
  }
  conn.open_reader(ctx.opt.timeout);
  return CONNECT_OK;
}

// Sends the request over a kept connection (`keep`: offering to keep it)
// or a fresh one, left in `conn`; CONNECT_OK once it went out.
status_code send_request(transfer_context& ctx, const parsed_url& u, const transaction_request& request,
                         const transaction_state& state, bool keep, std::unique_ptr<connection>& conn) {
  const connection_key key = key_of(ctx.opt, u);
  for (;;) {
    if (keep) conn = ctx.run.connections.acquire(key);
    const bool reused = conn != nullptr;
    if (reused) {
      log_message(log_kind::detail, "Reusing connection to %s:%hu.\n", escape_controls(u.host).c_str(), u.port);
    } else {
      conn = std::make_unique<connection>(key);
      if (status_code opened = open_connection(ctx, u, *conn); opened != CONNECT_OK) return opened;
    }

    std::string shown;
    const std::string text = build_request(ctx, u, state, request, keep, shown);
    h2_session* h2 = h2_session_of(*conn);
    if (!shown.empty())
      log_debug("---request begin---\n%s---request end---\n",
                h2 ? h2_fields_text(h2_request_fields(shown, "https")).c_str() : shown.c_str());
    if (h2) {
      std::string error;
      if (h2->send(h2_request_fields(text, "https"), ctx.opt.timeout, error) == CONNECT_OK) return CONNECT_OK;
      if (reused) {
        log_debug("The kept HTTP/2 connection to %s failed (%s); opening a fresh one.\n",
                  escape_controls(host_and_port(u)).c_str(), error.c_str());
        conn.reset();
        continue;
      }
      log_message(log_kind::detail, "Failed writing HTTP request: %s.\n", error.c_str());
      return WRITE_FAILED;
    }
    const bool written = stream_write(conn->stream(), text.data(), text.size(), ctx.opt.timeout) >= 0;
    // A kept connection the server closed just before the request carried
    // nothing: a fresh one takes the request, with no try counted.
    char first;
    const int peeked = reused && written ? read_buffer_peek(conn->rb, first) : 1;
    if (reused && (!written || peeked == 0 || (peeked < 0 && errno == ECONNRESET))) {
      log_debug("The server closed the kept connection to %s; opening a fresh one.\n",
                escape_controls(host_and_port(u)).c_str());
      conn.reset();
      continue;
    }
    if (!written) {
      log_message(log_kind::detail, "Failed writing HTTP request.\n");
      return WRITE_FAILED;
    }
    return CONNECT_OK;
  }
}

// Hands back the connection of an answer whose body is not stored, once
// that body is out of the way of the next answer.
void release_unstored(transfer_context& ctx, const parsed_url& u, const response_framing& framing,
                      std::unique_ptr<connection> conn) {
  // Over HTTP/2 an unwanted body is cancelled, and the connection stays.
  if (h2_session* h2 = h2_session_of(*conn)) {
    const bool usable = h2->finish(ctx.opt.timeout);
    ctx.run.connections.release(std::move(conn), usable && keep_alive_offered(ctx.opt));
    return;
  }
  if (!framing.reusable) return;
  const char* why = nullptr;
  if (framing.end == body_end::chunked) {
    // Its length is known only once read: as much as a skipped body may be.
    if (!discard_chunked(conn->rb, MAX_DISCARDED_BODY)) why = "the chunks of the reply did not end whole in time";
  } else if (framing.end != body_end::none) {
    // A body too long to be worth reading is not waited for.
    if (framing.length > MAX_DISCARDED_BODY)
      why = "the body of the reply is too long to skip";
    else if (!discard_body(conn->rb, framing.length))
      why = "the body of the reply did not come whole";
  }
  if (why) log_debug("Not keeping the connection to %s: %s.\n", escape_controls(host_and_port(u)).c_str(), why);
  ctx.run.connections.release(std::move(conn), why == nullptr);
}

// Where the stored body ends in the file: -1 at the close of the connection.
std::int64_t body_stop(const transaction_state& state, const response_framing& framing) {
  switch (framing.end) {
    case body_end::none: return state.start_offset;
    case body_end::length: return state.start_offset + framing.length;
    case body_end::at_close:
    case body_end::chunked: return -1;
  }
  return -1;
}

// Takes the content codings of an answer to be stored into `head.decode`;
// CONTENT_DECODING_FAILED when the body cannot be stored decoded: a coding
// not asked for (any but identity, when identity alone was asked for),
// one this build lacks, too many of them. Without compression nothing is
// decoded and a body is stored as it came.
status_code take_codings(const transfer_context& ctx, const transaction_request& asked, std::int64_t asked_from,
                         transaction_state& state, response_head& head) {
  if (ctx.opt.compression == 0 || head.encodings.empty()) return HEADER_OK;
  const bool offered = encoding_offered(asked, asked_from);
  std::vector<content_coding> list;
  std::string refusal;
  for (const std::string& token : head.encodings) {
    const std::optional<content_coding> coding = coding_from_name(token);
    if (coding == content_coding::identity) continue;
    if (refusal.empty() && (!coding || !offered || !coding_available(*coding))) {
      refusal = "it is encoded as " + escape_controls(token);
      refusal += asked_from != 0 ? ", and a range of encoded bytes does not continue a decoded file"
                                 : ", which was not asked for";
    }
    if (coding) list.push_back(*coding);
  }
  if (refusal.empty() && list.size() > MAX_CONTENT_CODINGS) refusal = "it is encoded too many times over";
  if (list.empty() && refusal.empty()) return HEADER_OK;
  // A HEAD's length is not the document's once it counts encoded bytes.
  if (asked.head_only) {
    state.content_length = -1;
    return HEADER_OK;
  }
  if (!refusal.empty()) {
    log_message(log_kind::error, "The body cannot be decoded: %s.\n", refusal.c_str());
    return CONTENT_DECODING_FAILED;
  }
  state.encoded_length = state.content_length;
  state.content_length = -1;
  state.wire_bytes = 0;
  head.decode = std::move(list);
  return HEADER_OK;
}

// A decoded body once it is stored: a stream the connection cut short is a
// cut, tried again as any other; one that would not decode is an error,
// and what it left in the file goes.
status_code after_decoding(transfer_context& ctx, const parsed_url& u, transaction_state& state,
                           const wire_body& wire, status_code stored) {
  state.wire_bytes = wire.taken;
  if (stored != RETRIEVAL_FINISHED || state.body_result != copy_result::decode_error || wire.coding_failure.empty())
    return stored;
  if (wire.coding_cut && (state.encoded_length == -1 || wire.taken < state.encoded_length)) {
    state.body_result = copy_result::done;
    state.coding_cut = true;
    return stored;
  }
  log_message(log_kind::error_after_progress, "The body cannot be decoded: %s.\n", wire.coding_failure.c_str());
  if (!ctx.run.output) remove_failed_output(ctx, local_name_of(u), false);
  return CONTENT_DECODING_FAILED;
}

// Hands the answer's Set-Cookie lines to the run's jar, whatever its status:
// a cookie a redirection sets goes to its target.
void take_cookies(transfer_context& ctx, const parsed_url& u, const response_head& head) {
  if (!ctx.run.cookies) return;
  const parsed_url& target = u.proxy ? *u.proxy : u;
  const std::int64_t now = std::time(nullptr);
  for (const std::string& value : head.set_cookies) {
    std::string why;
    if (!ctx.run.cookies->take(value, cookie_place_of(target), now, why))
      log_debug("Refused a cookie from %s: %s.\n", escape_controls(target.host).c_str(), why.c_str());
  }
}

// Waits for an HTTP/2 answer's head and puts its text in `rb`, or in
// `file` behind it when the text is longer than the buffer: the HTTP/1.1
// head reader takes it from there.
status_code h2_head_reader(transfer_context& ctx, h2_session& h2, socket_fd& file, read_buffer& rb) {
  int status = -1;
  std::vector<h2_field> fields;
  std::string error;
  if (h2.wait_head(ctx.opt.timeout, status, fields, error) != HEADER_OK) {
    const int saved = errno;
    log_message(log_kind::error_after_progress, "Read error (%s) in headers.\n", error.c_str());
    errno = saved;
    return HEADER_READ_ERROR;
  }
  const std::string text = h2_head_text(status, fields);
  if (text.size() <= sizeof rb.buffer) {
    // The reader stops at the blank line, before the buffer runs dry.
    std::memcpy(rb.buffer, text.data(), text.size());
    rb.position = 0;
    rb.remaining = text.size();
    return HEADER_OK;
  }
  file = socket_fd(::memfd_create("voln-head", MFD_CLOEXEC));
  if (!file || stream_write(file.get(), text.data(), text.size(), 0) < 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) {
    const int saved = errno;
    log_message(log_kind::error_after_progress, "Read error (%s) in headers.\n", std::strerror(saved));
    errno = saved;
    return HEADER_READ_ERROR;
  }
  read_buffer_open(rb, file.get(), ctx.opt.timeout);
  return HEADER_OK;
}

// An HTTP/2 body ends with its stream; a length still bounds it. The
// connection's reuse is the session's to tell, not the framing's.
response_framing h2_framing(int status, bool head_only, const framing_facts& facts) {
  response_framing framing;
  if (head_only || status == 204 || status == 304 || (status >= 100 && status <= 199)) {
    framing.end = body_end::none;
  } else if (facts.length >= 0 && !facts.length_invalid) {
    framing.end = body_end::length;
    framing.length = facts.length;
  } else {
    framing.end = body_end::at_close;
  }
  return framing;
}

// One request and its answer over a kept connection or a fresh one
// (`keep`: offering to keep it). `reask` is set, and the result is
// meaningless, when a kept connection's answer cannot be framed and the
// request is to go again without keep-alive.
status_code exchange(transfer_context& ctx, const parsed_url& u, const transaction_request& request,
                     transaction_state& state, bool keep, bool& reask) {
  const options& opt = ctx.opt;
  reset_answer(state);
  const std::int64_t start_offset = state.start_offset;
  std::unique_ptr<connection> conn;
  if (status_code sent = send_request(ctx, u, request, state, keep, conn); sent != CONNECT_OK) return sent;
  log_message(log_kind::detail, "%s request sent, fetching headers... ", u.proxy ? "HTTP proxy" : "HTTP");

  h2_session* h2 = h2_session_of(*conn);
  read_buffer h2_head;
  socket_fd h2_head_file;
  if (h2) {
    if (status_code got = h2_head_reader(ctx, *h2, h2_head_file, h2_head); got != HEADER_OK) return got;
  }
  read_buffer& rb = h2 ? h2_head : conn->rb;
  response_head head;
  if (status_code got = read_final_head(ctx, rb, state, head); got != HEADER_OK) return got;
  take_cookies(ctx, u, head);

  const int status = state.status_number;
  const response_framing framing = h2 ? h2_framing(status, request.head_only, head.facts)
                                      : frame_response(status, request.head_only, head.facts, keep,
                                                       opt.httpversion >= 11);
  // The chunks frame the body; a length beside them says nothing of it.
  if (framing.end == body_end::chunked) head.facts.length = -1;
  // A server that ignores If-Range answers with a part (or the refusal of
  // one) of whatever it holds now: bytes of another version are never
  // appended to the stored ones. A total length of its own tells it too.
  const std::int64_t answer_length =
      status == 416 ? state.unsatisfied_length : head.range ? head.range->total : -1;
  if (start_offset != 0 && state.stored_version && (status == 206 || status == 416) &&
      other_version(*state.stored_version, document_validators{state.etag, state.last_modified, answer_length}))
    return DOCUMENT_CHANGED;
  state.ok = status >= 200 && status <= 299;
  state.html = head.type && starts_with_nocase(*head.type, "text/html");
  state.css = head.type && starts_with_nocase(*head.type, "text/css");
  if (status_code range = check_range(ctx, state, head); range != HEADER_OK) return range;
  if (status == 204) state.content_length = state.start_offset;
  log_message(log_kind::detail, "%s\n", opt.serverresponse ? "" : "done.");

  if (framing.not_kept)
    log_debug("Not keeping the connection to %s: %s.\n", escape_controls(host_and_port(u)).c_str(),
              framing.not_kept);

  if (status == 301 || status == 302 || (status == 300 && state.new_location)) {
    log_message(log_kind::error, "Location: %s%s\n",
                state.new_location ? escape_controls(mask_url_password(*state.new_location)).c_str()
                                   : "unspecified",
                state.new_location ? " [following]" : "");
    release_unstored(ctx, u, framing, std::move(conn));
    return NEW_LOCATION;
  }
  if (status == 300) state.ok = true;

  // Nothing of an answer whose end cannot be told is taken.
  if (framing.unframed && *state.ok && framing.end != body_end::none) {
    log_message(log_kind::detail, "Invalid Content-Length on a kept connection; asking again without keeping it.\n");
    reask = true;
    return RETRIEVAL_FINISHED;
  }

  // Bytes in a coding that cannot be undone are not stored as the document.
  if (framing.coding_unknown && *state.ok && !request.head_only && framing.end != body_end::none) {
    log_message(log_kind::error, "The answer's transfer coding `%s' cannot be decoded; nothing is saved.\n",
                escape_controls(head.facts.codings).c_str());
    return BODY_CODING_UNKNOWN;
  }

  if (*state.ok) {
    if (status_code coded = take_codings(ctx, request, start_offset, state, head); coded != HEADER_OK) {
      release_unstored(ctx, u, framing, std::move(conn));
      return coded;
    }
  }

  if (*state.ok && !opt.serverresponse && log_wants(log_kind::detail)) report_length(ctx, state, head);

  if (!*state.ok || request.head_only) {
    state.bytes_read = 0;
    state.body_result = copy_result::done;
    release_unstored(ctx, u, framing, std::move(conn));
    return RETRIEVAL_FINISHED;
  }
  const std::int64_t stop_at = body_stop(state, framing);
  wire_body wire;
  status_code stored = store_body(ctx, u, conn->stream(), rb, state, head, framing, stop_at, wire, h2);
  // A decoded body's end is counted in the bytes it took from the wire.
  const std::int64_t stored_end = head.decode.empty() ? state.bytes_read : state.start_offset + wire.taken;
  if (!head.decode.empty()) stored = after_decoding(ctx, u, state, wire, stored);
  if (h2) {
    if (state.body_result == copy_result::read_error && !h2->failure().empty())
      log_message(log_kind::error_after_progress, "The HTTP/2 stream broke off: %s.\n", h2->failure().c_str());
    const bool usable = h2->finish(opt.timeout);
    ctx.run.connections.release(std::move(conn), usable && keep);
  } else if (framing.reusable) {
    const bool framed_end = framing.end == body_end::chunked ? wire.complete : stored_end == stop_at;
    const char* why = stored != RETRIEVAL_FINISHED || state.body_result != copy_result::done || !framed_end ||
                              state.coding_cut
                          ? "the body did not come whole"
                      : wire.overran ? "bytes came after the reply"
                                     : nullptr;
    if (why) log_debug("Not keeping the connection to %s: %s.\n", escape_controls(host_and_port(u)).c_str(), why);
    ctx.run.connections.release(std::move(conn), why == nullptr);
  }
  return stored;
}

}  // namespace

status_code http_transaction(transfer_context& ctx, const parsed_url& u, const transaction_request& request,
                             transaction_state& state) {
  bool keep = keep_alive_offered(ctx.opt);
  for (;;) {
    bool reask = false;
    const status_code result = exchange(ctx, u, request, state, keep, reask);
    if (!reask) return result;
    keep = false;
  }
}

}  // namespace voln
