// A connection that may serve more than one request, and the pool that keeps
// idle ones for the next request to the same place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_stream.h"
#include "net/read_buffer.h"
#include "net/socket.h"

namespace voln {

// What a connection may be reused for: the same server, reached the same
// way, trusted the same way, and for a login the same user.
struct connection_key {
  int scheme = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string proxy;  // "host:port" of the proxy it goes through; empty when direct
  std::string trust;  // the trust settings a TLS stream was verified with
  std::string user;   // who is logged in, for protocols that log in

  friend bool operator==(const connection_key&, const connection_key&) = default;
};

// What a protocol keeps about a connection between two of its requests
// (where a login left it, say). The pool carries it without looking inside.
struct connection_state {
  virtual ~connection_state() = default;
};

// How long a connection waits, once it has said its farewell, for the peer
// to answer and close.
inline constexpr int FAREWELL_WAIT_MS = 1000;

// Owns the socket, the TLS stream on it and the read buffer over both. Kept
// behind a pointer: the read buffer's stream points into it.
class connection {
 public:
  explicit connection(connection_key k);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  // Sends the farewell first; the TLS stream ends before the socket closes.
  ~connection();

  connection_key key;
  socket_fd sock;
  std::unique_ptr<tls_stream> tls;
  read_buffer rb;
  std::unique_ptr<connection_state> state;  // null when the protocol keeps nothing
  // Bytes a protocol sends to take its leave before the socket closes, best
  // effort and without waiting more than FAREWELL_WAIT_MS; empty for none.
  std::string farewell;

  net_stream stream() const { return {sock.get(), tls.get()}; }
  // Points the read buffer at the stream once the socket (and TLS) exist.
  void open_reader(int timeout) { read_buffer_open(rb, stream(), timeout); }
};

// Why an idle connection cannot carry another request; empty when it can.
// Asks the socket without sending: a peer that closed it, or that sent
// bytes no request asked for, leaves it unusable. On a TLS stream what came
// is first given to the TLS layer: records without application data are
// taken in there and leave the connection usable.
std::string connection_unusable(connection& c);

// Idle connections kept at most per server, and in all.
inline constexpr std::size_t IDLE_CONNECTIONS_PER_SERVER = 4;
inline constexpr std::size_t IDLE_CONNECTIONS_TOTAL = 16;

// Idle connections of one run, oldest first. Each one handed out is the
// caller's alone until it is released. Transfers running side by side share
// the pool: every call takes its lock.
class connection_pool {
 public:
  connection_pool() = default;
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;
  // The idle connections take their leave together.
  ~connection_pool();

  // An idle connection for `key` that is still usable, or null: the caller
  // opens a fresh one then. Dead ones met on the way are closed, and the
  // debug output says why.
  std::unique_ptr<connection> acquire(const connection_key& key);
  // Keeps `c` for a later request when `reusable` and nothing is left
  // unread in it; closes it otherwise, and closes the oldest idle ones
  // beyond the caps.
  void release(std::unique_ptr<connection> c, bool reusable);

  // Raises or lowers the caps on idle connections (by default the ones
  // above): transfers side by side keep one per worker.
  void keep_at_most(std::size_t per_server, std::size_t total) {
    std::lock_guard lock(lock_);
    per_server_ = per_server;
    total_ = total;
  }

  std::size_t idle() const {
    std::lock_guard lock(lock_);
    return idle_.size();
  }
  std::size_t idle(const connection_key& key) const;

 private:
  std::size_t idle_locked(const connection_key& key) const;

  mutable std::mutex lock_;
  std::size_t per_server_ = IDLE_CONNECTIONS_PER_SERVER;
  std::size_t total_ = IDLE_CONNECTIONS_TOTAL;
  std::vector<std::unique_ptr<connection>> idle_;
};

}  // namespace voln
