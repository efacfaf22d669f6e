// One step of an FTP retrieval: log in, change directory, open a data
// connection and transfer one file or listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/control.h"
#include "net/connection.h"
#include "net/socket.h"
#include "retr/context.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

// What the retrieval loop keeps about the session.
enum ftp_state_bits : int {
  STANDALONE = 1,  // the loop picks the commands and closes after success
  CWD_DONE = 2,    // the connection is open and in the URL's directory
};

// What one call of ftp_run_session is to do.
enum ftp_command_bits : int {
  DO_LOGIN = 1,  // connect, log in, set the type
  DO_CWD = 2,    // change to the URL's directory
  DO_RETR = 4,   // retrieve the URL's file
  DO_LIST = 8,   // retrieve the listing of the current directory
};

// The control connection, and what its history says of its use.
struct ftp_connection {
  socket_fd socket;  // owns what control.rb reads from
  ftp_control control;
  bool clean = false;   // the last step left nothing pending: the connection may be kept
  bool reused = false;  // taken from the pool by this session
  std::uint64_t replies_at_reuse = 0;
  bool stale = false;  // the kept connection was gone before it answered: log in afresh

  bool connected() const { return read_buffer_is_open(control.rb); }
};

// Where the login stands, so that a connection kept for a later URL is
// neither logged in nor moved again without need.
struct ftp_login_place {
  connection_key key;  // the server and user it is logged in for
  std::string password;
  std::string cwd;     // the directory of the last CWD; empty: the login directory
  std::string home;    // the login directory as PWD named it; empty when unknown
  bool home_asked = false;
  char type = 0;       // the TYPE last set
  // A reused login has been moved by this session: until then the server
  // may have put it anywhere while it waited (some reset it to `/').
  bool placed = false;
  // Serves the files and listings of a tree in any order (a tree walked
  // over several connections): it moves between directories as a kept
  // login does.
  bool roaming = false;
};

// What the last data transfer came to.
struct ftp_transfer_figures {
  std::int64_t transfer_ms = 0;
  std::int64_t announced_size = 0;  // "(N bytes)" of the last RETR reply, 0 without one
  std::int64_t stored_end = -1;     // after a transfer: the offset plus the bytes stored; -1 before
};

// One per top-level FTP retrieval: the control connection lives here across
// the files of a directory.
struct ftp_session {
  int state = 0;
  int cmd = 0;
  ftp_connection link;
  ftp_login_place place;
  ftp_transfer_figures figures;

  bool connected() const { return link.connected(); }
};

// The name a server is counted under in the run's census: "host:port".
std::string login_server(std::string_view host, std::uint16_t port);

// Closes the control connection (with its debug line) and detaches it.
void ftp_close_control(ftp_session& con);

// At the end of a retrieval: with keepalive, a clean control connection goes
// to the run's pool for the next URL of the same server and user (and takes
// its leave with QUIT when the pool lets it go); any other is closed.
void ftp_release_control(transfer_context& ctx, ftp_session& con);

// What one CWD must name to move a connection from directory `at` (empty:
// the login directory) to `wanted`. A relative directory is relative to the
// login directory: from elsewhere it is reached through `home` (the login
// directory, empty when unknown), or not at all.
std::optional<std::string> cwd_path(std::string_view at, std::string_view wanted, std::string_view home);

// `length`: in, the size a listing gave (0 without one); out, after a
// transfer, the offset plus the bytes received. `offset`: bytes already in
// the local file. The control connection stays open after success and after
// the failures that leave the login usable.
[[nodiscard]] status_code ftp_run_session(transfer_context& ctx, const parsed_url& u, std::int64_t& length,
                                          std::int64_t offset, ftp_session& con);

// The size announced as "(N bytes)" in a RETR or LIST reply, 0 without one.
std::int64_t ftp_expected_size(std::string_view text);

}  // namespace voln
