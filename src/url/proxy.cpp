#include "url/proxy.h"

#include <cstdlib>

#include "config/settings.h"
#include "net/host_cache.h"
#include "retr/status.h"

namespace voln {

namespace {

// Read at every look-up: the environment may change during a run.
std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> proxy_for_scheme(int proto) {
  switch (proto) {
    case URLHTTP:
      return settings.httpproxy ? settings.httpproxy : from_environment("http_proxy");
    case URLFTP:
      return settings.ftpproxy ? settings.ftpproxy : from_environment("ftp_proxy");
    default:
      return std::nullopt;
  }
}

bool proxy_allowed(std::string_view host, const std::vector<std::string>& list) {
  if (list.empty()) return true;
  return !suffix_match(list, host);
}

}  // namespace voln
