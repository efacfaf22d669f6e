// Host name lookup with a run-wide cache.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace voln {

struct host_entry {
  std::string name;
  std::string address;  // dotted form of the first address met for the name
  bool first_name;      // the first entry with its address: the canonical name
};

// Names met in one run. Entries are kept in ascending byte order of the
// address text; entries with equal addresses stay in the order they came.
struct host_cache {
  std::vector<host_entry> entries;
  int last_error = 0;  // the resolver's code of the last failure
};

// Numeric addresses bypass the cache; names are resolved once per run. On
// failure the resolver's code is kept in cache.last_error.
bool host_lookup(host_cache& cache, const std::string& host, in_addr& address);
const char* resolver_error_text(int code);

// The first name under which the host's address was met in this run.
std::string realhost(host_cache& cache, const std::string& host);

// "login@host", the anonymous FTP password; nullopt when the user cannot be
// determined. Each call asks the system anew: keep the result.
std::optional<std::string> default_email();

}  // namespace voln
