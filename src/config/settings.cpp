#include "config/settings.h"

#include <cstdlib>

#include "config/netrc.h"
#include "util/strings.h"

namespace voln {

options settings;

void reset_settings() {
  // forcehtml, spider, domains and excludedomains survive a reset: they only
  // ever start from zero at program start.
  options fresh;
  fresh.forcehtml = settings.forcehtml;
  fresh.spider = settings.spider;
  fresh.domains = std::move(settings.domains);
  fresh.excludedomains = std::move(settings.excludedomains);
  settings = std::move(fresh);
  if (const char* env = std::getenv("no_proxy")) settings.noproxy = split_list(env);
}

std::optional<verbosity> settled_verbosity(const options& o) {
  if (o.quiet) {
    if (o.verbose > 0) return std::nullopt;
    return verbosity::quiet;
  }
  // Not chosen at all is verbose.
  return o.verbose == 0 ? verbosity::terse : verbosity::verbose;
}

void release_settings() {
  netrc_free();
  // Everything the record owns goes, the passwords with it: they should not
  // outlive the run.
  options empty;
  empty.dirprefix.reset();
  empty.login.reset();
  settings = std::move(empty);
}

}  // namespace voln
