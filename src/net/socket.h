// TCP sockets with a per-call time-out (settings.timeout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "retr/status.h"

namespace voln {

// Owns one connected socket; closing it (once, here) logs "Closing fd %d\n".
class socket_fd {
 public:
  socket_fd() = default;
  explicit socket_fd(int fd) : fd_(fd) {}
  socket_fd(const socket_fd&) = delete;
  socket_fd& operator=(const socket_fd&) = delete;
  socket_fd(socket_fd&& other) noexcept : fd_(other.release()) {}
  socket_fd& operator=(socket_fd&& other) noexcept;
  ~socket_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ != -1; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Resolves through the host cache and connects; `fd` is set as soon as the
// socket exists, even when the connect then fails (the caller closes it).
[[nodiscard]] status_code net_connect(const std::string& host, std::uint16_t port, int& fd);

// The one listening socket for active FTP; port 0 asks for any free port.
[[nodiscard]] status_code net_listen(std::uint16_t& port);
[[nodiscard]] status_code net_accept(int& fd);

// select() on one descriptor: >0 ready, 0 time-out, -1 error.
int net_wait(int fd, int seconds, bool for_write);

// Closes `fd` (when not -1) and the listening socket.
void net_close(int fd);

// The local IPv4 address (4 bytes, network order) of a connected socket.
const unsigned char* net_local_address(int fd);

// As read/write, with the time-out (errno ETIMEDOUT) and EINTR repeated.
ssize_t net_read(int fd, void* buffer, std::size_t size);
ssize_t net_write(int fd, const void* data, std::size_t size);

}  // namespace voln
