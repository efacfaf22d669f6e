#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "log/log.h"
#include "net/host_cache.h"

namespace voln {

namespace {

void close_logged(int fd) {
  close(fd);
  log_debug("Closing fd %d\n", fd);
}

// Waits as net_read/net_write do before each call: 1 ready, -1 with errno
// set (ETIMEDOUT after `timeout` seconds of silence).
int wait_for_transfer(int fd, bool for_write, int timeout) {
  if (timeout == 0) return 1;
  int ready;
  do {
    ready = net_wait(fd, timeout, for_write);
  } while (ready == -1 && errno == EINTR);
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return ready < 0 ? -1 : 1;
}

// A connect cut short by a signal goes on in the background; wait for it to
// settle instead of issuing a second connect.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, -1);
  } while (ready == -1 && errno == EINTR);
  if (ready < 0) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

// A blocking write of a large block would wait for room for all of it,
// past any time-out; with a time-out, take only what fits now.
ssize_t write_some(int fd, const char* p, std::size_t size, int timeout) {
  int flags = MSG_NOSIGNAL | (timeout != 0 ? MSG_DONTWAIT : 0);
  ssize_t n = send(fd, p, size, flags);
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
                        socket_fd& sock) {
  in_addr address{};
  if (!host_lookup(hosts, host, address)) return HOST_NOT_FOUND;

  sock.reset(socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return SOCKET_FAILED;
  const int fd = sock.get();

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (result < 0 && errno == EINTR) result = finish_interrupted_connect(fd);
  if (result < 0) return errno == ECONNREFUSED ? CONNECTION_REFUSED : CONNECT_FAILED;

  log_debug("Created fd %d.\n", fd);
  return CONNECT_OK;
}

status_code net_listen(data_listener& listener, const in_addr* local, std::uint16_t& port) {
  listener.sock.reset(socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.sock) return SOCKET_FAILED;
  const int fd = listener.sock.get();

  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return SOCKET_FAILED;

  sockaddr_in& address = listener.address;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = local ? local->s_addr : htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    listener.sock.reset();
    return BIND_FAILED;
  }
  log_debug("Master socket fd %d bound.\n", fd);

  if (port == 0) {
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
      listener.sock.reset();
      return PORT_QUERY_FAILED;
    }
    port = ntohs(address.sin_port);
  }

  if (listen(fd, 1) < 0) {
    listener.sock.reset();
    return LISTEN_FAILED;
  }
  return BIND_OK;
}

status_code net_accept(data_listener& listener, int timeout, socket_fd& accepted) {
  const int fd = listener.sock.get();
  int ready;
  do {
    ready = net_wait(fd, timeout, false);
  } while (ready == -1 && errno == EINTR);
  if (ready <= 0) return ACCEPT_FAILED;

  sockaddr_in peer{};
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
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(seconds);
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    // A time-out longer than one poll can express is waited for in pieces.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    long long ms = left.count() < 0 ? 0 : left.count();
    bool whole = ms <= INT_MAX;
    int ready = poll(&p, 1, whole ? static_cast<int>(ms) : INT_MAX);
    if (ready != 0 || whole) return ready;
  }
}

std::optional<std::array<unsigned char, 4>> net_local_address(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) return std::nullopt;
  if (local.sin_family != AF_INET) return std::nullopt;
  std::array<unsigned char, 4> bytes;
  std::memcpy(bytes.data(), &local.sin_addr.s_addr, bytes.size());
  return bytes;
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
      written = write_some(fd, p, left, timeout);
    } while (written == -1 && errno == EINTR);
    // Room for fewer bytes than offered: wait again rather than block.
    if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeout != 0) continue;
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
