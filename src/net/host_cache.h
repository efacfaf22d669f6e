// Host name lookup with a run-wide cache, and host identity.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

namespace voln {

struct parsed_url;

// Numeric addresses bypass the cache; names are resolved once per run. On
// failure the resolver's code is kept for resolver_error_text.
bool host_lookup(const std::string& host, in_addr& address);
int resolver_last_error();
const char* resolver_error_text(int code);

// The first name under which the host's address was met in this run.
std::string realhost(const std::string& host);

bool hosts_match(std::string_view url_a, std::string_view url_b);
bool domain_accepted(const parsed_url& u);
bool suffix_match(const std::vector<std::string>& list, std::string_view text);

// "login@host", built once; the anonymous FTP password.
const std::string& default_email();

void host_cache_clear();

}  // namespace voln
