// Connections as the options ask for them, and what a failed one tells.
#pragma once

#include <cstdint>
#include <string>

#include "config/options.h"
#include "net/socket.h"
#include "status/status.h"

namespace voln {

// The time-out and address families the options ask for.
connect_settings connect_settings_for(const options& opt);

// The message of a failed connect, with `host` as the user should read it.
// HTTP ends the unknown-host line with a stop, FTP does not.
void report_connect_failure(status_code status, const std::string& host, std::uint16_t port, int resolver_error,
                            int system_error, bool stop_after_host);

}  // namespace voln
