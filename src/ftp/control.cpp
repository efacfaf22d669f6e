#include "ftp/control.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ftp/limits.h"
#include "log/log.h"
#include "util/strings.h"

namespace voln {

namespace {

// What the echo shows instead of a PASS request: the password never reaches the log.
constexpr const char* password_shown = "PASS Aghgsf Saxgl!";

// A copy fit for the log: servers and URLs supply these bytes, and control
// bytes would act on a terminal that shows the log. The request's own line
// end stays as it is.
std::string escape_keeping_crlf(std::string_view text) { return escape_controls_but_end(text, "\r\n"); }

// A line end or NUL inside an argument would let the text smuggle in a
// command of its own.
bool safe_argument(std::string_view argument) {
  return argument.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_final_line(std::string_view line) {
  return line.size() >= 4 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) && line[3] == ' ';
}

// Sends one request and reads its reply into `line`. An unsafe argument is
// refused as a failed write, before anything is echoed or sent.
status_code exchange(ftp_control& control, std::string_view command,
                     std::optional<std::string_view> argument, std::string& line) {
  if (argument && !safe_argument(*argument)) {
    errno = EINVAL;
    return WRITE_FAILED;
  }
  const std::string request = ftp_make_request(control.show_replies, command, argument);
  if (net_write(read_buffer_fd(control.rb), request.data(), request.size(), control.rb.timeout) < 0)
    return WRITE_FAILED;
  return ftp_read_reply(control, line);
}

// The common shape: one request, one reply, its first digit decides.
struct reply_class {
  char digit;
  status_code status;
};

status_code command_status(ftp_control& control, std::string_view command,
                           std::optional<std::string_view> argument, std::initializer_list<reply_class> classes,
                           status_code otherwise) {
  std::string line;
  const status_code status = exchange(control, command, argument, line);
  if (status != FTP_OK) return status;
  for (const reply_class& c : classes)
    if (line[0] == c.digit) return c.status;
  return otherwise;
}

}  // namespace

status_code ftp_read_reply(ftp_control& control, std::string& line) {
  std::size_t reply_bytes = 0;
  for (;;) {
    line.clear();
    for (;;) {
      char c;
      if (read_buffer_getc(control.rb, c) != 1) return FTP_RESPONSE_ERROR;
      // Every byte counts, line ends too: endless empty lines must stop as well.
      if (++reply_bytes > MAX_REPLY) {
        errno = EMSGSIZE;
        return FTP_RESPONSE_ERROR;
      }
      if (c == '\n') break;
      line.push_back(c);
      // One byte of room for the CR that may come before the LF.
      if (line.size() > MAX_REPLY_LINE + 1) {
        errno = EMSGSIZE;
        return FTP_RESPONSE_ERROR;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > MAX_REPLY_LINE) {
      errno = EMSGSIZE;
      return FTP_RESPONSE_ERROR;
    }

    const std::string shown = escape_keeping_crlf(line);
    if (control.show_replies)
      log_printf("%s\n", shown.c_str());
    else
      log_debug("%s\n", shown.c_str());

    if (is_final_line(line)) break;
  }
  control.last_reply_line = line.substr(0, LAST_REPLY_KEPT);
  ++control.replies;
  return FTP_OK;
}

std::string ftp_make_request(bool show_replies, std::string_view command,
                             std::optional<std::string_view> argument) {
  std::string request;
  request.reserve(command.size() + (argument ? argument->size() + 1 : 0) + 2);
  request.append(command);
  if (argument) {
    request.push_back(' ');
    request.append(*argument);
  }
  request.append("\r\n");

  const bool password = request.starts_with("PASS");
  if (show_replies) {
    if (password)
      log_printf("--> PASS Aghgsf Saxgl!\n");
    else
      log_printf("--> %s\n", escape_keeping_crlf(request).c_str());
  } else if (log_debug_enabled()) {
    log_debug("\n--> %s\n", password ? password_shown : escape_keeping_crlf(request).c_str());
  }
  return request;
}

status_code ftp_login(ftp_control& control, const std::string& user,
                      const std::string& password) {
  std::string line;
  status_code status = ftp_read_reply(control, line);
  if (status != FTP_OK) return status;
  if (line[0] != '2') return FTP_SERVER_ERROR;

  status = exchange(control, "USER", user, line);
  if (status != FTP_OK) return status;
  if (line[0] == '2') return FTP_OK;  // no password needed
  if (line[0] != '3') return FTP_LOGIN_REFUSED;

  status = exchange(control, "PASS", password, line);
  if (status != FTP_OK) return status;
  return line[0] == '2' ? FTP_OK : FTP_LOGIN_INCORRECT;
}

status_code ftp_send_port(ftp_control& control, data_listener& listener) {
  // The listener takes the address the server already reaches us on, so
  // that it does not also open on every other interface of this host.
  const std::optional<ip_address> local = net_local_address(read_buffer_fd(control.rb));
  if (!local) return HOST_NOT_FOUND;

  std::uint16_t port = 0;
  const status_code listening = net_listen(listener, &*local, port);
  if (listening != BIND_OK) return listening;

  if (local->family == AF_INET6)
    return command_status(control, "EPRT", eprt_argument(*local, port), {{'2', FTP_OK}}, FTP_PORT_REJECTED);
  std::array<unsigned char, 4> bytes;
  std::memcpy(bytes.data(), local->bytes.data(), bytes.size());
  return command_status(control, "PORT", port_argument(bytes, port), {{'2', FTP_OK}}, FTP_PORT_REJECTED);
}

status_code ftp_send_epsv(ftp_control& control, std::uint16_t& port) {
  std::string line;
  const status_code status = exchange(control, "EPSV", std::nullopt, line);
  if (status != FTP_OK) return status;
  if (line[0] != '2') return FTP_PASV_REFUSED;
  return parse_epsv_reply(line, port);
}

status_code ftp_send_pasv(ftp_control& control, std::array<unsigned char, 6>& address) {
  std::string line;
  const status_code status = exchange(control, "PASV", std::nullopt, line);
  if (status != FTP_OK) return status;
  if (line[0] != '2') return FTP_PASV_REFUSED;
  return parse_pasv_reply(line, address);
}

status_code ftp_send_type(ftp_control& control, char type) {
  const char argument[1] = {type};
  return command_status(control, "TYPE", std::string_view(argument, 1), {{'2', FTP_OK}}, FTP_UNKNOWN_TYPE);
}

status_code ftp_send_cwd(ftp_control& control, std::string_view directory) {
  return command_status(control, "CWD", directory, {{'5', FTP_NO_SUCH_FILE}, {'2', FTP_OK}},
                        FTP_RESPONSE_ERROR);
}

status_code ftp_send_rest(ftp_control& control, std::int64_t offset) {
  return command_status(control, "REST", long_to_text(offset), {{'3', FTP_OK}}, FTP_REST_FAILED);
}

status_code ftp_send_retr(ftp_control& control, std::string_view file) {
  return command_status(control, "RETR", file, {{'5', FTP_NO_SUCH_FILE}, {'1', FTP_OK}}, FTP_RESPONSE_ERROR);
}

status_code ftp_send_list(ftp_control& control) {
  return command_status(control, "LIST", std::nullopt, {{'5', FTP_NO_SUCH_FILE}, {'1', FTP_OK}},
                        FTP_RESPONSE_ERROR);
}

status_code ftp_send_pwd(ftp_control& control, std::string& directory) {
  std::string line;
  const status_code status = exchange(control, "PWD", std::nullopt, line);
  if (status != FTP_OK) return status;
  directory = line[0] == '2' ? parse_pwd_reply(line).value_or("") : "";
  return FTP_OK;
}

std::optional<std::string> parse_pwd_reply(std::string_view line) {
  if (line.size() < 4 || line.substr(0, 3) != "257") return std::nullopt;
  std::size_t i = line.find('"', 4);
  if (i == std::string_view::npos) return std::nullopt;
  std::string directory;
  for (++i; i < line.size(); ++i) {
    if (line[i] == '"') {
      if (i + 1 < line.size() && line[i + 1] == '"') {
        directory.push_back('"');
        ++i;
        continue;
      }
      if (directory.empty() || directory[0] != '/' || directory.find('\0') != std::string::npos)
        return std::nullopt;
      return directory;
    }
    directory.push_back(line[i]);
  }
  return std::nullopt;  // no closing quote
}

status_code parse_pasv_reply(std::string_view line, std::array<unsigned char, 6>& address) {
  // The code and its space are skipped unexamined.
  std::size_t i = line.size() < 4 ? line.size() : 4;
  while (i < line.size() && !is_digit(line[i])) ++i;
  if (i == line.size()) return FTP_BAD_PASV;

  std::array<unsigned char, 6> bytes{};
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    unsigned char value = 0;
    for (; i < line.size() && is_digit(line[i]); ++i)
      value = static_cast<unsigned char>(value * 10 + (line[i] - '0'));  // wraps modulo 256
    bytes[n] = value;
    if (i < line.size() && line[i] == ',')
      ++i;
    else if (n + 1 < bytes.size())
      return FTP_BAD_PASV;
  }
  address = bytes;
  return FTP_OK;
}

status_code parse_epsv_reply(std::string_view line, std::uint16_t& port) {
  // "229 text (|||6446|)": the network and address fields stay empty, the
  // data connection goes where the control connection goes.
  const std::size_t open = line.find('(', line.size() < 4 ? line.size() : 4);
  if (open == std::string_view::npos || open + 4 >= line.size()) return FTP_BAD_PASV;
  const char delimiter = line[open + 1];
  if (delimiter < 33 || delimiter > 126 || is_digit(delimiter)) return FTP_BAD_PASV;
  if (line[open + 2] != delimiter || line[open + 3] != delimiter) return FTP_BAD_PASV;
  std::size_t i = open + 4;
  std::uint32_t value = 0;
  const std::size_t digits = i;
  for (; i < line.size() && is_digit(line[i]); ++i) {
    value = value * 10 + static_cast<std::uint32_t>(line[i] - '0');
    if (value > 65535) return FTP_BAD_PASV;
  }
  if (i == digits || value == 0 || i + 1 >= line.size() || line[i] != delimiter || line[i + 1] != ')')
    return FTP_BAD_PASV;
  port = static_cast<std::uint16_t>(value);
  return FTP_OK;
}

std::string eprt_argument(const ip_address& address, std::uint16_t port) {
  return std::string(address.family == AF_INET6 ? "|2|" : "|1|") + address_text(address) + "|" +
         std::to_string(port) + "|";
}

std::string port_argument(const std::array<unsigned char, 4>& address, std::uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", address[0], address[1], address[2], address[3], port / 256,
                port % 256);
  return text;
}

}  // namespace voln
