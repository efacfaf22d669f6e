#include "net/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "net/test_support.h"

namespace voln {
namespace {

using test::log_capture;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Whether our end of the pair with far end `far` was closed, as the peer sees
// it: unlike a descriptor number, this cannot be fooled by a reused number.
bool closed_for_peer(int far) {
  char b;
  return ::recv(far, &b, 1, MSG_DONTWAIT) == 0;
}

connection_key key_for(std::string host, std::uint16_t port = 80) {
  connection_key k;
  k.scheme = 1;
  k.host = std::move(host);
  k.port = port;
  return k;
}

// A connection whose far end the test holds; the far ends close with the fixture.
struct pooled_pairs {
  std::vector<int> far;
  ~pooled_pairs() {
    for (int fd : far)
      if (fd != -1) ::close(fd);
  }
  std::unique_ptr<connection> open(const connection_key& key) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto c = std::make_unique<connection>(key);
    c->sock.reset(fds[0]);
    c->open_reader(5);
    far.push_back(fds[1]);
    return c;
  }
};

TEST(ConnectionPool, HandsBackAnIdleConnectionOnlyForTheSameKey) {
  pooled_pairs pairs;
  connection_pool pool;
  const connection_key key = key_for("example.org");
  auto c = pairs.open(key);
  connection* kept = c.get();
  pool.release(std::move(c), true);

  // Every part of the key tells connections apart.
  std::vector<connection_key> others(5, key);
  others[0].host = "example.net";
  others[1].port = 8080;
  others[2].proxy = "proxy:3128";
  others[3].trust = "verify:off";
  others[4].user = "alice";
  for (const connection_key& other : others) EXPECT_EQ(pool.acquire(other), nullptr);

  auto again = pool.acquire(key);
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(pool.acquire(key), nullptr);
}

TEST(ConnectionPool, ANotReusableConnectionIsClosed) {
  pooled_pairs pairs;
  connection_pool pool;
  auto c = pairs.open(key_for("a"));
  const int fd = c->sock.get();
  pool.release(std::move(c), false);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(ConnectionPool, AnIdleConnectionThePeerTouchedIsNotReused) {
  // Closed by the peer, or sent bytes no request asked for: either way the
  // next request must not go over it, and nothing is written to find out.
  for (bool peer_closes : {true, false}) {
    SCOPED_TRACE(peer_closes ? "closed" : "unasked bytes");
    log_capture log;
    log_set_debug(true);
    pooled_pairs pairs;
    connection_pool pool;
    auto c = pairs.open(key_for("a", 81));
    const int fd = c->sock.get();
    pool.release(std::move(c), true);
    if (peer_closes) {
      ::close(pairs.far[0]);
      pairs.far[0] = -1;
    } else {
      ASSERT_EQ(::write(pairs.far[0], "X", 1), 1);
    }
    EXPECT_EQ(pool.acquire(key_for("a", 81)), nullptr);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(pool.idle(), 0u);
    log_set_debug(false);
    EXPECT_NE(log.text().find(peer_closes ? "Not reusing the connection to a:81: closed by the peer."
                                          : "Not reusing the connection to a:81: the peer sent bytes"),
              std::string::npos);
    if (!peer_closes) {
      // The unasked byte was only peeked at: the far side never saw a write from us.
      char b;
      EXPECT_EQ(::recv(pairs.far[0], &b, 1, MSG_DONTWAIT), -1);
    }
  }
}

TEST(ConnectionPool, AConnectionWithUnreadBytesIsNotKept) {
  pooled_pairs pairs;
  connection_pool pool;
  auto c = pairs.open(key_for("a"));
  ASSERT_EQ(::write(pairs.far[0], "ab", 2), 2);
  char ch;
  ASSERT_EQ(read_buffer_getc(c->rb, ch), 1);  // one of the two bytes stays buffered
  const int fd = c->sock.get();
  pool.release(std::move(c), true);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(ConnectionPool, TheOldestIdleConnectionsGoBeyondTheCaps) {
  pooled_pairs pairs;
  connection_pool pool;
  const connection_key key = key_for("one");
  for (std::size_t i = 0; i <= IDLE_CONNECTIONS_PER_SERVER; ++i) pool.release(pairs.open(key), true);
  EXPECT_EQ(pool.idle(key), IDLE_CONNECTIONS_PER_SERVER);
  EXPECT_TRUE(closed_for_peer(pairs.far[0]));
  for (std::size_t i = 1; i <= IDLE_CONNECTIONS_PER_SERVER; ++i) EXPECT_FALSE(closed_for_peer(pairs.far[i]));

  // Across servers the total cap holds, again dropping the oldest.
  for (std::size_t i = 0; i < IDLE_CONNECTIONS_TOTAL; ++i)
    pool.release(pairs.open(key_for("server" + std::to_string(i))), true);
  EXPECT_EQ(pool.idle(), IDLE_CONNECTIONS_TOTAL);
  EXPECT_EQ(pool.idle(key), 0u);
  for (std::size_t i = 1; i <= IDLE_CONNECTIONS_PER_SERVER; ++i) EXPECT_TRUE(closed_for_peer(pairs.far[i]));
  EXPECT_NE(pool.acquire(key_for("server0")), nullptr);
}

TEST(Connection, SaysItsFarewellBeforeClosing) {
  // When the pool lets it go beyond the caps, and when it ends with the run.
  pooled_pairs pairs;
  {
    connection_pool pool;
    const connection_key key = key_for("ftp.example");
    for (std::size_t i = 0; i <= IDLE_CONNECTIONS_PER_SERVER; ++i) {
      auto c = pairs.open(key);
      c->farewell = "QUIT\r\n";
      // The peer has answered and closed its side already: the wait for it ends at once.
      ASSERT_EQ(::write(pairs.far.back(), "221 Bye.\r\n", 10), 10);
      ASSERT_EQ(::shutdown(pairs.far.back(), SHUT_WR), 0);
      pool.release(std::move(c), true);
    }
    char got[16] = {};
    EXPECT_EQ(::recv(pairs.far[0], got, sizeof got, MSG_DONTWAIT), 6);
    EXPECT_STREQ(got, "QUIT\r\n");
    EXPECT_TRUE(closed_for_peer(pairs.far[0]));
    EXPECT_FALSE(closed_for_peer(pairs.far[1]));
  }
  for (std::size_t i = 1; i < pairs.far.size(); ++i) {
    char got[16] = {};
    EXPECT_EQ(::recv(pairs.far[i], got, sizeof got, MSG_DONTWAIT), 6);
    EXPECT_STREQ(got, "QUIT\r\n");
    EXPECT_TRUE(closed_for_peer(pairs.far[i]));
  }
}

TEST(ConnectionPool, TheIdleConnectionsTakeTheirLeaveTogether) {
  // Each peer answers only once every farewell has come (or it gives up):
  // farewells said one after another would wait out each silent peer first.
  constexpr std::size_t count = 4;
  pooled_pairs pairs;
  std::size_t seen_when_answering = 0;
  auto pool = std::make_unique<connection_pool>();
  pool->keep_at_most(count, count);
  for (std::size_t i = 0; i < count; ++i) {
    auto c = pairs.open(key_for("ftp.example"));
    c->farewell = "QUIT\r\n";
    pool->release(std::move(c), true);
  }
  std::thread peers([&] {
    std::vector<bool> quit(count, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * FAREWELL_WAIT_MS);
    std::size_t seen = 0;
    while (seen < count && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> fds;
      for (int fd : pairs.far) fds.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < count; ++i) {
        char got[16];
        if (!quit[i] && (fds[i].revents & POLLIN) && ::recv(fds[i].fd, got, sizeof got, MSG_DONTWAIT) > 0) {
          quit[i] = true;
          ++seen;
        }
      }
    }
    seen_when_answering = seen;
    for (int fd : pairs.far) (void)::send(fd, "221 Bye.\r\n", 10, MSG_NOSIGNAL);
  });
  pool.reset();
  peers.join();
  EXPECT_EQ(seen_when_answering, count);
  for (int fd : pairs.far) EXPECT_TRUE(closed_for_peer(fd));
}

}  // namespace
}  // namespace voln
