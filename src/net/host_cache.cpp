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


std::string dotted(const in_addr& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// The classic numeric rules: one to four parts, each decimal, octal or
// hexadecimal. inet_aton alone stops at white space and takes what came
// before, so "127.0.0.1 evil" would pass: the address must fill the text.
bool numeric_address(const std::string& text, in_addr& address) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != 'x' && c != 'X' && c != '.') return false;
  }
  return inet_aton(text.c_str(), &address) != 0;
}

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

void add_entry(host_cache& cache, const std::string& name, const std::string& address, bool first_name) {
  auto at = std::upper_bound(cache.entries.begin(), cache.entries.end(), address,
                             [](const std::string& a, const host_entry& e) { return a < e.address; });
  cache.entries.insert(at, host_entry{name, address, first_name});
}

// The first IPv4 address of a name, as the resolver gives it; the error
// code goes to `error` on failure.
bool resolve_name(const std::string& name, in_addr& address, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    error = rc;
    return false;
  }
  bool found = false;
  for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(answer);
  if (!found) error = EAI_NONAME;
  return found;
}

// The registered name of an address; nullopt when it has none.
std::optional<std::string> reverse_name(const in_addr& address, int& error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  char name[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, sizeof name,
                       nullptr, 0, NI_NAMEREQD);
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

  in_addr address{};
  int error = 0;
  if (!resolve_name(nodename, address, error)) {
    log_printf("voln: Warning: cannot determine local IP address.\n");
    return {};
  }
  std::optional<std::string> name = reverse_name(address, error);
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

bool host_lookup(host_cache& cache, const std::string& host, in_addr& address) {
  if (numeric_address(host, address)) return true;

  if (const host_entry* e = find_by_name(cache, host)) return numeric_address(e->address, address);

  // A text no host name can be is not handed to the resolver at all.
  if (!host_name_chars_ok(host)) {
    cache.last_error = EAI_NONAME;
    return false;
  }
  if (!resolve_name(host, address, cache.last_error)) return false;
  std::string text = dotted(address);
  add_entry(cache, host, text, find_by_address(cache, text) == nullptr);
  return true;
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
  log_debug("Checking for %s.\n", host.c_str());

  std::string address;
  if (const host_entry* e = find_by_name(cache, host)) {
    if (e->first_name) {
      log_debug("%s was already used, by that name.\n", host.c_str());
      return e->name;
    }
    log_debug("We've dealt with host %s, but under the name %s.\n", host.c_str(),
              e->address.c_str());
    address = e->address;
  } else {
    log_debug("This is the first time I hear about host %s by that name.\n", host.c_str());
    in_addr a{};
    if (numeric_address(host, a)) {
      if (!reverse_name(a, cache.last_error)) return host;
    } else if (!resolve_name(host, a, cache.last_error)) {
      return host;
    }
    address = dotted(a);
  }

  if (const host_entry* e = find_by_address(cache, address)) {
    std::string canonical = e->name;  // the insertion below may move the entry
    add_entry(cache, host, address, false);
    return canonical;
  }
  add_entry(cache, host, address, true);
  return host;
}

std::optional<std::string> default_email() {
  std::optional<std::string> login = user_login_name();
  if (!login) return std::nullopt;
  return *login + "@" + local_host_part();
}

}  // namespace voln
