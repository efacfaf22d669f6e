#include "ftp/login.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/netrc.h"
#include "log/log.h"
#include "retr/connect.h"
#include "util/strings.h"

namespace voln {

namespace {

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

}  // namespace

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

}  // namespace voln
