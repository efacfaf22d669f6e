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

#include "config/settings.h"
#include "log/log.h"
#include "url/url.h"
#include "util/files.h"

namespace voln {

namespace {

struct host_entry {
  std::string name;
  std::string address;  // dotted form of the first address met for the name
  bool first_name;      // the first entry with its address: the canonical name
};

// Kept in ascending byte order of the address text; entries with equal
// addresses stay in the order they came.
std::vector<host_entry> host_cache;

int last_resolver_error = 0;

std::optional<std::string> email_text;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string dotted(const in_addr& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// inet_aton follows the classic numeric rules: one to four parts, each
// decimal, octal or hexadecimal, trailing white space allowed.
bool numeric_address(const std::string& text, in_addr& address) {
  return inet_aton(text.c_str(), &address) != 0;
}

const host_entry* find_by_name(std::string_view name) {
  for (const host_entry& e : host_cache)
    if (equal_folded(e.name, name)) return &e;
  return nullptr;
}

const host_entry* find_by_address(const std::string& address) {
  for (const host_entry& e : host_cache) {
    if (e.address == address) return &e;
    if (e.address > address) break;
  }
  return nullptr;
}

void add_entry(const std::string& name, const std::string& address, bool first_name) {
  auto at = std::upper_bound(host_cache.begin(), host_cache.end(), address,
                             [](const std::string& a, const host_entry& e) { return a < e.address; });
  host_cache.insert(at, host_entry{name, address, first_name});
}

// The first IPv4 address of a name, as the resolver gives it.
bool resolve_name(const std::string& name, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    last_resolver_error = rc;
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
  if (!found) last_resolver_error = EAI_NONAME;
  return found;
}

// The registered name of an address; nullopt when it has none.
std::optional<std::string> reverse_name(const in_addr& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  char name[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, sizeof name,
                       nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    last_resolver_error = rc;
    return std::nullopt;
  }
  return std::string(name);
}

// The host part of a URL text: after "URL:", the scheme and the user part,
// up to the first '/' or ':'.
std::string_view url_host_part(std::string_view text) {
  text.remove_prefix(url_prefix_length(text));
  // "http:" alone is counted with the "//" it does not have.
  text.remove_prefix(std::min(scheme_prefix_length(text), text.size()));
  text.remove_prefix(userinfo_length(text));
  std::size_t end = text.find_first_of("/:");
  return end == std::string_view::npos ? text : text.substr(0, end);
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
  if (!resolve_name(nodename, address)) {
    log_printf("voln: Warning: cannot determine local IP address.\n");
    return {};
  }
  std::optional<std::string> name = reverse_name(address);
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

bool host_lookup(const std::string& host, in_addr& address) {
  if (numeric_address(host, address)) return true;

  if (const host_entry* e = find_by_name(host)) return numeric_address(e->address, address);

  if (!resolve_name(host, address)) return false;
  std::string text = dotted(address);
  add_entry(host, text, find_by_address(text) == nullptr);
  return true;
}

int resolver_last_error() { return last_resolver_error; }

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

std::string realhost(const std::string& host) {
  log_debug("Checking for %s.\n", host.c_str());

  std::string address;
  if (const host_entry* e = find_by_name(host)) {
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
      if (!reverse_name(a)) return host;
    } else if (!resolve_name(host, a)) {
      return host;
    }
    address = dotted(a);
  }

  if (const host_entry* e = find_by_address(address)) {
    std::string canonical = e->name;  // the insertion below may move the entry
    add_entry(host, address, false);
    return canonical;
  }
  add_entry(host, address, true);
  return host;
}

bool hosts_match(std::string_view url_a, std::string_view url_b) {
  std::string a(url_host_part(url_a));
  std::string b(url_host_part(url_b));
  log_debug("Comparing hosts %s and %s...\n", a.c_str(), b.c_str());
  if (equal_folded(a, b)) {
    log_debug("They are quite alike.\n");
    return true;
  }
  if (settings.simplehostcheck) {
    log_debug("Since checking is simple, I'd say they are not the same.\n");
    return false;
  }
  std::string real_a = realhost(a);
  std::string real_b = realhost(b);
  if (!equal_folded(real_a, real_b)) {
    log_debug("They are not the same (%s, %s).\n", real_a.c_str(), real_b.c_str());
    return false;
  }
  log_debug("They are alike, after realhost()->%s.\n", real_a.c_str());
  return true;
}

bool domain_accepted(const parsed_url& u) {
  if (!settings.domains.empty() && !suffix_match(settings.domains, u.host)) return false;
  if (!settings.excludedomains.empty() && suffix_match(settings.excludedomains, u.host))
    return false;
  return true;
}

bool suffix_match(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& suffix : list) {
    if (suffix.size() > text.size()) continue;
    if (equal_folded(suffix, text.substr(text.size() - suffix.size()))) return true;
  }
  return false;
}

const std::string& default_email() {
  if (email_text) return *email_text;
  std::optional<std::string> login = user_login_name();
  if (!login) {
    if (!settings.quiet) log_printf("voln: Cannot determine user-id.\n");
    std::exit(1);
  }
  email_text = *login + "@" + local_host_part();
  return *email_text;
}

void host_cache_clear() { host_cache.clear(); }

}  // namespace voln
