#include "net/host_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>

// <netdb.h> defines the old resolver codes as macros; one of them shares its
// name with a status member.
#undef HOST_NOT_FOUND
#undef TRY_AGAIN
#undef NO_RECOVERY
#undef NO_DATA

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

const host_entry* find_by_name(const host_cache& cache, std::string_view name) {
  for (const host_entry& e : cache.entries)
    if (equals_nocase(e.name, name)) return &e;
  return nullptr;
}

const host_entry* find_by_address(const host_cache& cache, const std::string& address) {
  for (const host_entry& e : cache.entries) {
    if (e.address == address) return &e;
    if (e.address > address) break;
  }
  return nullptr;
}

void add_entry(host_cache& cache, const std::string& name, const std::vector<ip_address>& addresses,
               bool first_name) {
  const std::string address = address_text(addresses.front());
  auto at = std::upper_bound(cache.entries.begin(), cache.entries.end(), address,
                             [](const std::string& a, const host_entry& e) { return a < e.address; });
  cache.entries.insert(at, host_entry{name, address, first_name, addresses});
}

// Every address of a name, both families, in the resolver's order; the
// error code goes to `error` on failure.
bool resolve_name(const std::string& name, std::vector<ip_address>& addresses, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    error = rc;
    return false;
  }
  addresses.clear();
  for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    std::optional<ip_address> address = from_sockaddr(a->ai_addr);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(*address);
  }
  freeaddrinfo(answer);
  if (addresses.empty()) error = EAI_NONAME;
  return !addresses.empty();
}

// The registered name of an address; nullopt when it has none.
std::optional<std::string> reverse_name(const ip_address& address, int& error) {
  socklen_t length = 0;
  const sockaddr_storage sa = to_sockaddr(address, 0, length);
  char name[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), length, name, sizeof name, nullptr, 0,
                       NI_NAMEREQD);
  if (rc != 0) {
    error = rc;
    return std::nullopt;
  }
  return std::string(name);
}

std::string local_host_part() {
  utsname node{};
  if (uname(&node) < 0) {
    log_printf("voln: Warning: uname failed: %s\n", std::strerror(errno));
    return {};
  }
  std::string nodename = node.nodename;
  if (nodename.find('.') != std::string::npos) return nodename;

  std::vector<ip_address> addresses;
  int error = 0;
  if (!resolve_name(nodename, addresses, error)) {
    log_printf("voln: Warning: cannot determine local IP address.\n");
    return {};
  }
  std::optional<std::string> name = reverse_name(addresses.front(), error);
  if (!name || name->empty()) {
    log_printf("voln: Warning: cannot reverse-lookup local IP address.\n");
    return {};
  }
  if (name->find('.') == std::string::npos) {
    log_printf("voln: Warning: reverse-lookup of local address did not yield FQDN!\n");
    return {};
  }
  return *name;
}

}  // namespace

namespace {

// resolve_name, asking the resolver at most once per name and run. The
// cache's `lock` is let go while the resolver works: a slow answer for one
// host must not hold up the transfers to others. Another transfer may
// enter the same name meanwhile; the caller looks again.
bool resolve_remembering(host_cache& cache, std::unique_lock<std::mutex>& lock, const std::string& host,
                         std::vector<ip_address>& addresses, int& error) {
  std::string key = host;
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (auto failed = cache.failed.find(key); failed != cache.failed.end()) {
    error = failed->second;
    return false;
  }
  lock.unlock();
  const bool resolved = resolve_name(host, addresses, error);
  lock.lock();
  if (resolved) return true;
  cache.failed.emplace(std::move(key), error);
  return false;
}

}  // namespace

bool host_lookup(host_cache& cache, const std::string& host, address_family family,
                 std::vector<ip_address>& addresses, int& error) {
  std::unique_lock lock(cache.lock);
  std::vector<ip_address> all;
  if (std::optional<ip_address> numeric = numeric_host(host)) {
    all.push_back(*numeric);
  } else if (const host_entry* e = find_by_name(cache, host)) {
    all = e->addresses;
  } else {
    // A text no host name can be is not handed to the resolver at all.
    if (!host_name_chars_ok(host)) {
      error = EAI_NONAME;
      return false;
    }
    if (!resolve_remembering(cache, lock, host, all, error)) return false;
    if (const host_entry* met = find_by_name(cache, host))
      all = met->addresses;
    else
      add_entry(cache, host, all, find_by_address(cache, address_text(all.front())) == nullptr);
  }

  addresses.clear();
  for (const ip_address& a : all)
    if (family_allowed(family, a)) addresses.push_back(a);
  if (addresses.empty()) error = EAI_NONAME;
  return !addresses.empty();
}

const char* resolver_error_text(int code) {
  switch (code) {
    case EAI_NONAME:
    case EAI_AGAIN:
    case EAI_FAIL:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "Host not found";
    default:
      return "Unknown error";
  }
}

std::string realhost(host_cache& cache, const std::string& host) {
  std::unique_lock lock(cache.lock);
  log_debug("Checking for %s.\n", host.c_str());

  std::vector<ip_address> addresses;
  const host_entry* e = find_by_name(cache, host);
  if (e == nullptr) {
    log_debug("This is the first time I hear about host %s by that name.\n", host.c_str());
    if (std::optional<ip_address> numeric = numeric_host(host)) {
      const std::string key = "reverse " + address_text(*numeric);
      if (cache.failed.count(key) != 0) return host;
      int error = 0;
      lock.unlock();
      const bool named = reverse_name(*numeric, error).has_value();
      lock.lock();
      if (!named) {
        cache.failed.emplace(key, error);
        return host;
      }
      addresses.push_back(*numeric);
    } else if (int error = 0; !resolve_remembering(cache, lock, host, addresses, error)) {
      return host;
    }
    // Entered by another transfer while the resolver worked: its entry stands.
    e = find_by_name(cache, host);
  }
  if (e != nullptr) {
    if (e->first_name) {
      log_debug("%s was already used, by that name.\n", host.c_str());
      return e->name;
    }
    log_debug("We've dealt with host %s, but under the name %s.\n", host.c_str(),
              e->address.c_str());
    addresses = e->addresses;
  }

  // The first address stands for the host, as it did when only one was kept.
  if (const host_entry* same = find_by_address(cache, address_text(addresses.front()))) {
    std::string canonical = same->name;  // the insertion below may move the entry
    add_entry(cache, host, addresses, false);
    return canonical;
  }
  add_entry(cache, host, addresses, true);
  return host;
}

std::optional<std::string> default_email() {
  std::optional<std::string> login = user_login_name();
  if (!login) return std::nullopt;
  return *login + "@" + local_host_part();
}

}  // namespace voln
