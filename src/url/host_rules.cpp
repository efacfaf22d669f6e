#include "url/host_rules.h"

#include <algorithm>

#include "log/log.h"
#include "util/strings.h"

namespace voln {

namespace {

// The host part of a URL text: after "URL:", the scheme and the user part,
// up to the first '/' or ':', or an IPv6 literal with its brackets.
std::string_view url_host_part(std::string_view text) {
  text.remove_prefix(url_prefix_length(text));
  // "http:" alone is counted with the "//" it does not have.
  text.remove_prefix(std::min(scheme_prefix_length(text), text.size()));
  text.remove_prefix(userinfo_length(text));
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(0, close + 1);
  }
  std::size_t end = text.find_first_of("/:");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace

bool hosts_match(host_cache& hosts, bool simple_check, std::string_view url_a, std::string_view url_b) {
  std::string a(url_host_part(url_a));
  std::string b(url_host_part(url_b));
  log_debug("Comparing hosts %s and %s...\n", a.c_str(), b.c_str());
  if (equals_nocase(a, b)) {
    log_debug("They are quite alike.\n");
    return true;
  }
  if (simple_check) {
    log_debug("Since checking is simple, I'd say they are not the same.\n");
    return false;
  }
  std::string real_a = realhost(hosts, a);
  std::string real_b = realhost(hosts, b);
  if (!equals_nocase(real_a, real_b)) {
    log_debug("They are not the same (%s, %s).\n", real_a.c_str(), real_b.c_str());
    return false;
  }
  log_debug("They are alike, after realhost()->%s.\n", real_a.c_str());
  return true;
}

bool domain_accepted(const options& opt, const parsed_url& u) {
  if (!opt.domains.empty() && !suffix_match(opt.domains, u.host)) return false;
  if (!opt.excludedomains.empty() && suffix_match(opt.excludedomains, u.host)) return false;
  return true;
}

bool suffix_match(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& suffix : list) {
    if (suffix.size() > text.size()) continue;
    if (equals_nocase(suffix, text.substr(text.size() - suffix.size()))) return true;
  }
  return false;
}

}  // namespace voln
