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
#include <string>

#include "ftp/limits.h"
#include "ftp/login.h"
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

// Whether the control connection runs over IPv6: then the data connection
// is asked for with EPSV and EPRT instead of PASV and PORT.
bool control_is_ipv6(const ftp_session& con) {
  const std::optional<ip_address> peer = net_peer_address(con.link.socket.get());
  return peer && peer->family == AF_INET6;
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
