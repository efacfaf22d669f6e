#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "log/log.h"
#include "log/redirect_wait.h"
#include "net/host_cache.h"

namespace voln {

namespace {

void close_logged(int fd) {
  close(fd);
  log_debug("Closing fd %d\n", fd);
}

// Waits as net_read/net_write/net_accept do before each call: 1 ready, -1
// with errno set (ETIMEDOUT after `timeout` seconds of silence). Without a
// time-out it still waits here rather than in the call, where a restarted
// read would keep a signal's log move waiting as long as the peer is silent.
int wait_for_transfer(int fd, bool for_write, int timeout) {
  int ready;
  if (timeout == 0) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    ready = poll_keeping_log(&p, 1, std::nullopt);
  } else {
    ready = net_wait(fd, timeout, for_write);
  }
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return ready < 0 ? -1 : 1;
}

// Connects without blocking in connect itself, which a signal would restart
// unseen, and waits for the outcome with no time-out of its own.
// Waits at most `timeout` seconds (0: no limit), ETIMEDOUT after that.
int connect_watching_log(int fd, const sockaddr_storage& peer, socklen_t length, int timeout) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&peer), length);
  if (result < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    pollfd p{fd, POLLOUT, 0};
    std::optional<wait_clock::time_point> deadline;
    if (timeout > 0) deadline = wait_clock::now() + std::chrono::seconds(timeout);
    const int ready = poll_keeping_log(&p, 1, deadline);
    if (ready == 0) errno = ETIMEDOUT;
    result = ready <= 0 ? -1 : 0;
    if (result == 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
        result = -1;
      } else if (error != 0) {
        errno = error;
        result = -1;
      }
    }
  }
  // Everything after the connect expects a blocking socket.
  const int saved_errno = errno;
  if (fcntl(fd, F_SETFL, flags) < 0 && result == 0) return -1;
  errno = saved_errno;
  return result;
}

// A blocking write of a large block would wait for room for all of it, past
// any time-out and unseen by a signal; take only what fits now.
ssize_t write_some(int fd, const char* p, std::size_t size) {
  ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == -1 && errno == ENOTSOCK) n = write(fd, p, size);
  return n;
}

}  // namespace

socket_fd& socket_fd::operator=(socket_fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void socket_fd::reset(int fd) {
  if (fd == fd_) return;
  if (fd_ != -1) close_logged(fd_);
  fd_ = fd;
}

status_code net_connect(host_cache& hosts, const std::string& host, std::uint16_t port,
                        socket_fd& sock, const connect_settings& how, int* resolver_error) {
  std::vector<ip_address> addresses;
  int error = 0;
  if (!host_lookup(hosts, host, how.family, addresses, error)) {
    if (resolver_error != nullptr) *resolver_error = error;
    return HOST_NOT_FOUND;
  }

  status_code result = CONNECT_FAILED;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const ip_address& address = addresses[i];
    if (i > 0) {
      // The caller closes a failed socket; here the next one replaces it.
      const int error = errno;
      if (how.on_retry)
        how.on_retry({address_host_text(addresses[i - 1]), result, error, address_host_text(address)});
      sock.reset();
      errno = error;
    }
    sock.reset(socket(address.family, SOCK_STREAM, 0));
    if (!sock) {
      // A family this system cannot open leaves the others to try.
      result = SOCKET_FAILED;
      continue;
    }
    const int fd = sock.get();
    // Every write here is a whole message (a request, a command, a TLS
    // flight); Nagle's rule would hold the second of two back to back, such
    // as the request after a resumed handshake's Finished, for the peer's
    // delayed ACK. Data connections only read, where it changes nothing.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    socklen_t length = 0;
    const sockaddr_storage peer = to_sockaddr(address, port, length);
    if (connect_watching_log(fd, peer, length, how.timeout) == 0) {
      log_debug("Created fd %d.\n", fd);
      return CONNECT_OK;
    }
    result = errno == ECONNREFUSED ? CONNECTION_REFUSED : CONNECT_FAILED;
  }
  return result;
}

