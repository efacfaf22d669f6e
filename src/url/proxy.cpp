/*
 * Chooses a URL's proxy, stopping with none at the first failed step. The useproxy switch comes
 * first, then the option or environment variable named by the scheme's row, then the noproxy
 * exemptions.
 */
#include "url/proxy.h"

#include <cstdlib>

#include "url/host_rules.h"
#include "url/scheme.h"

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
  const scheme_facts* row = scheme_of(proto);
  if (row == nullptr) return std::nullopt;
  // An option set to an empty string still counts as set, so the environment is not consulted.
  const std::optional<std::string>& setting = opt.*(row->proxy_setting);
  return setting ? setting : from_environment(row->proxy_variable);
}

bool proxy_allowed(std::string_view host, const std::vector<std::string>& list) {
  if (list.empty()) return true;
  // Plain text endings, not whole labels: "b.org" exempts "a.b.org" and "ab.org" alike.
  return !suffix_match(list, host);
}

std::optional<std::string> proxy_for_url(const options& opt, const parsed_url& u) {
  if (!opt.useproxy) return std::nullopt;
  std::optional<std::string> text = proxy_for_scheme(opt, u.proto);
  if (!text || !proxy_allowed(u.host, opt.noproxy)) return std::nullopt;
  return text;
}

}  // namespace voln
