/*
 * Exercises the socket layer over loopback and socket pairs: connecting, listening, accepting,
 * reading, writing and waiting, along with port-range parsing and descriptor ownership. Peers that
 * must answer late run in a second thread, while the test thread blocks in the call being checked.
 * Several tests capture the debug log and compare it with the lines they expect. Connects share
 * the fixture's host cache, which some tests fill by hand so that one name has two addresses.
 * Listeners report a failed bind by leaving their port at 0, so the tests check the port before
 * relying on it.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "net/host_cache.h"
#include "net/test_support.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

using test::log_capture;
using test::socket_pair;

// F_GETFD fails on a closed number, but a number reused by a later open counts as open again. Ask
// before anything else can open a descriptor.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool no_delay(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// A loopback listener of our own, on the given port or any free one.
struct loopback_listener {
  int fd = -1;
  std::uint16_t port = 0;
  // With `at` 0 the kernel picks a free port, which is read back from the bound socket. If bind or
  // listen fails, `port` stays 0 and the destructor still closes the socket. The address must be
  // numeric, since the parsed result is dereferenced unchecked.
  explicit loopback_listener(const char* address = "127.0.0.1", std::uint16_t at = 0) {
    const ip_address a = *numeric_host(address);
    fd = socket(a.family, SOCK_STREAM, 0);
    socklen_t length = 0;
    sockaddr_storage sa = to_sockaddr(a, at, length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0 && listen(fd, 4) == 0) {
      // getsockname takes the length as the room available, so it goes back to the size of the
      // whole storage instead of the size of the bound address.
      length = sizeof sa;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
      from_sockaddr(reinterpret_cast<sockaddr*>(&sa), &port);
    }
  }
  ~loopback_listener() { close_now(); }
  // Setting `fd` to -1 keeps the destructor from closing the number a second time, when it might
  // already belong to another descriptor.
  void close_now() {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
};

// A wait that must end as it should once `release` lets it.
struct wait_case {
  const char* name;
  std::function<bool()> wait;     // true when it ended as it should
  std::function<void()> release;  // lets it end
};

// A listener whose one-place queue a handshake holds: it drops further
// handshakes, so a connect waits for the queue to clear.
struct full_listener : loopback_listener {
  socket_fd filler;
  bool ready = false;
  // Calling listen again on the listening socket shrinks its queue. The filler then connects and
  // is never accepted, so it keeps the one place for as long as this object lives or until a test
  // accepts it. `ready` stays false if either step fails.
  full_listener() {
    if (listen(fd, 0) != 0) return;
    filler = socket_fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ready = connect(filler.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
};

class SocketTest : public ::testing::Test {
 protected:
  // The debug switch outlives a single test, and a failed ASSERT leaves the body early. Resetting
  // it here covers both ways out.
  void TearDown() override { log_set_debug(false); }
  // Each test gets a new fixture object, so names one test adds to the cache are not seen by the
  // next.
  host_cache hosts;
};

TEST_F(SocketTest, ReadTimesOutOnASilentPeer) {
  socket_pair pair;
  char c = 0;
  // Cleared first, so that ETIMEDOUT can only come from the call below.
  errno = 0;
  EXPECT_EQ(net_read(pair.near, &c, 1, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(SocketTest, ReadHandsOutDataThenEndOfStream) {
  socket_pair pair;
  ASSERT_EQ(write(pair.far, "abc", 3), 3);
  pair.close_far();
  char buffer[16];
  // The buffer has room for 16 bytes but only 3 are waiting: the read returns those 3 and does not
  // wait to fill it. Data sent before the close still comes first, and end of stream then repeats
  // on every further read.
  EXPECT_EQ(net_read(pair.near, buffer, sizeof buffer, 5), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(net_read(pair.near, buffer, sizeof buffer, 5), 0);
  EXPECT_EQ(net_read(pair.near, buffer, sizeof buffer, 5), 0);
}

// Three answers must stay apart: -1 with EAGAIN when nothing waits, a count when bytes do, and 0
// only at end of stream. Counting pending bytes must not consume them, so the read that follows
// still gets all 3.
TEST_F(SocketTest, ReadReadyNeverWaitsAndPendingCountsWhatWaits) {
  socket_pair pair;
  char buffer[16];
  errno = 0;
  EXPECT_EQ(net_read_ready(pair.near, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(net_pending(pair.near), 0u);
  ASSERT_EQ(write(pair.far, "abc", 3), 3);
  EXPECT_EQ(net_pending(pair.near), 3u);
  EXPECT_EQ(net_read_ready(pair.near, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  pair.close_far();
  EXPECT_EQ(net_read_ready(pair.near, buffer, sizeof buffer), 0);

  // A descriptor that is no socket is left to the waiting read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  errno = 0;
  // The pipe already holds a byte, yet the answer is EAGAIN. A caller that then falls back to
  // net_read gets that byte.
  EXPECT_EQ(net_read_ready(fds[0], buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(net_read(fds[0], buffer, sizeof buffer, 5), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(SocketTest, WriteDeliversALargeBlockWholeAndCountsAllOfIt) {
  // With and without a time-out: both must report every byte as sent, not
  // the size of the last piece the socket took.
  for (int timeout : {10, 0}) {
    SCOPED_TRACE(timeout);
    socket_pair pair;
    // 4 MiB and 17 bytes, 4194321 in all, is meant to need many pieces, with a last one of uneven
    // size.
    std::string data(4 * 1024 * 1024 + 17, '\0');
    // `i * 7` alone repeats every 256 bytes, which would make all 4096-byte blocks equal. Adding
    // `i / 4096` shifts each block by one: byte 0 is 0 and byte 4096 is 1, so a neighbouring block
    // lost or swapped shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    // The reader has to run alongside the write, which cannot finish until someone drains the
    // socket. Its loop ends at end of stream, so the near end must be closed before the join.
    std::thread reader([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(pair.far, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_EQ(net_write(pair.near, data.data(), data.size(), timeout), static_cast<ssize_t>(data.size()));
    pair.close_near();
    reader.join();
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // data.
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
  }
}

TEST_F(SocketTest, WriteTimesOutWhenThePeerStopsReading) {
  socket_pair pair;
  int small = 4096;
  // Small buffers on both ends make sure that 16 MiB cannot fit, whatever rounding the kernel
  // applies to the sizes.
  setsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string data(16 * 1024 * 1024, 'x');
  errno = 0;
  // The first bytes do fit in the buffers, but a write that stalls later reports -1, not the part
  // already sent.
  EXPECT_EQ(net_write(pair.near, data.data(), data.size(), 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Writing nothing succeeds at once, even though the buffer is still full and a real write would
  // stall.
  EXPECT_EQ(net_write(pair.near, data.data(), 0, 1), 0);
}

TEST_F(SocketTest, ConnectToAClosedPortIsRefusedAndLeavesTheSocketWithItsOwner) {
  // Opening and closing a listener yields a port number that was free a moment ago, so a connect
  // to it should be refused.
  loopback_listener gone;
  ASSERT_NE(gone.port, 0);
  gone.close_now();
  socket_fd sock;
  EXPECT_EQ(net_connect(hosts, "127.0.0.1", gone.port, sock), CONNECTION_REFUSED);
  // A failed connect still hands the socket to the caller's owner, open, and that owner closes it.
  ASSERT_TRUE(sock);
  EXPECT_TRUE(is_open(sock.get()));
}

TEST_F(SocketTest, ConnectReachesALoopbackListenerByAddressAndByName) {
  log_set_debug(true);
  loopback_listener server;
  ASSERT_NE(server.port, 0);
  // 2130706433 is 127 * 16777216 + 1, the single-number form of 127.0.0.1. All three texts
  // therefore reach the same listener and give the same local address.
  for (const char* host : {"127.0.0.1", "localhost", "2130706433"}) {
    SCOPED_TRACE(host);
    log_capture log;
    socket_fd sock;
    ASSERT_EQ(net_connect(hosts, host, server.port, sock), CONNECT_OK);
    // The whole log is compared, so a connect must create exactly one socket and the name look-up
    // must add no line of its own.
    EXPECT_EQ(log.text(), "Created fd " + std::to_string(sock.get()) + ".\n");
    EXPECT_TRUE(no_delay(sock.get()));

    std::optional<ip_address> local = net_local_address(sock.get());
    ASSERT_TRUE(local);
    EXPECT_EQ(address_text(*local), "127.0.0.1");
    sock.reset();
    // The finished connection already waits in the queue, so this accept does not block, and
    // taking it out leaves the queue clear for the next host.
    int accepted = accept(server.fd, nullptr, nullptr);
    if (accepted != -1) ::close(accepted);
  }
}

TEST_F(SocketTest, ConnectReachesAnIPv6LiteralAndKnowsBothEnds) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  loopback_listener server("::1");
  ASSERT_NE(server.port, 0);
  socket_fd sock;
  ASSERT_EQ(net_connect(hosts, "[::1]", server.port, sock), CONNECT_OK);
  EXPECT_EQ(address_host_text(*net_local_address(sock.get())), "[::1]");
  EXPECT_EQ(address_host_text(*net_peer_address(sock.get())), "[::1]");
  EXPECT_TRUE(no_delay(sock.get()));
}

// A name with an IPv6 and an IPv4 address, the way the cache keeps one.
void add_dual_name(host_cache& hosts) {
  // The order of the list matters: connects try ::1 first, and the expected retry texts below
  // depend on that.
  hosts.entries.push_back({"dual", "::1", true, {*numeric_host("::1"), *numeric_host("127.0.0.1")}});
}

TEST_F(SocketTest, ConnectTriesEveryAddressInTurnAndTellsOfEachFurtherOne) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  add_dual_name(hosts);
  // A port free on both families, so that only the listener opened below answers.
  std::uint16_t port = 0;
  // The IPv4 probe takes any free port and the IPv6 one asks for the same number. If that is
  // taken, `six.port` stays 0 and another number is tried, up to 20 times. Both listeners close at
  // the end of each round, which leaves the port free for the cases.
  for (int i = 0; i < 20 && port == 0; ++i) {
    loopback_listener probe("127.0.0.1");
    loopback_listener six("::1", probe.port);
    if (six.port != 0) port = probe.port;
  }
  ASSERT_NE(port, 0);
  struct order_case {
    const char* listening;  // the one address that answers; null: none
    address_family family;
    status_code expected;
    std::vector<std::string> retries;  // "failed -> next" for each further address
  };
  const std::vector<order_case> cases = {
      {"127.0.0.1", address_family::any, CONNECT_OK, {"[::1] -> 127.0.0.1"}},
      {"::1", address_family::any, CONNECT_OK, {}},
      {nullptr, address_family::any, CONNECTION_REFUSED, {"[::1] -> 127.0.0.1"}},
      {"::1", address_family::inet4, CONNECTION_REFUSED, {}},
      {"127.0.0.1", address_family::inet6, CONNECTION_REFUSED, {}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.listening ? c.listening : "none");
    std::optional<loopback_listener> server;
    if (c.listening) {
      server.emplace(c.listening, port);
      ASSERT_EQ(server->port, port);
    }
    connect_settings how;
    how.family = c.family;
    std::vector<std::string> retries;
    how.on_retry = [&](const connect_retry& r) {
      EXPECT_EQ(r.failure, CONNECTION_REFUSED);
      retries.push_back(r.failed + " -> " + r.next);
    };
    socket_fd sock;
    EXPECT_EQ(net_connect(hosts, "dual", port, sock, how), c.expected);
    EXPECT_EQ(retries, c.retries);
  }
}

TEST_F(SocketTest, AnAddressThatDoesNotAnswerInTimeGivesWayToTheNext) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  // A listener whose one-place queue is taken drops further handshakes; the
  // same port answers on 127.0.0.1.
  std::optional<loopback_listener> full, four;
  // `four` asks for the port number `full` was given; its port stays 0 when that number is taken
  // on IPv4, and the loop then starts over with a new pair.
  for (int i = 0; i < 20 && !(four && four->port != 0); ++i) {
    full.emplace("::1");
    four.emplace("127.0.0.1", full->port);
  }
  ASSERT_NE(four->port, 0);
  // The queue has to shrink before the filler connects, and the filler must stay open until the
  // end, or the IPv6 address would answer after all.
  ASSERT_EQ(listen(full->fd, 0), 0);
  socket_fd filler;
  ASSERT_EQ(net_connect(hosts, "[::1]", full->port, filler), CONNECT_OK);
  add_dual_name(hosts);

  connect_settings how;
  how.timeout = 1;
  std::vector<int> errors;
  how.on_retry = [&](const connect_retry& r) {
    // A time-out has no status of its own: it arrives as the general connect failure, with
    // ETIMEDOUT in `error` telling it from other causes.
    EXPECT_EQ(r.failure, CONNECT_FAILED);
    errors.push_back(r.error);
  };
  socket_fd sock;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net_connect(hosts, "dual", full->port, sock, how), CONNECT_OK);
  // The first address may use up its time-out of 1 and the second answers at once. Left to the
  // kernel's own handshake retries, the first would take far longer than this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(errors, std::vector<int>{ETIMEDOUT});
}

// Runs inside a signal handler and only places the request; the wait that was interrupted is what
// has to carry it out.
void ask_for_a_log_move(int) { log_request_redirect("moved to `%s'.\n"); }

// A signal asking for a log move while a wait has no end in sight: the move
// happens during the wait, and the wait then goes on to its own end.
TEST_F(SocketTest, WaitsWithoutAnEndInSightStillMoveTheLogOnASignal) {
  full_listener full;
  ASSERT_TRUE(full.ready);
  socket_pair silent;
  const wait_case cases[] = {
      {"connect to a full queue",
       [&] {
         socket_fd sock;
         return net_connect(hosts, "127.0.0.1", full.port, sock) == CONNECT_OK;
       },
       [&] {
         int queued = accept(full.fd, nullptr, nullptr);
         if (queued != -1) ::close(queued);
       }},
      {"read without a time-out",
       [&] {
         char byte = 0;
         return net_read(silent.near, &byte, 1, 0) == 1 && byte == 'x';
       },
       [&] { (void)!write(silent.far, "x", 1); }},
  };
  struct sigaction action {}, previous{};
  action.sa_handler = ask_for_a_log_move;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART the kernel resumes a plain blocking read by itself, without returning to the
  // caller, so a wait built on one would not notice the request.
  action.sa_flags = SA_RESTART;  // as the program's own handlers
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory: a `voln-log` left by the first would make the second look
    // moved straight away.
    testing::in_scratch_dir work;
    ASSERT_TRUE(log_open((work.dir() / "main.log").c_str(), false));
    log_set_saving(true);
    // Text still buffered for the real standard output must go out before the descriptor is
    // swapped, or it would land in the capture file. The flush before the swap back keeps captured
    // text out of the real output in the same way.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int capture = open((work.dir() / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(capture, STDOUT_FILENO);

    std::atomic<bool> waiting{true};
    bool moved_while_waiting = false;
    // Taken on the test thread, because the signal has to reach the thread that is blocked in the
    // wait and not just any thread of the process.
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pthread_kill(waiter, SIGUSR1);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (std::chrono::steady_clock::now() < limit && !std::filesystem::exists("voln-log"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Checked before the release, so a move that happens only once the wait is over does not
      // count.
      moved_while_waiting = std::filesystem::exists("voln-log") && waiting.load();
      // Released even if the log never moved, so that the wait ends and the test fails instead of
      // hanging.
      c.release();
    });
    EXPECT_TRUE(c.wait());
    waiting = false;
    signaller.join();

    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(capture);
    log_finish();
    EXPECT_TRUE(moved_while_waiting);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(SocketTest, ListenOnAnyPortAcceptsAndClosingTheListenerRefusesMore) {
  data_listener listener;
  const ip_address loopback = *numeric_host("127.0.0.1");
  std::uint16_t port = 0;
  ASSERT_EQ(net_listen(listener, &loopback, port), BIND_OK);
  ASSERT_NE(port, 0);
  EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&listener.address)), loopback);

  socket_fd client;
  // The kernel completes the handshake while the connection is still queued, so one thread can
  // connect first and accept afterwards.
  ASSERT_EQ(net_connect(hosts, "127.0.0.1", port, client), CONNECT_OK);
  socket_fd data;
  ASSERT_EQ(net_accept(listener, 5, data), ACCEPT_OK);
  ASSERT_EQ(write(client.get(), "hi", 2), 2);
  char buffer[4];
  EXPECT_EQ(net_read(data.get(), buffer, sizeof buffer, 5), 2);

  listener.sock.reset();
  socket_fd again;
  EXPECT_EQ(net_connect(hosts, "127.0.0.1", port, again), CONNECTION_REFUSED);
}

// A time-out of 0 means no limit for every wait: each of these has to wait
// for a peer that comes only after a while, and must then succeed.
TEST_F(SocketTest, ATimeOutOfZeroWaitsForAsLongAsItTakes) {
  full_listener full;
  ASSERT_TRUE(full.ready);
  connect_settings no_limit;
  no_limit.timeout = 0;

  socket_pair silent;
  // A writer whose peer reads nothing until released: its buffer is full.
  socket_pair stuck;
  const int flags = fcntl(stuck.near, F_GETFL);
  // Non-blocking only while filling: the send then fails once the buffer is full instead of
  // hanging. The old flags come back afterwards, so net_write meets an ordinary blocking
  // descriptor.
  ASSERT_EQ(fcntl(stuck.near, F_SETFL, flags | O_NONBLOCK), 0);
  std::size_t queued = 0;
  const std::string block(4096, 'q');
  for (ssize_t n; (n = send(stuck.near, block.data(), block.size(), MSG_NOSIGNAL)) > 0;)
    queued += static_cast<std::size_t>(n);
  ASSERT_EQ(fcntl(stuck.near, F_SETFL, flags), 0);
  const std::string more(64 * 1024, 'm');

  data_listener listener;
  std::uint16_t port = 0;
  const ip_address loopback = *numeric_host("127.0.0.1");
  ASSERT_EQ(net_listen(listener, &loopback, port), BIND_OK);
  // Declared outside the release step so that the client end is still open after that step
  // returns.
  socket_fd late_client;

  const wait_case cases[] = {
      {"connect",
       [&] {
         socket_fd sock;
         return net_connect(hosts, "127.0.0.1", full.port, sock, no_limit) == CONNECT_OK;
       },
       [&] {
         int first = accept(full.fd, nullptr, nullptr);
         if (first != -1) ::close(first);
       }},
      {"read",
       [&] {
         char byte = 0;
         return net_read(silent.near, &byte, 1, 0) == 1 && byte == 'x';
       },
       [&] { (void)!write(silent.far, "x", 1); }},
      {"write",
       [&] { return net_write(stuck.near, more.data(), more.size(), 0) == static_cast<ssize_t>(more.size()); },
       [&] {
         std::vector<char> sink(64 * 1024);
         std::size_t drained = 0;
         const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         // The writer's bytes sit behind those already queued, so both amounts must be drained:
         // with 200000 queued, the loop runs to 265536. The non-blocking reads and the time limit
         // let it end even if the writer never sends its part.
         while (drained < queued + more.size() && std::chrono::steady_clock::now() < limit) {
           const ssize_t n = recv(stuck.far, sink.data(), sink.size(), MSG_DONTWAIT);
           if (n > 0)
             drained += static_cast<std::size_t>(n);
           else
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
       }},
      {"accept",
       [&] {
         socket_fd data;
         return net_accept(listener, 0, data) == ACCEPT_OK && data;
       },
       [&] { ASSERT_EQ(net_connect(hosts, "127.0.0.1", port, late_client), CONNECT_OK); }},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c.release();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait());
    // Shows that the call really waited. The bound is below the 300 ms sleep because the releaser
    // may start sleeping before `start` is taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    releaser.join();
  }
}

TEST_F(SocketTest, ListenOnABusyPortFailsAndKeepsNoListeningSocket) {
  log_set_debug(true);
  // Bound to every IPv4 address, so it stands in the way of a listener that names no address but
  // asks for the same port.
  loopback_listener busy("0.0.0.0");
  ASSERT_NE(busy.port, 0);
  std::uint16_t port = busy.port;
  data_listener listener;
  log_capture log;
  EXPECT_EQ(net_listen(listener, nullptr, port), BIND_FAILED);
  EXPECT_FALSE(listener.sock);
  std::string text = log.text();
  // `rfind` with position 0 matches only at the start of the text, so closing the failed socket
  // must be the first thing logged.
  EXPECT_EQ(text.rfind("Closing fd ", 0), 0u) << text;
}

TEST(PortRange, ParsesTheKernelsTwoNumbers) {
  struct row {
    const char* text;
    std::optional<std::pair<int, int>> range;
  };
  // Exactly two numbers are accepted, with 1 <= low <= high <= 65535 and an optional newline at
  // the end. Equal ends form a range of one port; a reversed pair, a zero, 65536 or trailing text
  // gives no range.
  const row rows[] = {{"32768\t60999\n", std::pair{32768, 60999}},
                      {"1024 65535", std::pair{1024, 65535}},
                      {"40000\t40000\n", std::pair{40000, 40000}},
                      {"", std::nullopt},
                      {"32768", std::nullopt},
                      {"60999\t32768\n", std::nullopt},
                      {"0\t100\n", std::nullopt},
                      {"1024\t65536\n", std::nullopt},
                      {"1024\t2048 x\n", std::nullopt},
                      {"-1\t2048\n", std::nullopt}};
  for (const row& r : rows) {
    const std::optional<port_range> got = parse_port_range(r.text);
    ASSERT_EQ(got.has_value(), r.range.has_value()) << r.text;
    if (got) {
      EXPECT_EQ(got->low, r.range->first) << r.text;
      EXPECT_EQ(got->high, r.range->second) << r.text;
    }
  }
}

TEST(PortRange, ReadsTheReservedList) {
  struct row {
    const char* text;
    std::vector<std::pair<int, int>> ranges;
  };
  // A single port becomes a range with equal ends, so 8080 gives 8080 to 8080. A bad entry is
  // skipped without spoiling the rest: of `x,9000-8000,7000` only 7000 remains.
  const row rows[] = {{"\n", {}},
                      {"", {}},
                      {"48270-48279\n", {{48270, 48279}}},
                      {"8080,48270-48279,50000\n", {{8080, 8080}, {48270, 48279}, {50000, 50000}}},
                      {"x,9000-8000,7000\n", {{7000, 7000}}}};
  for (const row& r : rows) {
    std::vector<std::pair<int, int>> got;
    for (const port_range& p : parse_port_list(r.text)) got.emplace_back(p.low, p.high);
    EXPECT_EQ(got, r.ranges) << r.text;
  }
}

// A listener that picks its own port takes one of the kernel's range and
// never one another socket listens on: many at once each get a port of
// their own, and each takes connections.
TEST_F(SocketTest, ListenersOnAnyPortTakeDistinctPortsOfTheKernelsRange) {
  // Used as it stands when the kernel's file cannot be opened or parsed.
  port_range range{32768, 60999};
  if (FILE* in = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
    std::fclose(in);
    range = parse_port_range(std::string_view(text, n)).value_or(range);
  }
  std::vector<port_range> reserved;
  if (FILE* in = std::fopen("/proc/sys/net/ipv4/ip_local_reserved_ports", "r")) {
    char text[4096] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
    std::fclose(in);
    reserved = parse_port_list(std::string_view(text, n));
  }
  const ip_address loopback = *numeric_host("127.0.0.1");
  // All 200 stay open until the end of the test, so no port is given back and handed out again
  // while the numbers are compared.
  std::vector<data_listener> listeners(200);
  std::vector<std::uint16_t> ports;
  for (data_listener& listener : listeners) {
    std::uint16_t port = 0;
    ASSERT_EQ(net_listen(listener, &loopback, port), BIND_OK);
    EXPECT_GE(port, range.low);
    EXPECT_LE(port, range.high);
    for (const port_range& r : reserved) EXPECT_FALSE(port >= r.low && port <= r.high) << port;
    ports.push_back(port);
  }
  // Sorting a copy puts equal ports side by side for adjacent_find, while `ports[i]` still belongs
  // to `listeners[i]` for the connects below.
  std::vector<std::uint16_t> sorted = ports;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Tries a sample of six: 0, 37, 74, 111, 148 and 185.
  for (std::size_t i = 0; i < listeners.size(); i += 37) {
    socket_fd client;
    ASSERT_EQ(net_connect(hosts, "127.0.0.1", ports[i], client), CONNECT_OK);
    socket_fd data;
    EXPECT_EQ(net_accept(listeners[i], 5, data), ACCEPT_OK);
  }
}

TEST_F(SocketTest, ListeningAgainClosesTheEarlierSocket) {
  log_set_debug(true);
  data_listener listener;
  std::uint16_t port = 0;
  {
    log_capture log;
    ASSERT_EQ(net_listen(listener, nullptr, port), BIND_OK);
    EXPECT_NE(log.text().find("Master socket fd "), std::string::npos);
  }
  const std::uint16_t first = port;
  // Left at its old value, `port` would ask for the first port again instead of any free one.
  port = 0;
  log_capture log;
  ASSERT_EQ(net_listen(listener, nullptr, port), BIND_OK);
  EXPECT_EQ(log.text().rfind("Closing fd ", 0), 0u);
  socket_fd sock;
  EXPECT_EQ(net_connect(hosts, "127.0.0.1", first, sock), CONNECTION_REFUSED);
}

TEST_F(SocketTest, WaitWorksOnDescriptorsBeyondTheSelectLimit) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int high = FD_SETSIZE + 10;
  // The limit is one more than the highest usable number, so a limit equal to `high` is still too
  // low for the dup2.
  if (limit.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
  socket_pair pair;
  ASSERT_EQ(dup2(pair.near, high), high);
  // Here a time-out of 0 only looks and returns at once, unlike net_read, where 0 means no limit.
  // The last argument selects the direction: false asks for something to read, true for room to
  // write.
  EXPECT_EQ(net_wait(high, 0, false), 0);
  EXPECT_GT(net_wait(high, 0, true), 0);
  ASSERT_EQ(write(pair.far, "x", 1), 1);
  EXPECT_GT(net_wait(high, 1, false), 0);
  char c = 0;
  EXPECT_EQ(net_read(high, &c, 1, 1), 1);
  ::close(high);
}

TEST_F(SocketTest, OwnerClosesOnceAndLogsTheClose) {
  log_set_debug(true);
  socket_pair pair;
  const int fd = pair.near;
  // The pair gives up its number, so that only the socket_fd below is left to close it.
  pair.near = -1;
  log_capture log;
  {
    socket_fd first(fd);
    socket_fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    socket_fd third;
    // Ownership passes from `first` to `second` to `third`, and the emptied owners must neither
    // close nor log. That is why the log holds a single closing line after the block.
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(log.text(), "Closing fd " + std::to_string(fd) + "\n");

  socket_fd kept(pair.far);
  pair.far = -1;
  // After release the owner is empty, so its reset closes nothing and the test has to close the
  // descriptor itself.
  int released = kept.release();
  kept.reset();
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

}  // namespace
}  // namespace voln
