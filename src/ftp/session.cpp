#include "ftp/session.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <mutex>
#include <string>

#include "config/netrc.h"
#include "ftp/limits.h"
#include "ftp/listing.h"
#include "log/log.h"
#include "net/address.h"
#include "net/host_cache.h"
#include "retr/connect.h"
#include "retr/transfer.h"
#include "url/local_names.h"
#include "util/files.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

// Progress detail, but not beside the protocol echo. A macro, not a
// function, so that the compiler checks every format against its arguments.
#define FTP_PROGRESS(opt, ...)                                             \
  do {                                                                     \
    if (!(opt).serverresponse) log_message(log_kind::detail, __VA_ARGS__); \
  } while (0)

// Error messages end a pending progress line first.
constexpr log_kind ftp_error = log_kind::error_after_progress;

// The failures every command step handles alike; true when `status` was one.
bool common_failure(status_code status, ftp_session& con) {
  if (status != FTP_OK && con.link.reused && con.link.control.last_reply_line.starts_with("421")) {
    // The server is closing the kept connection (an idle time-out, say):
    // nothing this try asked for was done, and a fresh login takes over.
    log_message(log_kind::detail, "%sThe server is closing the kept connection to %s:%hu (%s); logging in again.\n",
                con.link.control.show_replies ? "" : "\n", escape_controls(con.place.key.host).c_str(), con.place.key.port,
                escape_controls(con.link.control.last_reply_line).c_str());
    ftp_close_control(con);
    con.link.stale = true;
    return true;
  }
  if (status != FTP_RESPONSE_ERROR && status != WRITE_FAILED) return false;
  if (con.link.reused && con.link.control.replies == con.link.replies_at_reuse) {
    // The server closed the kept connection before it answered anything:
    // nothing was done there, and a fresh login takes over.
    if (!con.link.control.show_replies) log_message(log_kind::detail, "\n");  // ends the step's progress line
    log_debug("The server closed the kept connection to %s:%hu; logging in again.\n",
              escape_controls(con.place.key.host).c_str(), con.place.key.port);
    ftp_close_control(con);
    con.link.stale = true;
    return true;
  }
  if (status == FTP_RESPONSE_ERROR)
    log_message(ftp_error, "Error in server response, closing control connection.\n");
  else if (status == WRITE_FAILED)
    log_message(ftp_error, "Write failed, closing control connection.\n");
  else
    return false;
  ftp_close_control(con);
  return true;
}

// The user name and password of the login, from the URL, .netrc, the
// settings and, for the password, the user's mail address.
bool login_credentials(transfer_context& ctx, const parsed_url& u, std::string& user, std::string& password) {
  const options& opt = ctx.opt;
  std::optional<std::string> name = u.user;
  std::optional<std::string> secret = u.passwd;
  netrc_lookup(opt.netrc != 0, u.host, name, secret, true);
  if (!name) name = opt.login;
  if (!secret) secret = opt.passwd;
  if (!secret) {
    {
      std::lock_guard lock(ctx.run.once_lock);
      if (!ctx.run.email) ctx.run.email = default_email();
      secret = ctx.run.email;
    }
    if (!secret) {
      log_message(log_kind::error, "voln: Cannot determine user-id.\n");
      return false;
    }
  }
  user = name.value_or("anonymous");
  password = *secret;
  return true;
}

// Whether the control connection runs over IPv6: then the data connection
// is asked for with EPSV and EPRT instead of PASV and PORT.
bool control_is_ipv6(const ftp_session& con) {
  const std::optional<ip_address> peer = net_peer_address(con.link.socket.get());
  return peer && peer->family == AF_INET6;
}

