/*
 * Runs TLS over a connected socket that is switched to non-blocking, so time-outs are kept by
 * polling between library calls. A tls_client holds the trust settings and the kept sessions, and
 * tls_connect builds a tls_stream on it, offers the session kept for that host and port, and
 * drives the handshake to one deadline. New sessions come back through a callback that finds the
 * stream, and through it the client, so the client has to outlive its streams. Reads and writes
 * share one pattern: clear the error queue and errno, call the library, then wait and repeat if it
 * wants the socket, or turn the failure into an errno.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "log/redirect_wait.h"
#include "net/tls_library.h"

namespace voln {

namespace {

using deadline_t = std::optional<wait_clock::time_point>;

// A fixed moment rather than a duration, so that repeated waits share one allowance: with a
// time-out of 10, a wait that ends after 4 seconds leaves 6 for the next. Zero or a negative value
// gives no deadline at all.
deadline_t deadline_after(int timeout) {
  if (timeout <= 0) return std::nullopt;
  return wait_clock::now() + std::chrono::seconds(timeout);
}

// 1 when the socket is ready, else -1 with errno (ETIMEDOUT at the deadline).
int wait_ready(int fd, bool for_write, deadline_t deadline) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  // A hang-up or socket error also counts as ready here; the library call that follows then meets
  // the failure and reports it.
  const int ready = poll_keeping_log(&p, 1, deadline);
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return ready < 0 ? -1 : 1;
}

// The library's reason for the last failure, as a phrase.
std::string library_error_text(const tls_library& lib) {
  // The text is looked up from the code and does not live in the queue, so it stays valid after
  // the queue is cleared. Clearing keeps this failure from being blamed on a later call.
  const unsigned long code = lib.ERR_peek_last_error();
  const char* reason = code != 0 ? lib.ERR_reason_error_string(code) : nullptr;
  lib.ERR_clear_error();
  return reason ? reason : "unknown TLS error";
}

std::string verify_failure_text(const tls_library& lib, long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the certificate's subject does not match the host";
    // These five come down to the same thing for a user: the chain could not be followed to a
    // certificate that is trusted.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "the certificate's issuer is unknown";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the certificate is not yet valid";
    default:
      return lib.X509_verify_cert_error_string(result);
  }
}

// Only whether the text parses matters. The 16 bytes are the size of an IPv6 address, the larger
// of the two forms written there.
bool is_address(const std::string& host) {
  unsigned char scratch[16];
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// An address in brackets is checked without them.
std::string bare_host(const std::string& host) {
  // "[::1]" has 5 characters and gives the 3 between the brackets, "::1"; "[]" is too short and
  // stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The reason of a failed call that was no "want to read/write".
std::string failure_text(const tls_library& lib, int error, int saved_errno) {
  // A system-call failure with an empty queue has its reason in errno alone, and an errno of 0
  // means the peer ended the connection. The caller passes errno as saved, since library calls
  // made in between may change it.
  if (error == SSL_ERROR_SYSCALL && lib.ERR_peek_last_error() == 0)
    return saved_errno != 0 ? std::strerror(saved_errno) : "the server closed the connection";
  return library_error_text(lib);
}

}  // namespace

// The map holds one reference to each kept session, given back here before the context goes.
tls_client::~tls_client() {
  for (const auto& [key, session] : sessions_) lib_.SSL_SESSION_free(session);
  lib_.SSL_CTX_free(ctx_);
}

// Having no kept session counts as success, and the handshake is then a full one. The library
// takes a reference of its own, so keep_session may replace the entry once the lock is released.
bool tls_client::offer_session(ssl_st* ssl, const std::string& key) const {
  std::lock_guard lock(sessions_lock_);
  const auto found = sessions_.find(key);
  return found == sessions_.end() || lib_.SSL_set_session(ssl, found->second) == 1;
}

void tls_client::keep_session(const std::string& key, ssl_session_st* session) {
  std::lock_guard lock(sessions_lock_);
  // A new key starts as null, so the first session and a replacement take the same path; the
  // reference held before is released first.
  ssl_session_st*& kept = sessions_[key];
  if (kept != nullptr) lib_.SSL_SESSION_free(kept);
  kept = session;
}

namespace {

const std::string trust_failure = "Cannot load the trusted certificates: ";

// The library hands over each session a server gives (TLS 1.3 sends them
// after the handshake, while the body is read); the newest is kept.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  const tls_library* lib = tls_library_loaded();
  auto* stream = lib ? static_cast<tls_stream*>(lib->SSL_get_ex_data(ssl, 0)) : nullptr;
  // Returning 0 tells the library that the reference was not taken, so it releases the session
  // itself.
  if (stream == nullptr) return 0;
  stream->client().keep_session(stream->session_key(), session);
  return 1;  // the reference is ours now
}

}  // namespace

std::shared_ptr<tls_client> tls_client_new(const tls_settings& trust, std::string& error) {
  std::string why;
  const tls_library* loaded = tls_library_load(why);
  if (loaded == nullptr) {
    error = "Cannot load the TLS library: " + why;
    return nullptr;
  }
  const tls_library& lib = *loaded;
  SSL_CTX* ctx = lib.SSL_CTX_new(lib.TLS_client_method());
  if (ctx == nullptr) {
    error = "Cannot set up TLS: " + library_error_text(lib);
    return nullptr;
  }
  // The client owns the context from here on, so the early returns below free it by dropping the
  // client.
  auto client = std::make_shared<tls_client>(lib, ctx, trust.verify);
  // The header's macros for these call the control functions, which is
  // all the loaded table has.
  lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // Partial writes let SSL_write report progress before the whole buffer is sent, which tls_write
  // adds up. The other mode lets a repeated write come from a different address, as long as the
  // bytes are the same.
  lib.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // Whole records and more per read: fewer system calls on a long body.
  lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  // Sessions are kept by host and port here, not in the library's own cache.
  lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE,
                   nullptr);
  // The library calls this only while client session caching is on, which the mode set above does.
  lib.SSL_CTX_sess_set_new_cb(ctx, keep_new_session);
  lib.SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
  // The trust settings are not looked at in this case, so an unreadable CA file is no error;
  // tls_connect leaves out the host check too.
  if (!trust.verify) {
    lib.SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return client;
  }
  lib.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (trust.ca_file || trust.ca_directory) {
    // Checked beforehand so that the message can name the path and the system's reason. A place
    // that is not set is skipped.
    for (const auto* place : {&trust.ca_file, &trust.ca_directory}) {
      if (*place && ::access((*place)->c_str(), R_OK) != 0) {
        error = trust_failure + **place + ": " + std::strerror(errno);
        return nullptr;
      }
    }
    // Either one may be null but not both, which the enclosing condition rules out.
    const char* file = trust.ca_file ? trust.ca_file->c_str() : nullptr;
    const char* dir = trust.ca_directory ? trust.ca_directory->c_str() : nullptr;
    if (lib.SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
      error = trust_failure + (trust.ca_file ? *trust.ca_file : *trust.ca_directory) +
              ": " + library_error_text(lib);
      return nullptr;
    }
  } else if (lib.SSL_CTX_set_default_verify_paths(ctx) != 1) {
    error = trust_failure + library_error_text(lib);
    return nullptr;
  }
  return client;
}

tls_stream::~tls_stream() {
  const tls_library& lib = library();
  // A close the peer can tell from a cut; it is not waited for.
  if (lib.SSL_is_init_finished(ssl_)) {
    lib.ERR_clear_error();
    (void)lib.SSL_shutdown(ssl_);
  }
  lib.SSL_free(ssl_);
  // The error queue belongs to the thread, not to the stream, so what a failed close left there
  // would show up in another connection's next call.
  lib.ERR_clear_error();
}

// {"h2", "http/1.1"} becomes a byte of 2, "h2", a byte of 8, "http/1.1": 12 bytes in all, with no
// terminator.
std::string alpn_wire_list(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& name : protocols) {
    if (name.empty() || name.size() > 255) continue;
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

std::string tls_chosen_protocol(const tls_stream& s) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  s.library().SSL_get0_alpn_selected(s.get(), &name, &length);
  // The name is not null-terminated and belongs to the library, so it is copied by its length.
  return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

status_code tls_connect(tls_client& client, int fd, const std::string& host, int port, int timeout,
                        std::unique_ptr<tls_stream>& stream, std::string& reason,
                        const std::vector<std::string>& protocols) {
  // An earlier stream ends before anything can fail, so the caller finds null after every failure.
  stream.reset();
  // Without O_NONBLOCK the library would block inside its own calls, where no deadline reaches it.
  // The flag stays set afterwards, as the reads and writes depend on it too.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    reason = std::strerror(errno);
    return TLS_HANDSHAKE_FAILED;
  }
  const tls_library& lib = client.library();
  SSL* ssl = lib.SSL_new(client.get());
  if (ssl == nullptr) {
    reason = library_error_text(lib);
    return TLS_HANDSHAKE_FAILED;
  }
  const std::string name = bare_host(host);
  // The stream owns `ssl` from here, so each return below frees it. It is also what the session
  // callback is given, and moving the unique_ptr at the end leaves its address unchanged. The key
  // for "example.com" on port 443 is "example.com:443".
  auto s = std::make_unique<tls_stream>(client, ssl, fd, name + ":" + std::to_string(port));
  const bool address = is_address(name);
  bool prepared = lib.SSL_set_fd(ssl, fd) == 1 && lib.SSL_set_ex_data(ssl, 0, s.get()) == 1;
  if (prepared) prepared = client.offer_session(ssl, s->session_key());
  // Server names only: an address is never sent as one.
  if (prepared && !address) prepared = lib.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                                       const_cast<char*>(name.c_str())) == 1;
  if (prepared && client.verifies()) {
    X509_VERIFY_PARAM* param = lib.SSL_get0_param(ssl);
    // "*.example.com" still matches, but a wildcard that is part of a label, as in
    // "w*.example.com", does not.
    lib.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    prepared = address ? lib.X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                       : lib.X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  }
  if (prepared && !protocols.empty()) {
    const std::string wire = alpn_wire_list(protocols);
    // Unlike the rest of the library this one returns 0 on success.
    prepared = lib.SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                       static_cast<unsigned int>(wire.size())) == 0;
  }
  if (!prepared) {
    reason = library_error_text(lib);
    return TLS_HANDSHAKE_FAILED;
  }

  // The whole handshake has the time-out: a server that trickles bytes
  // must not hold it open for ever.
  const deadline_t deadline = deadline_after(timeout);
  for (;;) {
    // SSL_get_error also looks at the queue, so an old entry would make it misjudge this call.
    // With errno at 0 beforehand, a 0 afterwards means that the system reported nothing.
    lib.ERR_clear_error();
    errno = 0;
    const int result = lib.SSL_connect(ssl);
    if (result == 1) break;
    const int error = lib.SSL_get_error(ssl, result);
    const int saved_errno = errno;
    // The direction comes from the library, not from the step: a handshake both sends and
    // receives.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (wait_ready(fd, error == SSL_ERROR_WANT_WRITE, deadline) < 0) {
        reason = std::strerror(errno);
        return TLS_HANDSHAKE_FAILED;
      }
      continue;
    }
    // A refused certificate otherwise surfaces as a general protocol error, so the verify result
    // is asked first to give it its own status and reason.
    const long verified = lib.SSL_get_verify_result(ssl);
    if (client.verifies() && verified != X509_V_OK) {
      lib.ERR_clear_error();
      reason = verify_failure_text(lib, verified);
      return TLS_VERIFY_FAILED;
    }
    reason = failure_text(lib, error, saved_errno);
    // Set last, as the library calls above may change it; EPROTO stands for a failure without a
    // system reason.
    errno = saved_errno != 0 ? saved_errno : EPROTO;
    return TLS_HANDSHAKE_FAILED;
  }
  stream = std::move(s);
  return CONNECT_OK;
}

namespace {

// One SSL_read, waiting for the socket until `deadline` when `may_wait`;
// otherwise a read that would wait is -1 with errno EAGAIN.
ssize_t read_some(tls_stream& s, void* buffer, std::size_t size, bool may_wait, deadline_t deadline) {
  const tls_library& lib = s.library();
  // SSL_read takes an int; a larger buffer is simply filled by less than its size.
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    lib.ERR_clear_error();
    errno = 0;
    const int n = lib.SSL_read(s.get(), buffer, want);
    if (n > 0) return n;
    const int error = lib.SSL_get_error(s.get(), n);
    switch (error) {
      // A read can need the socket writable, when the protocol has something to send before it can
      // go on.
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (!may_wait) {
          errno = EAGAIN;
          return -1;
        }
        if (wait_ready(s.fd(), error == SSL_ERROR_WANT_WRITE, deadline) < 0) return -1;
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        // No errno means that the connection ended without a TLS close, which must not pass for
        // the 0 of a proper end.
        if (errno == 0) errno = ECONNRESET;
        lib.ERR_clear_error();
        return -1;
      default: {
        // A hang-up without a TLS close may cut the body anywhere: it is
        // an error, never the end of the document.
        const unsigned long code = lib.ERR_peek_last_error();
        // OpenSSL 3 reports a missing TLS close as a protocol error with this reason, not as a
        // system-call failure.
        errno = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? ECONNRESET : EPROTO;
        lib.ERR_clear_error();
        return -1;
      }
    }
  }
}

}  // namespace

// The deadline is set once, so records that carry no data do not extend the wait.
ssize_t tls_read(tls_stream& s, void* buffer, std::size_t size, int timeout) {
  return read_some(s, buffer, size, true, deadline_after(timeout));
}

ssize_t tls_read_ready(tls_stream& s, void* buffer, std::size_t size) {
  // With nothing held, the caller stores what it gathered before the
  // socket is read again.
  if (s.library().SSL_has_pending(s.get()) != 1) {
    errno = EAGAIN;
    return -1;
  }
  return read_some(s, buffer, size, false, std::nullopt);
}

// Unlike tls_read_ready it does not ask first whether something is held, so the socket may be read
// even when the library's buffers are empty.
ssize_t tls_read_nowait(tls_stream& s, void* buffer, std::size_t size) {
  return read_some(s, buffer, size, false, std::nullopt);
}

bool tls_resumed(const tls_stream& s) { return s.library().SSL_session_reused(s.get()) == 1; }

ssize_t tls_write(tls_stream& s, const void* data, std::size_t size, int timeout) {
  const tls_library& lib = s.library();
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    // Set anew on every pass, so the time-out bounds each wait and not the whole write: with 10
    // seconds, a wait of 4 and then one of 8 both succeed.
    const deadline_t deadline = deadline_after(timeout);
    lib.ERR_clear_error();
    errno = 0;
    const int n = lib.SSL_write(s.get(), p, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
    if (n > 0) {
      // Of 40000 bytes, if 16384 are taken, the next call starts at offset 16384 with 23616 left.
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    const int error = lib.SSL_get_error(s.get(), n);
    // `p` and `left` stay as they were, because the library requires an unfinished write to be
    // repeated with the same data.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (wait_ready(s.fd(), error == SSL_ERROR_WANT_WRITE, deadline) < 0) return -1;
      continue;
    }
    if (errno == 0) errno = error == SSL_ERROR_SYSCALL ? EPIPE : EPROTO;
    lib.ERR_clear_error();
    // Earlier passes may already have sent part of the data; the result does not tell how much.
    return -1;
  }
  // Reached at once for a size of 0, without a call to SSL_write, whose behaviour for an empty
  // write is undefined.
  return static_cast<ssize_t>(size);
}

}  // namespace voln
