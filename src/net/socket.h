// TCP sockets with a per-call time-out.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"
#include "status/status.h"

namespace voln {

struct host_cache;

// Owns one socket; closing it (once, here) logs "Closing fd %d\n".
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

// An address that did not answer while another one is left to try.
struct connect_retry {
  std::string failed;  // the address tried, as address_host_text shows it
  status_code failure;  // SOCKET_FAILED, CONNECTION_REFUSED or CONNECT_FAILED
  int error;            // errno of the failure
  std::string next;     // the address tried now
};

struct connect_settings {
  int timeout = 0;  // seconds each address may take to answer; 0: no limit
  address_family family = address_family::any;
  // Told before every address after the first, so that each try can be shown.
  std::function<void(const connect_retry&)> on_retry;
};

// Resolves through `hosts` and connects to the host's addresses in turn
// until one answers; the status is that of the last one tried. `sock` owns
// the socket as soon as it exists, even when the connect then fails. On
// HOST_NOT_FOUND the resolver's code goes to `resolver_error` when given.
[[nodiscard]] status_code net_connect(host_cache& hosts, const std::string& host, std::uint16_t port,
                                      socket_fd& sock, const connect_settings& how = {},
                                      int* resolver_error = nullptr);

// The listening socket of one active-mode data connection.
struct data_listener {
  socket_fd sock;
  sockaddr_storage address{};
};

// Binds to `local` (any IPv4 address when null); port 0 asks for any free
// port, which is then stored in `port`. An earlier socket of the listener is
// closed first.
[[nodiscard]] status_code net_listen(data_listener& listener, const ip_address* local, std::uint16_t& port);

// The ports the kernel hands out to sockets that name none, as
// /proc/sys/net/ipv4/ip_local_port_range gives them ("32768\t60999").
struct port_range {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
};
std::optional<port_range> parse_port_range(std::string_view text);
// The ports of ip_local_reserved_ports ("8080,48270-48279"), each alone as
// a range of one; what does not parse is left out.
std::vector<port_range> parse_port_list(std::string_view text);

// Ports a listener of net_listen picks itself before it leaves the choice
// to the kernel.
inline constexpr int PICKED_PORT_TRIES = 16;

// Waits at most `timeout` seconds (0: no limit); errno ETIMEDOUT when none
// came.
[[nodiscard]] status_code net_accept(data_listener& listener, int timeout, socket_fd& accepted);

// poll() on one descriptor: >0 ready, 0 time-out, -1 error. This and every
// wait below carry out a log move a signal asks for meanwhile and then wait
// on, to the same time-out.
int net_wait(int fd, int seconds, bool for_write);

// The local and the peer address of a connected socket.
std::optional<ip_address> net_local_address(int fd);
std::optional<ip_address> net_peer_address(int fd);

// As read/write, waiting at most `timeout` seconds before each call (0: no
// limit; errno ETIMEDOUT when it runs out), with EINTR repeated. net_write
// sends everything: the result is `size`, or -1 with errno set.
ssize_t net_read(int fd, void* buffer, std::size_t size, int timeout);
ssize_t net_write(int fd, const void* data, std::size_t size, int timeout);

// One read of what `fd` holds already, never waiting: as read, or -1 with
// errno EAGAIN when a read would have to wait (or `fd` is no socket).
ssize_t net_read_ready(int fd, void* buffer, std::size_t size);

// Bytes `fd` has received and not handed out yet; 0 when it cannot tell.
std::size_t net_pending(int fd);

}  // namespace voln