// Connects as the options ask, telling of each further address tried.
status_code connect_reporting(transfer_context& ctx, const std::string& host, std::uint16_t port,
                              socket_fd& sock, std::string& shown) {
  const options& opt = ctx.opt;
  connect_settings how = connect_settings_for(opt);
  shown = host;
  how.on_retry = [&](const connect_retry& r) {
    report_connect_failure(r.failure, escape_controls(r.failed), port, 0, r.error, false);
    shown = r.next;
    log_message(log_kind::detail, "Connecting to %s:%hu... ", r.next.c_str(), port);
  };
  return net_connect(ctx.run.hosts, host, port, sock, how, &ctx.resolver_error);
}

std::string length_text(std::int64_t length, std::int64_t offset) {
  std::string text = "Length: " + group_digits(length);
  if (offset != 0) {
    text += " [";
    text += group_digits(length - offset);
    text += " to go]";
  }
  return text;
}

// The key a login is kept under: the server and who is logged in.
connection_key login_key(const parsed_url& u, const std::string& user) {
  connection_key key;
  key.scheme = u.proto;
  key.host = u.host;
  key.port = u.port;
  key.user = user;
  return key;
}

// What a kept control connection carries for the next session.
struct kept_login : connection_state {
  std::string password;
  std::string cwd;
  std::string home;
  bool home_asked = false;
  char type = 0;
};

char transfer_type(const parsed_url& u) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(u.ftp_type)));
}

// The TYPE step: FTP_OK, or a status that ends the call.
status_code set_type(const options& opt, char type, ftp_session& con) {
  FTP_PROGRESS(opt, "==> TYPE %c ... ", type);
  const status_code typed = ftp_send_type(con.link.control, type);
  if (common_failure(typed, con)) return typed;
  if (typed == FTP_UNKNOWN_TYPE) {
    log_message(ftp_error, "Unknown type (?), closing control connection.\n");
    ftp_close_control(con);
    return typed;
  }
  con.place.type = type;
  FTP_PROGRESS(opt, "done.  ");
  return FTP_OK;
}

// Takes a kept connection logged in for this server and user, when there is
// one that can reach the URL's directory; true when the session has it now.
bool take_kept_login(transfer_context& ctx, const parsed_url& u, const std::string& user,
                     const std::string& password, ftp_session& con) {
  const connection_key key = login_key(u, user);
  std::unique_ptr<connection> kept = ctx.run.connections.acquire(key);
  if (!kept) return false;
  const auto* login = dynamic_cast<const kept_login*>(kept->state.get());
  const char* why = !login                                   ? "it holds no login"
                    : login->password != password            ? "it logged in with another password"
                    : !cwd_path("/", u.dir, login->home)
                        ? "the server did not name the login directory"
                        : nullptr;
  if (why) {
    log_debug("Not reusing the connection to %s:%hu: %s.\n", escape_controls(u.host).c_str(), u.port, why);
    // Still good for a URL it can serve; one it can never serve says its
    // farewell now.
    if (login && login->password != password) ctx.run.connections.release(std::move(kept), true);
    return false;
  }
  con.link.socket = std::move(kept->sock);
  read_buffer_open(con.link.control.rb, con.link.socket.get(), ctx.opt.timeout);
  con.link.control.show_replies = ctx.opt.serverresponse != 0;
  con.place.key = key;
  con.place.password = password;
  con.place.cwd = login->cwd;
  con.place.home = login->home;
  con.place.home_asked = login->home_asked;
  con.place.type = login->type;
  con.link.reused = true;
  con.place.placed = false;
  con.link.replies_at_reuse = con.link.control.replies;
  return true;
}