namespace {

std::string read_proc_text(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The kernel's range, read once (Linux's default where it cannot be read),
// and the ports the system reserves in it for programs of its own.
struct local_ports {
  port_range range;
  std::vector<port_range> reserved;
};

const local_ports& local_port_range() {
  static const local_ports ports = [] {
    local_ports found;
    found.range = parse_port_range(read_proc_text("/proc/sys/net/ipv4/ip_local_port_range"))
                      .value_or(port_range{32768, 60999});
    found.reserved = parse_port_list(read_proc_text("/proc/sys/net/ipv4/ip_local_reserved_ports"));
    return found;
  }();
  return ports;
}

// A port of the range; 0 when the pick fell on a reserved one.
std::uint16_t random_port(const local_ports& ports) {
  thread_local std::minstd_rand pick{std::random_device{}()};
  std::uniform_int_distribution<int> among(ports.range.low, ports.range.high);
  const auto port = static_cast<std::uint16_t>(among(pick));
  for (const port_range& r : ports.reserved)
    if (port >= r.low && port <= r.high) return 0;
  return port;
}

// One listener at `port` (0: the kernel's choice, stored back in `port`).
status_code listen_at(data_listener& listener, const ip_address& at, std::uint16_t& port) {
  listener.sock.reset(socket(at.family, SOCK_STREAM, 0));
  if (!listener.sock) return SOCKET_FAILED;
  const int fd = listener.sock.get();

  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return SOCKET_FAILED;

  socklen_t length = 0;
  listener.address = to_sockaddr(at, port, length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&listener.address), length) < 0) {
    const int error = errno;
    listener.sock.reset();
    errno = error;
    return BIND_FAILED;
  }
  log_debug("Master socket fd %d bound.\n", fd);

  if (port == 0) {
    length = sizeof listener.address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&listener.address), &length) < 0 ||
        !from_sockaddr(reinterpret_cast<const sockaddr*>(&listener.address), &port)) {
      listener.sock.reset();
      return PORT_QUERY_FAILED;
    }
  }

  if (listen(fd, 1) < 0) {
    const int error = errno;
    listener.sock.reset();
    errno = error;
    return LISTEN_FAILED;
  }
  return BIND_OK;
}

}  // namespace

std::vector<port_range> parse_port_list(std::string_view text) {
  std::vector<port_range> ranges;
  while (!text.empty() && text != "\n") {
    const std::size_t end = text.find_first_of(",\n");
    std::string item(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::size_t dash = item.find('-'); dash != std::string::npos) item[dash] = ' ';
    else item += ' ' + item;
    if (std::optional<port_range> r = parse_port_range(item)) ranges.push_back(*r);
  }
  return ranges;
}

std::optional<port_range> parse_port_range(std::string_view text) {
  auto number = [&](std::uint16_t& n) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  port_range range;
  if (!number(range.low) || !number(range.high)) return std::nullopt;
  if (!text.empty() && text != "\n") return std::nullopt;
  if (range.low == 0 || range.low > range.high) return std::nullopt;
  return range;
}

status_code net_listen(data_listener& listener, const ip_address* local, std::uint16_t& port) {
  ip_address any;  // 0.0.0.0
  const ip_address& at = local ? *local : any;
  if (port != 0) return listen_at(listener, at, port);
  // Asked for port 0, bind() searches the range for a port no socket holds,
  // and a connection waiting out its TIME-WAIT holds one: with thousands of
  // them (from a server on this host, say) each search took a millisecond
  // and more. A port picked here is taken at once where only such
  // connections hold it (SO_REUSEADDR); one that a live socket holds costs
  // a failed bind, and the next pick.
  const local_ports& ports = local_port_range();
  for (int i = 0; i < PICKED_PORT_TRIES; ++i) {
    std::uint16_t picked = random_port(ports);
    if (picked == 0) continue;
    const status_code status = listen_at(listener, at, picked);
    if (status == BIND_OK) {
      port = picked;
      return BIND_OK;
    }
    if ((status != BIND_FAILED && status != LISTEN_FAILED) || errno != EADDRINUSE) return status;
  }
  return listen_at(listener, at, port);
}

status_code net_accept(data_listener& listener, int timeout, socket_fd& accepted) {
  const int fd = listener.sock.get();
  // The caller names the cause from errno: a time-out must not read "Success".
  if (wait_for_transfer(fd, false, timeout) < 0) return ACCEPT_FAILED;

  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int got;
  do {
    got = accept(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return ACCEPT_FAILED;

  accepted.reset(got);
  log_debug("Created socket fd %d.\n", got);
  return ACCEPT_OK;
}

int net_wait(int fd, int seconds, bool for_write) {
  // poll rather than select: descriptors at or above FD_SETSIZE stay usable.
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (seconds < 0) {
    errno = EINVAL;
    return -1;
  }
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  return poll_keeping_log(&p, 1, wait_clock::now() + std::chrono::seconds(seconds));
}

std::optional<ip_address> net_local_address(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
}

std::optional<ip_address> net_peer_address(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
}

ssize_t net_read(int fd, void* buffer, std::size_t size, int timeout) {
  for (;;) {
    if (wait_for_transfer(fd, false, timeout) < 0) return -1;
    ssize_t n = read(fd, buffer, size);
    if (n == -1 && errno == EINTR) continue;
    return n;
  }
}

ssize_t net_write(int fd, const void* data, std::size_t size, int timeout) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    if (wait_for_transfer(fd, true, timeout) < 0) return -1;
    ssize_t written;
    do {
      written = write_some(fd, p, left);
    } while (written == -1 && errno == EINTR);
    // Room for fewer bytes than offered: wait again rather than block.
    if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written < 0) return -1;
    if (written == 0) {
      errno = EPIPE;
      return -1;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  return static_cast<ssize_t>(size);
}

ssize_t net_read_ready(int fd, void* buffer, std::size_t size) {
  ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
  if (n == -1 && (errno == EWOULDBLOCK || errno == EINTR || errno == ENOTSOCK)) errno = EAGAIN;
  return n;
}

std::size_t net_pending(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) < 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace voln
