// Whether a crawl loads a link: the rules every page's links go through,
// and the robots rules of each server, kept for the rest of the recursion.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "recur/robots.h"
#include "retr/context.h"
#include "url/url.h"

namespace voln {

// What the acceptance of a link asks of the page it is on.
struct page_place {
  const std::string& this_url;
  int this_proto;
  const std::optional<std::string>& this_dir;  // kept only for no-parent
};

// The rules of the server of a link (`u` canonical), fetched when not yet
// known; null when the link was taken meanwhile.
using robots_lookup = std::function<const robots_rules*(const parsed_url& u, const std::string& constr)>;

// Whether the link fails an acceptance test (its debug line written).
// `constr` follows the host canonicalisation. `already` tells a link that
// turned out visited only after that step.
bool link_rejected(const options& opt, run_state& run, const recursion_state& st, const page_place& f,
                   int link_flags, parsed_url& u, std::string& constr, bool& already, const robots_lookup& robots);

// Whether the crawl loads the link `u` (`constr` as for link_rejected): a
// link met already or refused is marked as met and skipped; a new one is
// marked as met from now on.
bool claim_link(const options& opt, run_state& run, recursion_state& st, const page_place& f, int link_flags,
                parsed_url& u, std::string& constr, const robots_lookup& robots);

// The robots rules of the server of `u` (host canonical), fetched the first
// time the recursion meets that server. `lock`, when given, holds st.lock:
// it is let go while the rules are fetched, other workers wait for them
// meanwhile, and null comes back when the link was taken by then.
const robots_rules* server_robots(const options& opt, run_state& run, recursion_state& st,
                                  std::unique_lock<std::mutex>* lock, const parsed_url& u,
                                  const std::string& constr);

}  // namespace voln