status_code log_in(transfer_context& ctx, const parsed_url& u, const std::string& user,
                   const std::string& password, ftp_session& con) {
  const options& opt = ctx.opt;
  if (opt.keepalive && take_kept_login(ctx, u, user, password, con)) {
    log_message(log_kind::detail, "Reusing connection to %s:%hu.\n", escape_controls(u.host).c_str(), u.port);
    const char type = transfer_type(u);
    return type == con.place.type ? FTP_OK : set_type(opt, type, con);
  }
  log_message(log_kind::detail, "Connecting to %s:%hu... ", escape_controls(u.host).c_str(), u.port);
  socket_fd sock;
  std::string shown;
  const status_code connected = connect_reporting(ctx, u.host, u.port, sock, shown);
  const int system_error = errno;
  if (connected != CONNECT_OK) {
    report_connect_failure(connected, escape_controls(connected == HOST_NOT_FOUND ? u.host : shown), u.port,
                           ctx.resolver_error, system_error, false);
    return connected == HOST_NOT_FOUND || connected == SOCKET_FAILED || connected == CONNECTION_REFUSED
               ? connected
               : CONNECT_FAILED;
  }
  con.link.socket = std::move(sock);
  read_buffer_open(con.link.control.rb, con.link.socket.get(), opt.timeout);
  read_buffer_reset(con.link.control.rb);
  con.link.control.show_replies = opt.serverresponse != 0;

  log_message(log_kind::detail, "connected!\nLogging in as %s ... %s", user.c_str(), opt.serverresponse ? "\n" : "");
  const status_code login = ftp_login(con.link.control, user, password);
  if (login != FTP_OK) {
    if (!common_failure(login, con)) {
      if (login == FTP_LOGIN_INCORRECT)
        log_message(ftp_error, "Login incorrect.\n");
      else if (login == FTP_LOGIN_REFUSED)
        log_message(ftp_error, "The server refuses login.\n");
      else
        log_message(ftp_error, "Error in server greeting.\n");
      ftp_close_control(con);
    }
    return login;
  }
  FTP_PROGRESS(opt, "Logged in!\n");
  con.place.key = login_key(u, user);
  con.place.password = password;
  con.place.cwd.clear();
  con.place.home.clear();
  con.place.home_asked = false;
  con.place.type = 0;
  return set_type(opt, transfer_type(u), con);
}

// Before a login that may be kept leaves its directory: the directory's name
// lets a later URL with a relative directory go on with this login.
status_code learn_home(ftp_session& con) {
  con.place.home_asked = true;
  const status_code asked = ftp_send_pwd(con.link.control, con.place.home);
  if (common_failure(asked, con)) return asked;
  if (con.place.home.empty()) log_debug("The login directory stays unknown; a later URL may need a login of its own.\n");
  return FTP_OK;
}

status_code change_directory(const options& opt, const parsed_url& u, ftp_session& con) {
  std::string target = u.dir;
  if (opt.keepalive || con.place.roaming) {
    // The connection may be there already; a fresh login says as always
    // whether the URL names a directory at all. A login taken from the pool
    // goes by the absolute path first: one CWD costs what a PWD to confirm
    // the directory would, and needs nothing read from the reply.
    const bool known = !con.link.reused || con.place.placed;
    if (known && con.place.cwd == u.dir && (con.link.reused || !u.dir.empty())) {
      log_message(log_kind::detail, "==> CWD not required.\n");
      return FTP_OK;
    }
    target = cwd_path(known ? std::string_view(con.place.cwd) : std::string_view("/"), u.dir, con.place.home).value_or(u.dir);
    if (con.place.cwd.empty() && !target.empty() && !con.place.home_asked) {
      if (status_code learned = learn_home(con); learned != FTP_OK) return learned;
    }
  }
  if (target.empty()) {
    log_message(log_kind::detail, "==> CWD not needed.\n");
    return FTP_OK;
  }
  FTP_PROGRESS(opt, "==> CWD %s ... ", escape_controls(target).c_str());
  const status_code changed = ftp_send_cwd(con.link.control, target);
  if (common_failure(changed, con)) return changed;
  if (changed == FTP_NO_SUCH_FILE) {
    log_message(ftp_error, "No such directory `%s'.\n\n", escape_controls(target).c_str());
    ftp_close_control(con);
    return changed;
  }
  con.place.cwd = u.dir;
  con.place.placed = true;
  FTP_PROGRESS(opt, "done.\n");
  return FTP_OK;
}

