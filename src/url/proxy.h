// Which proxy, if any, serves a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "url/url.h"

namespace voln {

// The scheme's proxy setting (httpproxy, ...), else its environment variable
// (http_proxy, ...).
std::optional<std::string> proxy_for_scheme(const options& opt, int proto);

// True when no element of `list` is a suffix of `host` (any letter case).
bool proxy_allowed(std::string_view host, const std::vector<std::string>& list);

// The proxy `u`'s transfer goes through: its scheme's, when proxies are in
// use and `u`'s host is not exempt from them; else nothing. The one choice
// both the transfer and the per-server count make.
std::optional<std::string> proxy_for_url(const options& opt, const parsed_url& u);

}  // namespace voln
