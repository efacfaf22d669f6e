// Host name lookup with a run-wide cache.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/address.h"

namespace voln {

struct host_entry {
  std::string name;
  std::string address;  // text of the first address met for the name
  bool first_name;      // the first entry with its address: the canonical name
  std::vector<ip_address> addresses;  // every address of the name, resolver order
};

// Names met in one run, shared by the transfers that run side by side: the
// look-ups below hold `lock`. Entries are kept in ascending byte order of the
// address text; entries with equal addresses stay in the order they came.
struct host_cache {
  std::vector<host_entry> entries;
  std::mutex lock;
  // Names (lower case) and addresses the resolver could not answer for, with
  // its code: asked once per run, so a page full of links to a dead name does
  // not send one query per link.
  std::unordered_map<std::string, int> failed;
};

// Every address of a host that `family` allows, in the resolver's order.
// Numeric addresses (an IPv6 one in brackets) bypass the cache; names are
// resolved once per run, for both families. On failure, also when no
// address of the allowed family exists, `error` gets the resolver's code:
// the caller's own, as the cache is shared by transfers side by side.
bool host_lookup(host_cache& cache, const std::string& host, address_family family,
                 std::vector<ip_address>& addresses, int& error);
const char* resolver_error_text(int code);

// The first name under which the host's address was met in this run.
std::string realhost(host_cache& cache, const std::string& host);

// "login@host", the anonymous FTP password; nullopt when the user cannot be
// determined. Each call asks the system anew: keep the result.
std::optional<std::string> default_email();

}  // namespace voln