// A passive data connection into `data`: FTP_OK, or a status that ends the
// call. `passive_open` tells whether the active attempt is still needed.
status_code open_passive(transfer_context& ctx, ftp_session& con, socket_fd& data, bool& passive_open) {
  const options& opt = ctx.opt;
  const bool extended = control_is_ipv6(con);
  const char* command = extended ? "EPSV" : "PASV";
  FTP_PROGRESS(opt, "==> %s ... ", command);
  std::array<unsigned char, 6> numbers{};
  std::uint16_t port = 0;
  const status_code pasv =
      extended ? ftp_send_epsv(con.link.control, port) : ftp_send_pasv(con.link.control, numbers);
  if (common_failure(pasv, con)) return pasv;
  if (pasv == FTP_PASV_REFUSED) {
    log_message(ftp_error, "Cannot initiate %s transfer.\n", command);
    return FTP_OK;
  }
  if (pasv == FTP_BAD_PASV) {
    log_message(ftp_error, "Cannot parse %s response.\n", command);
    return FTP_OK;
  }

  // Only the port is taken from the reply: a server must not be able to send
  // the data connection to another host.
  const std::optional<ip_address> peer = net_peer_address(con.link.socket.get());
  std::string address;
  if (extended) {
    address = peer ? address_host_text(*peer) : std::string();
  } else {
    char named[16];
    std::snprintf(named, sizeof named, "%d.%d.%d.%d", numbers[0], numbers[1], numbers[2], numbers[3]);
    port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
    address = peer && peer->family == AF_INET ? address_text(*peer) : named;
    if (address != named) log_debug("PASV names %s; using the control connection's peer.\n", named);
  }
  log_debug("Will try connecting to %s:%hu.\n", address.c_str(), port);
  connect_settings how;
  how.timeout = opt.timeout;
  const status_code connected = net_connect(ctx.run.hosts, address, port, data, how, &ctx.resolver_error);
  const int system_error = errno;
  if (connected != CONNECT_OK) {
    report_connect_failure(connected, escape_controls(address), port, ctx.resolver_error, system_error,
                           false);
    ftp_close_control(con);
    data.reset();
    return connected == HOST_NOT_FOUND || connected == SOCKET_FAILED || connected == CONNECTION_REFUSED
               ? connected
               : CONNECT_FAILED;
  }
  passive_open = true;
  FTP_PROGRESS(opt, "done.    ");
  return FTP_OK;
}

status_code announce_port(transfer_context& ctx, const parsed_url& u, ftp_session& con,
                          data_listener& listener) {
  const options& opt = ctx.opt;
  const bool extended = control_is_ipv6(con);
  FTP_PROGRESS(opt, "==> %s ... ", extended ? "EPRT" : "PORT");
  const status_code port = ftp_send_port(con.link.control, listener);
  const int system_error = errno;
  if (common_failure(port, con)) {
    listener.sock.reset();
    return port;
  }
  switch (port) {
    case FTP_OK:
      FTP_PROGRESS(opt, "done.    ");
      return FTP_OK;
    case HOST_NOT_FOUND:
      log_message(ftp_error, "%s: %s\n", escape_controls(u.host).c_str(),
                resolver_error_text(ctx.resolver_error));
      ftp_close_control(con);
      break;
    case SOCKET_FAILED:
      log_message(ftp_error, "socket: %s\n", std::strerror(system_error));
      ftp_close_control(con);
      break;
    case PORT_QUERY_FAILED:
    case BIND_FAILED:
    case LISTEN_FAILED:
      log_message(ftp_error, "Bind error (%s).\n", std::strerror(system_error));
      break;
    case FTP_PORT_REJECTED:
      log_message(ftp_error, "Invalid %s.\n", extended ? "EPRT" : "PORT");
      ftp_close_control(con);
      break;
    default:
      unexpected_status("ftp_send_port", port);
  }
  listener.sock.reset();
  return port;
}

