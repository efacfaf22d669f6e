#include "url/proxy.h"

#include <cstdlib>

#include "retr/status.h"
#include "url/host_rules.h"

namespace voln {

namespace {

// Read at every look-up: the environment may change during a run.
std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> proxy_for_scheme(const options& opt, int proto) {
  switch (proto) {
    case URLHTTP:
      return opt.httpproxy ? opt.httpproxy : from_environment("http_proxy");
    case URLHTTPS:
      return opt.httpsproxy ? opt.httpsproxy : from_environment("https_proxy");
    case URLFTP:
      return opt.ftpproxy ? opt.ftpproxy : from_environment("ftp_proxy");
    default:
      return std::nullopt;
  }
}

bool proxy_allowed(std::string_view host, const std::vector<std::string>& list) {
  if (list.empty()) return true;
  return !suffix_match(list, host);
}

}  // namespace voln
