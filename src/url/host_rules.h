// Whether two URLs name the same host, and the domain lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "net/host_cache.h"
#include "url/url.h"

namespace voln {

// Compares the host parts of two URL texts, through realhost unless
// `simple_check`.
bool hosts_match(host_cache& hosts, bool simple_check, std::string_view url_a, std::string_view url_b);

// The domains and excludedomains lists against the URL's host.
bool domain_accepted(const options& opt, const parsed_url& u);

// Whether an element of `list` ends `text`, in any letter case.
bool suffix_match(const std::vector<std::string>& list, std::string_view text);

}  // namespace voln