// The data connection of active mode, taken only from the host the control
// connection goes to: anyone else who reaches the listening port first gets
// the connection closed, and the wait goes on within the time-out.
status_code accept_from_server(const options& opt, const ftp_session& con, data_listener& listener,
                               socket_fd& data) {
  const std::optional<ip_address> server = net_peer_address(con.link.socket.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
  for (;;) {
    int wait = opt.timeout;
    if (opt.timeout != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(1, left.count()));
    }
    if (net_accept(listener, wait, data) != ACCEPT_OK) return ACCEPT_FAILED;
    const std::optional<ip_address> peer = net_peer_address(data.get());
    if (!server || (peer && *peer == *server)) return ACCEPT_OK;
    log_debug("Data connection from %s is not the server's; closing it.\n",
              peer ? address_text(*peer).c_str() : "an unknown address");
    data.reset();
    if (opt.timeout != 0 && std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return ACCEPT_FAILED;
    }
  }
}

// Prints each line of a listing file when server responses are shown.
void echo_listing(const options& opt, const std::string& name) {
  make_parent_dirs(opt, name);
  file_ptr in(std::fopen(name.c_str(), "r"));
  if (!in) {
    log_message(log_kind::error, "%s: %s\n", escape_controls(name).c_str(), std::strerror(errno));
    return;
  }
  // The server wrote these lines: as its replies, they are shown with their
  // control bytes escaped, and only up to the length a listing line may have.
  std::string line;
  bool too_long = false;
  std::size_t consumed = 0;
  while (read_listing_line(in.get(), line, too_long, consumed) && consumed <= MAX_LISTING) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    log_printf("%s%s\n", escape_controls(line).c_str(), cr ? "\r" : "");
  }
}

// The data connection of one transfer: passive, or announced and accepted.
struct data_channel {
  socket_fd data;
  data_listener listener;
  bool passive_open = false;
};

// Login and directory change, as far as this call is to do them.
status_code log_in_and_change_directory(transfer_context& ctx, const parsed_url& u, const std::string& user,
                                        const std::string& password, ftp_session& con) {
  const options& opt = ctx.opt;
  if (con.cmd & DO_LOGIN) {
    if (status_code in = log_in(ctx, u, user, password, con); in != FTP_OK) return in;
  }
  if (con.cmd & DO_CWD) {
    if (status_code changed = change_directory(opt, u, con); changed != FTP_OK) return changed;
  } else {
    log_message(log_kind::detail, "==> CWD not required.\n");
  }
  return FTP_OK;
}

// Passive first when the settings say so, else (or when that is refused)
// an announced port.
status_code prepare_data_channel(transfer_context& ctx, const parsed_url& u, ftp_session& con,
                                 data_channel& channel) {
  if (ctx.opt.passiveftp) {
    if (status_code passive = open_passive(ctx, con, channel.data, channel.passive_open); passive != FTP_OK)
      return passive;
  }
  if (!channel.passive_open) return announce_port(ctx, u, con, channel.listener);
  return FTP_OK;
}

// Asks to continue at `offset`; a refusal sets it back to 0 where the
// output can start over.
status_code ask_restart(const transfer_context& ctx, ftp_session& con, std::int64_t& offset) {
  const options& opt = ctx.opt;
  FTP_PROGRESS(opt, "==> REST %" PRId64 " ... ", offset);
  const status_code rest = ftp_send_rest(con.link.control, offset);
  if (common_failure(rest, con)) return rest;
  if (rest == FTP_REST_FAILED && ctx.run.output) {
    // The output document already holds the first bytes: the file from
    // its start would follow them.
    log_message(ftp_error, "REST failed; the output document cannot start over.\n");
    return rest;
  }
  if (rest == FTP_REST_FAILED) {
    log_message(log_kind::detail, "\nREST failed, starting from scratch.\n");
    offset = 0;
  } else {
    FTP_PROGRESS(opt, "done.    ");
  }
  return FTP_OK;
}

