// The least a download can cost on this machine: one GET (or one passive FTP
// RETR), the socket read into a 1 MiB buffer and each piece written with one
// write(). No time-out, no display, no retries: it only sets the floor the
// benchmark suite compares voln with.
//
//   voln_floor http://127.0.0.1:PORT/PATH OUTPUT
//   voln_floor ftp://127.0.0.1:PORT/PATH OUTPUT
//
// The host must be a dotted IPv4 address. Exit status 0 when the whole body
// was stored, 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 20;
char buffer[BUFFER_SIZE];

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "voln_floor: %s\n", what.c_str());
  std::exit(1);
}

int connect_to(const std::string& host, int port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) fail("not an IPv4 address: " + host);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0)
    fail("connect: " + std::string(std::strerror(errno)));
  return fd;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) fail("send: " + std::string(std::strerror(errno)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void store(int out, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(out, data, n);
    if (w <= 0) fail("write: " + std::string(std::strerror(errno)));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads `fd` to its end into `out`; returns the bytes stored.
long long copy_rest(int fd, int out) {
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, BUFFER_SIZE);
    if (n < 0) fail("read: " + std::string(std::strerror(errno)));
    if (n == 0) return total;
    store(out, buffer, static_cast<std::size_t>(n));
    total += n;
  }
}

void http_get(const std::string& host, int port, const std::string& path, int out) {
  int fd = connect_to(host, port);
  send_all(fd, "GET " + path + " HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                   "\r\nAccept: */*\r\n\r\n");
  // The head is small: gather it in the buffer, then pass on what follows it.
  std::size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + have, BUFFER_SIZE - have);
    if (n <= 0) fail("end of stream in the response head");
    have += static_cast<std::size_t>(n);
    std::string_view seen(buffer, have);
    std::size_t end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (seen.substr(0, 12).find(" 200") == std::string_view::npos) fail("not a 200 answer");
      store(out, buffer + end + 4, have - end - 4);
      break;
    }
    if (have == BUFFER_SIZE) fail("response head too long");
  }
  copy_rest(fd, out);
  close(fd);
}

// One reply of the FTP control connection: its last line, read byte by byte.
std::string ftp_reply(int fd) {
  std::string line;
  for (;;) {
    char c;
    if (read(fd, &c, 1) != 1) fail("control connection closed");
    if (c != '\n') {
      line += c;
      continue;
    }
    // A reply ends with a line of three digits and a blank.
    if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0])))
      return line;
    line.clear();
  }
}

std::string ftp_command(int fd, const std::string& command, char expect) {
  send_all(fd, command + "\r\n");
  std::string reply = ftp_reply(fd);
  if (reply[0] != expect) fail(command.substr(0, 4) + " answered: " + reply);
  return reply;
}

void ftp_get(const std::string& host, int port, const std::string& path, int out) {
  int control = connect_to(host, port);
  if (ftp_reply(control)[0] != '2') fail("no greeting");
  ftp_command(control, "USER anonymous", '3');
  ftp_command(control, "PASS floor@", '2');
  ftp_command(control, "TYPE I", '2');
  std::string pasv = ftp_command(control, "PASV", '2');
  unsigned a[6];
  std::size_t open = pasv.find('(');
  if (open == std::string::npos ||
      std::sscanf(pasv.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a[0], &a[1], &a[2], &a[3], &a[4],
                  &a[5]) != 6)
    fail("PASV answered: " + pasv);
  int data = connect_to(host, static_cast<int>(a[4] * 256 + a[5]));
  ftp_command(control, "RETR " + path.substr(1), '1');
  copy_rest(data, out);
  close(data);
  if (ftp_reply(control)[0] != '2') fail("transfer not confirmed");
  send_all(control, "QUIT\r\n");
  close(control);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: voln_floor http://HOST:PORT/PATH|ftp://HOST:PORT/PATH OUTPUT");
  std::string url = argv[1];
  bool ftp = url.rfind("ftp://", 0) == 0;
  if (!ftp && url.rfind("http://", 0) != 0) fail("only http:// and ftp:// URLs");
  std::string rest = url.substr(ftp ? 6 : 7);
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.find(':');
  std::string host = authority.substr(0, colon);
  int port = colon == std::string::npos ? (ftp ? 21 : 80) : std::atoi(authority.c_str() + colon + 1);

  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) fail(std::string(argv[2]) + ": " + std::strerror(errno));
  if (ftp)
    ftp_get(host, port, path, out);
  else
    http_get(host, port, path, out);
  if (close(out) != 0) fail("close: " + std::string(std::strerror(errno)));
  return 0;
}
