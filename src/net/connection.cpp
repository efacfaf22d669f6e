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

namespace {

// Sends each connection's farewell and reads the answers, all at once: the
// peers answer in one round trip, not in one each. The answers are read only
// to be dropped (closing with them unread would cut them with a reset); once
// one has come, only what is already there is read, and silent peers are
// given FAREWELL_WAIT_MS in all.
void say_farewells(const std::vector<connection*>& leaving) {
  std::vector<pollfd> waiting;
  for (connection* c : leaving) {
    const std::string words = std::move(c->farewell);
    c->farewell.clear();
    if (c->sock && !words.empty() &&
        stream_write(c->stream(), words.data(), words.size(), 1) == static_cast<ssize_t>(words.size()))
      waiting.push_back(pollfd{c->sock.get(), POLLIN, 0});
  }
  std::vector<bool> answered(waiting.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAREWELL_WAIT_MS);
  while (!waiting.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const bool all_answered = std::find(answered.begin(), answered.end(), false) == answered.end();
    const int ready = ::poll(waiting.data(), waiting.size(), all_answered ? 0 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (std::size_t i = waiting.size(); i-- > 0;) {
      bool done = answered[i];  // an answer came, and nothing more is there
      if (waiting[i].revents != 0) {
        char scrap[512];
        const ssize_t n = ::recv(waiting[i].fd, scrap, sizeof scrap, MSG_DONTWAIT);
        done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (n > 0) answered[i] = true;
      }
      if (done) {
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        answered.erase(answered.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

connection::~connection() {
  say_farewells({this});
  tls.reset();
}

connection_pool::~connection_pool() {
  std::vector<connection*> leaving;
  for (const auto& c : idle_) leaving.push_back(c.get());
  say_farewells(leaving);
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
