// The login of an FTP session and where it stands: connecting, logging in,
// the TYPE and CWD steps, and handing a clean connection to the pool.
#pragma once

#include <string>

#include "ftp/session.h"
#include "log/log.h"
#include "retr/context.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

// Progress detail, but not beside the protocol echo. A macro, not a
// function, so that the compiler checks every format against its arguments.
#define FTP_PROGRESS(opt, ...)                                             \
  do {                                                                     \
    if (!(opt).serverresponse) log_message(log_kind::detail, __VA_ARGS__); \
  } while (0)

// Error messages end a pending progress line first.
inline constexpr log_kind ftp_error = log_kind::error_after_progress;

// The failures every command step handles alike; true when `status` was one
// (the connection is closed, or marked stale for a fresh login).
bool common_failure(status_code status, ftp_session& con);

// The user name and password of the login, from the URL, .netrc, the
// settings and, for the password, the user's mail address.
bool login_credentials(transfer_context& ctx, const parsed_url& u, std::string& user, std::string& password);

// Login and directory change, as far as `con.cmd` asks for them.
status_code log_in_and_change_directory(transfer_context& ctx, const parsed_url& u, const std::string& user,
                                        const std::string& password, ftp_session& con);

}  // namespace voln
