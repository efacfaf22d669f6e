#include "config/settings.h"

#include <cstdlib>

#include "config/netrc.h"
#include "net/host_cache.h"
#include "recur/recursion.h"
#include "util/strings.h"

namespace voln {

settings_record settings;

void reset_settings() {
  // forcehtml, spider, domains, excludedomains and outputstream survive a
  // reset: they only ever start from zero at program start.
  settings_record fresh;
  fresh.forcehtml = settings.forcehtml;
  fresh.spider = settings.spider;
  fresh.domains = std::move(settings.domains);
  fresh.excludedomains = std::move(settings.excludedomains);
  fresh.outputstream = settings.outputstream;
  settings = std::move(fresh);
  if (const char* env = std::getenv("no_proxy")) settings.noproxy = split_list(env);
}

void release_settings() {
  recursion_cleanup();
  host_cache_clear();
  netrc_free();
  if (settings.outputstream) {
    std::fclose(settings.outputstream);
    settings.outputstream = nullptr;
  }
  settings.logfile.reset();
  settings.dirprefix.reset();
  settings.input.reset();
  settings.outputdocument.reset();
  settings.accept.clear();
  settings.reject.clear();
  settings.excludedirectories.clear();
  settings.includedirectories.clear();
  settings.domains.clear();
  settings.login.reset();
  settings.passwd.reset();
  settings.ftpproxy.reset();
  settings.httpproxy.reset();
  settings.noproxy.clear();
  settings.useragent.reset();
  settings.httpuser.reset();
  settings.httppasswd.reset();
  settings.header.reset();
  // The record owns these as well; leaving them would keep a proxy password
  // in memory after the run is over.
  settings.excludedomains.clear();
  settings.basehref.reset();
  settings.proxyuser.reset();
  settings.proxypasswd.reset();
}

}  // namespace voln
