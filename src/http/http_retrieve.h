// The per-URL HTTP loop: retries, time-stamping, continuation, totals.
#pragma once

#include <optional>
#include <string>

#include "retr/status.h"
#include "url/url.h"

namespace voln {

[[nodiscard]] status_code http_retrieve(parsed_url& u, std::optional<std::string>& new_location, int& flags);

// Makes the next try count as the first HTTP try of the run (no wait).
void http_reset_first_attempt();

}  // namespace voln