// RETR or LIST; `announced` gets the size the reply names.
status_code request_transfer(const options& opt, const parsed_url& u, ftp_session& con, std::int64_t offset,
                             std::int64_t& announced) {
  if (con.cmd & DO_RETR) {
    FTP_PROGRESS(opt, "%s==> RETR %s ... ", offset != 0 ? "\n" : "", escape_controls(u.file).c_str());
    const status_code retr = ftp_send_retr(con.link.control, u.file);
    if (common_failure(retr, con)) return retr;
    if (retr == FTP_NO_SUCH_FILE) {
      log_message(ftp_error, "No such file `%s'.\n\n", escape_controls(u.file).c_str());
      return retr;
    }
    FTP_PROGRESS(opt, "done.\n");
    announced = ftp_expected_size(con.link.control.last_reply_line);
    con.figures.announced_size = announced;
  }
  if (con.cmd & DO_LIST) {
    FTP_PROGRESS(opt, "==> LIST ... ");
    const status_code list = ftp_send_list(con.link.control);
    if (common_failure(list, con)) return list;
    if (list == FTP_NO_SUCH_FILE) {
      log_message(ftp_error, "No such file or directory `%s'.\n\n", ".");
      return list;
    }
    FTP_PROGRESS(opt, "done.\n");
    announced = ftp_expected_size(con.link.control.last_reply_line);
  }
  return FTP_OK;
}

// In active mode, waits for the server's data connection.
status_code take_data_connection(const options& opt, const ftp_session& con, data_channel& channel) {
  if (channel.passive_open) return FTP_OK;
  if (accept_from_server(opt, con, channel.listener, channel.data) != ACCEPT_OK) {
    log_message(log_kind::error, "accept: %s\n", std::strerror(errno));
    return ACCEPT_FAILED;
  }
  channel.listener.sock.reset();
  return FTP_OK;
}

// A retrieved file goes into the output document when one was named; a
// listing always gets its own file, opened into `own`. Null when that
// file cannot be opened.
std::FILE* open_output(transfer_context& ctx, ftp_session& con, const std::string& local, std::int64_t offset,
                       file_ptr& own) {
  const options& opt = ctx.opt;
  if (std::FILE* out = (con.cmd & DO_RETR) ? ctx.run.output : nullptr) return out;
  // Without its directory the file cannot be opened, and the open's reason
  // would hide the directory's.
  int error = make_parent_dirs(opt, local);
  if (error == 0) {
    if (opt.backups != 0) shift_backups(opt.backups, local);
    own = open_for_writing(local, offset != 0, error);
  }
  if (!own) {
    // A file system out of room for new files stops the run, as over HTTP.
    if (note_local_failure(ctx.run, error))
      log_message(log_kind::error, "%s: %s\n", escape_controls(local).c_str(), file_error_text(error).c_str());
    ftp_close_control(con);
  }
  return own.get();
}

void report_expected_length(std::int64_t length, std::int64_t announced, std::int64_t offset) {
  if (!log_wants(log_kind::detail)) return;
  if (length != 0)
    log_message(log_kind::detail, "%s\n", length_text(length, offset).c_str());
  else if (announced != 0)
    log_message(log_kind::detail, "%s (unauthoritative)\n", length_text(announced, offset).c_str());
}

// The end of a transfer: the server's closing reply says whether it was whole.
// A failed read already began the line with the time and the rate.
status_code read_closing_reply(ftp_session& con, bool read_failed, const std::string& time_text,
                               const std::string& rate) {
  std::string closing;
  const status_code reply = ftp_read_reply(con.link.control, closing);
  read_buffer_reset(con.link.control.rb);
  const std::string begun = read_failed ? std::string() : time_text + " (" + rate + ") - ";
  if (reply != FTP_OK) {
    log_message(log_kind::error, "%sControl connection closed.\n", begun.c_str());
    ftp_close_control(con);
    return FTP_TRANSFER_ABORTED;
  }
  if (closing.empty() || closing[0] != '2') {
    log_printf("%sData transfer aborted.\n", begun.c_str());
    return FTP_TRANSFER_ABORTED;
  }
  return read_failed ? FTP_TRANSFER_ABORTED : RETRIEVAL_FINISHED;
}

