// The FTP control connection: one operation per command, with its reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/read_buffer.h"
#include "net/socket.h"
#include "status/status.h"

namespace voln {

// One control connection: the buffer its replies are read through (detached,
// descriptor -1, when there is none) and the last final reply line.
struct ftp_control {
  read_buffer rb;
  // The first LAST_REPLY_KEPT characters of the final line of the last reply
  // read; the session looks here for the size a RETR or LIST announces.
  std::string last_reply_line;
  // Every request and reply line goes to the log, not only to the debug
  // output (the user asked to see the server's responses).
  bool show_replies = false;
  // Final replies read so far: tells whether a connection taken from the
  // pool has answered anything yet.
  std::uint64_t replies = 0;
};

// Reads one reply, multi-line replies whole, echoing every line; `line` gets
// the final line without its line end. FTP_RESPONSE_ERROR when the connection
// ended, failed or timed out before a final line, or a line or the reply grew
// past its limit (errno EMSGSIZE).
[[nodiscard]] status_code ftp_read_reply(ftp_control& control, std::string& line);

// "COMMAND argument\r\n" (no argument: "COMMAND\r\n"), echoed with a PASS
// request masked: to the log when `show_replies`, else to the debug output.
std::string ftp_make_request(bool show_replies, std::string_view command,
                             std::optional<std::string_view> argument);

// Requests wait for the socket as long as replies do: the read buffer's
// time-out. The command operations below send no argument that holds CR, LF
// or NUL: such a request is refused before anything is echoed or written, as
// WRITE_FAILED with errno EINVAL.

// Greeting, USER and, when asked for, PASS.
[[nodiscard]] status_code ftp_login(ftp_control& control, const std::string& user,
                                    const std::string& password);

// Opens `listener` on the control connection's local address, any free port,
// and announces it: with PORT on an IPv4 connection, with EPRT on an IPv6
// one. HOST_NOT_FOUND, before any listener is opened, when that address
// cannot be read.
[[nodiscard]] status_code ftp_send_port(ftp_control& control, data_listener& listener);

// PASV; `address` gets the six numbers of the reply (4 address bytes, then
// the port's high and low byte).
[[nodiscard]] status_code ftp_send_pasv(ftp_control& control, std::array<unsigned char, 6>& address);

// EPSV, the passive request of an IPv6 connection; `port` gets the port of
// the reply. FTP_PASV_REFUSED and FTP_BAD_PASV as for PASV.
[[nodiscard]] status_code ftp_send_epsv(ftp_control& control, std::uint16_t& port);

[[nodiscard]] status_code ftp_send_type(ftp_control& control, char type);
[[nodiscard]] status_code ftp_send_cwd(ftp_control& control, std::string_view directory);
[[nodiscard]] status_code ftp_send_rest(ftp_control& control, std::int64_t offset);
[[nodiscard]] status_code ftp_send_retr(ftp_control& control, std::string_view file);
[[nodiscard]] status_code ftp_send_list(ftp_control& control);

// PWD: FTP_OK, with `directory` the absolute directory the reply names, or
// empty when it names none (or the server refused).
[[nodiscard]] status_code ftp_send_pwd(ftp_control& control, std::string& directory);

// The directory a 257 reply's final line names in quotes (a doubled quote
// stands for one); nothing unless it is absolute.
std::optional<std::string> parse_pwd_reply(std::string_view line);

// The PASV numbers of a reply's final line: FTP_OK or FTP_BAD_PASV.
[[nodiscard]] status_code parse_pasv_reply(std::string_view line, std::array<unsigned char, 6>& address);

// The port of an EPSV reply's final line, "(|||port|)" with any delimiter:
// FTP_OK or FTP_BAD_PASV.
[[nodiscard]] status_code parse_epsv_reply(std::string_view line, std::uint16_t& port);

// The PORT argument "a,b,c,d,p1,p2" for a local address (network order) and port.
std::string port_argument(const std::array<unsigned char, 4>& address, std::uint16_t port);
// The EPRT argument "|1|address|port|" or "|2|address|port|".
std::string eprt_argument(const ip_address& address, std::uint16_t port);

}  // namespace voln
