// Which proxy, if any, serves a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"

namespace voln {

// The httpproxy/httpsproxy/ftpproxy setting, else the http_proxy/https_proxy/
// ftp_proxy environment variable.
std::optional<std::string> proxy_for_scheme(const options& opt, int proto);

// True when no element of `list` is a suffix of `host` (any letter case).
bool proxy_allowed(std::string_view host, const std::vector<std::string>& list);

}  // namespace voln