// Where the bytes of one transfer go and how many are expected.
struct transfer_target {
  std::FILE* out;
  file_ptr& own;  // `out` when the transfer opened it itself
  const std::string& local;
  std::int64_t offset;
  std::int64_t announced;
};

// Copies the data connection into the target, then reads the closing reply.
status_code receive_data(transfer_context& ctx, ftp_session& con, data_channel& channel,
                         const transfer_target& to, std::int64_t& length) {
  const options& opt = ctx.opt;
  timer_start(ctx);
  // A listing is read only as far as it can be used (one byte past the
  // bound tells the parser it was longer): a server that never ends one
  // would fill the disk.
  const bool listing = (con.cmd & DO_LIST) != 0;
  const std::int64_t bound = listing ? to.offset + static_cast<std::int64_t>(MAX_LISTING) + 1 : -1;
  copy_result copied =
      copy_body(ctx, channel.data.get(), to.out, length, to.offset, to.announced, &con.link.control.rb, bound);
  int transfer_error = errno;
  con.figures.stored_end = length;
  con.figures.transfer_ms = timer_elapsed_ms(ctx);
  const std::string time_text = clock_text();
  const std::string rate = rate_text(length - to.offset, con.figures.transfer_ms);
  channel.data.reset();
  errno = 0;
  const bool stored = to.own ? close_stream(to.own) : std::fflush(to.out) == 0;
  if (!stored && copied != copy_result::write_error) {
    copied = copy_result::write_error;
    transfer_error = errno;
  }

  if (copied == copy_result::write_error) {
    // As over HTTP: a full disk stops the run, and the cut file goes.
    if (lasting_local_failure(transfer_error)) remove_failed_output(ctx, to.local, to.offset > 0);
    if (note_local_failure(ctx.run, transfer_error))
      log_message(log_kind::error, "%s: %s, closing control connection.\n", escape_controls(to.local).c_str(),
                  std::strerror(transfer_error));
    ftp_close_control(con);
    return FILE_WRITE_FAILED;
  }
  if (listing && copied == copy_result::done && length >= bound) {
    // The server may go on sending or answer anything now: the rest of the
    // listing is not waited for, nor is the login kept.
    log_message(log_kind::error, "%s (%s) - Listing over %zu bytes; the rest is left unread.\n",
                time_text.c_str(), rate.c_str(), MAX_LISTING);
    ftp_close_control(con);
    return RETRIEVAL_FINISHED;
  }
  const bool read_failed = copied == copy_result::read_error;
  if (read_failed)
    log_message(log_kind::error, "%s (%s) - Data connection: %s; %s", time_text.c_str(), rate.c_str(),
                std::strerror(transfer_error), opt.serverresponse ? "\n" : "");
  return read_closing_reply(con, read_failed, time_text, rate);
}

}  // namespace

std::string login_server(std::string_view host, std::uint16_t port) {
  std::string server(host);
  for (char& c : server) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return server + ':' + std::to_string(port);
}

void ftp_close_control(ftp_session& con) {
  read_buffer_close(con.link.control.rb);
  con.link.socket.reset();
  con.link.clean = false;
  con.link.reused = false;
}

void ftp_release_control(transfer_context& ctx, ftp_session& con) {
  if (!con.connected()) return;
  if (!ctx.opt.keepalive || !con.link.clean) {
    if (ctx.opt.keepalive)
      log_debug("Not keeping the connection to %s:%hu: the last step did not end cleanly.\n",
                escape_controls(con.place.key.host).c_str(), con.place.key.port);
    ftp_close_control(con);
    return;
  }
  // The next session reaches its directory by an absolute path, which a
  // login that never left its directory has not learned yet.
  if (!con.place.home_asked && learn_home(con) != FTP_OK) return;
  if (!con.connected()) return;
  auto kept = std::make_unique<connection>(con.place.key);
  kept->sock = std::move(con.link.socket);
  kept->rb = con.link.control.rb;  // the pool keeps none with bytes left unread
  auto login = std::make_unique<kept_login>();
  login->password = con.place.password;
  login->cwd = con.place.cwd;
  login->home = con.place.home;
  login->home_asked = con.place.home_asked;
  login->type = con.place.type;
  kept->state = std::move(login);
  kept->farewell = "QUIT\r\n";
  ftp_close_control(con);
  ctx.run.connections.release(std::move(kept), true);
}

