// A server's robots.txt: where it is, fetching it, its rules for us.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "retr/context.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

// Disallowed path prefixes; nullopt (no file) and empty both allow all.
using robots_rules = std::optional<std::vector<std::string>>;

// The robots file `name` at the root of `url`'s HTTP server, credentials
// kept; nullopt unless `url` is a valid HTTP URL.
std::optional<parsed_url> robots_location(std::string_view url, std::string_view name);

// ROBOTS_OK with the saved file's name in `saved` when the file was
// retrieved, else ROBOTS_MISSING.
[[nodiscard]] status_code fetch_robots(const options& opt, run_state& run, const retrieve_function& retrieve,
                                       std::string_view url, std::string_view name,
                                       std::optional<std::string>& saved);

// The rules of `file` that apply to our agent names (from `useragent`, or
// the program's own); nullopt when the file cannot be read.
robots_rules read_robots_rules(const std::string& file, const std::optional<std::string>& useragent);

bool robots_allow(const parsed_url& u, const robots_rules& rules);

}  // namespace voln
