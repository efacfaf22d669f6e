// TLS client connections over connected sockets, through OpenSSL.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "status/status.h"

struct ssl_ctx_st;
struct ssl_session_st;
struct ssl_st;

namespace voln {

struct tls_library;

// Where trust comes from. Without a CA file or directory the system's
// trust store is used; with either, only what they hold.
struct tls_settings {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_directory;
  bool verify = true;  // off: any certificate is taken, for any host
};

// What every connection of a run shares: loading a trust store is costly,
// so it is done once; and the last session each server gave, so that the
// next connection to it resumes instead of doing the whole handshake again.
class tls_client {
 public:
  tls_client(const tls_library& lib, ssl_ctx_st* ctx, bool verify) : lib_(lib), ctx_(ctx), verify_(verify) {}
  tls_client(const tls_client&) = delete;
  tls_client& operator=(const tls_client&) = delete;
  ~tls_client();

  ssl_ctx_st* get() const { return ctx_; }
  bool verifies() const { return verify_; }
  const tls_library& library() const { return lib_; }

  // Sessions by "host:port": only the server that gave one is offered it.
  // Connections opened side by side share them, hence the lock: a session
  // is handed to `ssl` before another connection can replace and free it.
  // False when the library refused the kept session.
  bool offer_session(ssl_st* ssl, const std::string& key) const;
  void keep_session(const std::string& key, ssl_session_st* session);  // takes its reference

 private:
  const tls_library& lib_;
  ssl_ctx_st* ctx_;
  bool verify_;
  mutable std::mutex sessions_lock_;
  std::map<std::string, ssl_session_st*> sessions_;
};

// Null when the TLS library or the trust settings cannot be loaded;
// `error` then says so, as a sentence without its full stop.
std::shared_ptr<tls_client> tls_client_new(const tls_settings& trust, std::string& error);

// TLS on one connected socket, which it does not own (it is switched to
// non-blocking). Ending it sends a TLS close when the socket takes one at once.
class tls_stream {
 public:
  tls_stream(tls_client& client, ssl_st* ssl, int fd, std::string session_key)
      : client_(&client), ssl_(ssl), fd_(fd), session_key_(std::move(session_key)) {}
  tls_stream(const tls_stream&) = delete;
  tls_stream& operator=(const tls_stream&) = delete;
  ~tls_stream();

  ssl_st* get() const { return ssl_; }
  int fd() const { return fd_; }
  const tls_library& library() const { return client_->library(); }
  tls_client& client() const { return *client_; }
  const std::string& session_key() const { return session_key_; }

 private:
  tls_client* client_;
  ssl_st* ssl_;
  int fd_;
  std::string session_key_;
};

// Shakes hands as a client of `host` (a name, sent for SNI and checked
// against the certificate, or an address, checked as such) on `port`,
// within `timeout` seconds in all (0: no limit), resuming the session that
// host and port gave last if there is one. CONNECT_OK with `stream` set
// (it lives no longer than `client`); TLS_VERIFY_FAILED when the
// certificate is refused; TLS_HANDSHAKE_FAILED otherwise (errno ETIMEDOUT
// after the time-out). `reason` tells why. `protocols` names the
// application protocols offered by ALPN, in order of preference; none are
// offered when it is empty.
[[nodiscard]] status_code tls_connect(tls_client& client, int fd, const std::string& host, int port, int timeout,
                                      std::unique_ptr<tls_stream>& stream, std::string& reason,
                                      const std::vector<std::string>& protocols = {});

// The offer's wire form: each name behind its length byte. Names longer
// than 255 bytes or empty cannot be offered and are left out.
std::string alpn_wire_list(const std::vector<std::string>& protocols);

// The application protocol the server picked by ALPN; empty when it picked none.
std::string tls_chosen_protocol(const tls_stream& s);

// Whether the stream's handshake resumed an earlier session.
bool tls_resumed(const tls_stream& s);

// As net_read/net_write: each call waits at most `timeout` seconds (0: no
// limit) for the socket. tls_read returns 0 only at a TLS close; a peer that
// just hangs up gives -1 with errno ECONNRESET, as a cut connection.
ssize_t tls_read(tls_stream& s, void* buffer, std::size_t size, int timeout);
ssize_t tls_write(tls_stream& s, const void* data, std::size_t size, int timeout);

// One read, never waiting, made only while the library holds something
// (decrypted, or received and not yet decrypted; completing a record may
// read the socket): as tls_read, or -1 with errno EAGAIN.
ssize_t tls_read_ready(tls_stream& s, void* buffer, std::size_t size);

// One read that never waits, whatever the library holds: records that carry
// no application data (session tickets, key updates) are taken in on the
// way. As tls_read, or -1 with errno EAGAIN when no application byte is there.
ssize_t tls_read_nowait(tls_stream& s, void* buffer, std::size_t size);

}  // namespace voln