std::optional<std::string> cwd_path(std::string_view at, std::string_view wanted, std::string_view home) {
  if (at.empty() || (!wanted.empty() && wanted.front() == '/')) return std::string(wanted);
  if (home.empty()) return std::nullopt;
  std::string path(home);
  if (!wanted.empty()) {
    if (path.back() != '/') path += '/';
    path += wanted;
  }
  return path;
}

namespace {

status_code run_steps(transfer_context& ctx, const parsed_url& u, std::int64_t& length, std::int64_t offset,
                      ftp_session& con, const std::string& user, const std::string& password) {
  const options& opt = ctx.opt;
  con.figures.transfer_ms = 0;
  con.figures.announced_size = 0;
  con.figures.stored_end = -1;
  data_channel channel;
  std::int64_t announced = 0;

  if (status_code ready = log_in_and_change_directory(ctx, u, user, password, con); ready != FTP_OK) return ready;
  const bool transfer = (con.cmd & (DO_RETR | DO_LIST)) != 0;
  if (transfer) {
    if (status_code prepared = prepare_data_channel(ctx, u, con, channel); prepared != FTP_OK) return prepared;
  }
  if (offset != 0 && (con.cmd & DO_RETR)) {
    if (status_code rest = ask_restart(ctx, con, offset); rest != FTP_OK) return rest;
  }
  if (status_code asked = request_transfer(opt, u, con, offset, announced); asked != FTP_OK) return asked;
  if (!transfer) return RETRIEVAL_FINISHED;
  if (status_code taken = take_data_connection(opt, con, channel); taken != FTP_OK) return taken;

  const std::string& local = *u.local;
  file_ptr own;
  std::FILE* out = open_output(ctx, con, local, offset, own);
  if (!out) return FILE_OPEN_FAILED;
  report_expected_length(length, announced, offset);
  const status_code received =
      receive_data(ctx, con, channel, transfer_target{out, own, local, offset, announced}, length);
  if (received == RETRIEVAL_FINISHED && opt.serverresponse && (con.cmd & DO_LIST)) echo_listing(opt, local);
  return received;
}

}  // namespace

status_code ftp_run_session(transfer_context& ctx, const parsed_url& u, std::int64_t& length,
                            std::int64_t offset, ftp_session& con) {
  std::string user;
  std::string password;
  if (!login_credentials(ctx, u, user, password)) return FTP_LOGIN_INCORRECT;
  status_code result = run_steps(ctx, u, length, offset, con, user, password);
  // Each round takes another kept connection or makes a fresh one, which
  // cannot go stale: the rounds end.
  while (con.link.stale) {
    con.link.stale = false;
    con.cmd |= DO_LOGIN | DO_CWD;
    result = run_steps(ctx, u, length, offset, con, user, password);
  }
  return result;
}

std::int64_t ftp_expected_size(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find('(', i);
    if (open == std::string_view::npos) return 0;
    i = open + 1;
    while (i < text.size() && is_c_space(text[i])) ++i;
    if (i >= text.size()) return 0;
    if (!is_digit(text[i])) continue;
    std::int64_t n = 0;
    bool overflow = false;
    while (i < text.size() && is_digit(text[i])) {
      const int digit = text[i] - '0';
      // A count past what 64 bits hold announces nothing usable.
      if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) n = n * 10 + digit;
      ++i;
    }
    if (i >= text.size()) return 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    if (text.size() - i >= 4 && starts_with_nocase(text.substr(i), "byte")) return overflow ? 0 : n;
  }
}

}  // namespace voln
