/*
 * Translates between the options and the socket layer: settings on the way in, one log line for a
 * failed connect on the way out.
 */
#include "retr/connect.h"

#include <cstring>

#include "log/log.h"
#include "net/host_cache.h"

namespace voln {

connect_settings connect_settings_for(const options& opt) {
  connect_settings how;
  how.timeout = opt.timeout;
  how.family = opt.addressfamily;
  return how;
}

// Each status reads only its own error argument: the resolver's code for an unknown host, the
// system's for a socket or other connect failure, neither for a refusal.
void report_connect_failure(status_code status, const std::string& host, std::uint16_t port, int resolver_error,
                            int system_error, bool stop_after_host) {
  // A failure ends the "Connecting to ..." line the verbose display began.
  constexpr log_kind kind = log_kind::error_after_progress;
  switch (status) {
    case HOST_NOT_FOUND:
      log_message(kind, stop_after_host ? "%s: %s.\n" : "%s: %s\n", host.c_str(),
                  resolver_error_text(resolver_error));
      break;
    case SOCKET_FAILED:
      log_message(kind, "socket: %s\n", std::strerror(system_error));
      break;
    case CONNECTION_REFUSED:
      log_message(kind, "Connection to %s:%hu refused.\n", host.c_str(), port);
      break;
    // Any status without a case of its own is reported by its system error text.
    default:
      log_message(kind, "connect: %s\n", std::strerror(system_error));
      break;
  }
}

}  // namespace voln
