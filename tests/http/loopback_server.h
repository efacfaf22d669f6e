// A scripted HTTP peer on 127.0.0.1 and a log/working-directory fixture for
// tests of the HTTP client and the dispatcher.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/http_retrieve.h"
#include "http/transaction.h"
#include "log/log.h"

namespace voln::test {

// Answers successive connections with `replies` (one each, then closes) and
// keeps the request heads. Every wait is bounded: a connection that does not
// come within a few seconds ends the server.
class loopback_server {
 public:
  // `accept_ms` bounds the wait for each connection.
  explicit loopback_server(std::vector<std::string> replies, int accept_ms = 5000)
      : replies_(std::move(replies)), accept_ms_(accept_ms) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;
  ~loopback_server() {
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The request heads received so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void run() {
    for (const std::string& reply : replies_) {
      if (!readable(listen_fd_, accept_ms_)) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && readable(fd, 3000)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      std::size_t done = 0;
      while (done < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      while (readable(fd, 1000) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  std::vector<std::string> replies_;
  int accept_ms_;
  std::vector<std::string> requests_;
  std::mutex mutex_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port nobody listens on (bound once, then released).
inline std::uint16_t refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Fresh settings, a private working directory and the log in a file.
class http_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    settings.verbose = 1;
    log_set_verbosity(verbosity::verbose);
    settings.noproxy.clear();
    char tmpl[] = "/tmp/voln-http-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    log_path_ = dir_ + "/log.txt";
    ASSERT_TRUE(log_open(log_path_.c_str(), false));
  }
  void TearDown() override {
    log_finish();
    log_set_debug(false);
    log_set_verbosity(verbosity::verbose);
    release_settings();
    reset_settings();
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string log_text() const { return read_file(log_path_); }

  std::string dir_;
  std::string old_cwd_;
  std::string log_path_;
  // What the run accumulates, and one transfer's context over the settings.
  run_state run;
  transfer_context ctx{settings, run};
};

}  // namespace voln::test
