// Helpers for tests that talk through real sockets and read the log.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "log/log.h"

namespace voln::test {

// A connected pair of stream sockets; `near` is the side under test.
struct socket_pair {
  int near = -1;
  int far = -1;
  socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      near = fds[0];
      far = fds[1];
    }
  }
  socket_pair(const socket_pair&) = delete;
  socket_pair& operator=(const socket_pair&) = delete;
  ~socket_pair() {
    close_near();
    close_far();
  }
  void close_near() {
    if (near != -1) ::close(near);
    near = -1;
  }
  void close_far() {
    if (far != -1) ::close(far);
    far = -1;
  }
};

// Sends every piece separately with a short pause, so that the reader meets
// them as separate arrivals; closes the far side when `close_after`.
class fragment_writer {
 public:
  fragment_writer(socket_pair& pair, std::vector<std::string> pieces, bool close_after = true)
      : thread_([&pair, pieces = std::move(pieces), close_after] {
          for (const std::string& piece : pieces) {
            std::size_t done = 0;
            while (done < piece.size()) {
              ssize_t n = ::send(pair.far, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
              if (n <= 0) return;
              done += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          if (close_after) pair.close_far();
        }) {}
  fragment_writer(const fragment_writer&) = delete;
  fragment_writer& operator=(const fragment_writer&) = delete;
  ~fragment_writer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

inline std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

// Sends the log into a temporary file for the lifetime of the object.
class log_capture {
 public:
  log_capture() {
    char name[] = "/tmp/voln-log-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd != -1) ::close(fd);
    path_ = name;
    (void)log_open(path_.c_str(), false);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  ~log_capture() {
    log_finish();
    std::remove(path_.c_str());
  }
  // Everything logged so far; the log stays in the file.
  std::string text() {
    log_finish();
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    (void)log_open(path_.c_str(), true);
    return out.str();
  }

 private:
  std::string path_;
};

// Gives a test the default settings and a verbose log, and puts the old
// settings back afterwards.
struct fresh_settings {
  options saved = settings;
  fresh_settings() {
    settings = options{};
    log_set_verbosity(verbosity::verbose);
  }
  ~fresh_settings() {
    settings = saved;
    log_set_debug(false);
    log_set_verbosity(verbosity::verbose);
  }
};

// Whether this machine can bind a socket on ::1; tests of IPv6 skip without.
inline bool ipv6_loopback_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return bound;
}

}  // namespace voln::test
