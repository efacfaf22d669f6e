#include "net/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "net/tls.h"
#include "util/strings.h"

namespace voln {

connection::connection(connection_key k) : key(std::move(k)) {}

connection::~connection() {
  if (sock && !farewell.empty() &&
      stream_write(stream(), farewell.data(), farewell.size(), 1) == static_cast<ssize_t>(farewell.size())) {
    // The answer is read only to be dropped: closing with it unread would
    // cut it with a reset. Once it has come, only what is already there is
    // read; a peer that stays silent is given FAREWELL_WAIT_MS.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAREWELL_WAIT_MS);
    bool answered = false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{};
      p.fd = sock.get();
      p.events = POLLIN;
      const int ready = ::poll(&p, 1, answered ? 0 : static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char scrap[512];
      const ssize_t n = ::recv(sock.get(), scrap, sizeof scrap, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0) answered = true;
    }
  }
  tls.reset();
}

namespace {

// What an idle TLS stream holds once the TLS layer took in what came.
std::string tls_unusable(tls_stream& s) {
  char byte;
  const ssize_t n = tls_read_nowait(s, &byte, 1);
  if (n > 0) return "the peer sent bytes nobody asked for";
  if (n == 0) return "closed by the peer";
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
  if (errno == ECONNRESET) return "closed by the peer";
  return std::string("TLS error: ") + std::strerror(errno);
}

}  // namespace

std::string connection_unusable(connection& c) {
  if (!c.sock) return "no socket";
  if (c.rb.remaining != 0) return "unread bytes in the buffer";
  if (c.tls) return tls_unusable(*c.tls);
  pollfd p{};
  p.fd = c.sock.get();
  p.events = POLLIN;
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::string("poll failed: ") + std::strerror(errno);
  if (ready == 0) return {};
  char byte;
  ssize_t n;
  do n = ::recv(c.sock.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n == 0) return "closed by the peer";
  if (n > 0) return "the peer sent bytes nobody asked for";
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
  return std::string("socket error: ") + std::strerror(errno);
}

namespace {

std::string server_text(const connection_key& key) { return key.host + ':' + std::to_string(key.port); }

}  // namespace

std::unique_ptr<connection> connection_pool::acquire(const connection_key& key) {
  std::lock_guard lock(lock_);
  // The newest first: it has had the least time to be closed by the peer.
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (!(idle_[i]->key == key)) continue;
    std::unique_ptr<connection> c = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string why = connection_unusable(*c);
    if (why.empty()) return c;
    log_debug("Not reusing the connection to %s: %s.\n", escape_controls(server_text(key)).c_str(), why.c_str());
  }
  return nullptr;
}

void connection_pool::release(std::unique_ptr<connection> c, bool reusable) {
  if (!c) return;
  if (!reusable) return;
  if (c->rb.remaining != 0) {
    log_debug("Not keeping the connection to %s: unread bytes in the buffer.\n",
              escape_controls(server_text(c->key)).c_str());
    return;
  }
  const connection_key key = c->key;
  std::lock_guard lock(lock_);
  idle_.push_back(std::move(c));
  if (idle_locked(key) > per_server_) {
    auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e->key == key; });
    idle_.erase(oldest);
  }
  if (idle_.size() > total_) idle_.erase(idle_.begin());
}

std::size_t connection_pool::idle(const connection_key& key) const {
  std::lock_guard lock(lock_);
  return idle_locked(key);
}

std::size_t connection_pool::idle_locked(const connection_key& key) const {
  return static_cast<std::size_t>(
      std::count_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e->key == key; }));
}

}  // namespace voln
