/*
 * Decides whether a found link gets loaded, and keeps the set of links met so that no link is
 * taken twice. claim_link looks the link up and hands a new one to link_rejected, which runs the
 * tests on the URL as parsed, then settles the host name, then runs those that need the settled
 * form. The robots test comes last and goes through a callback, which in a crawl leads to
 * server_robots. That function may let go of st.lock, so whatever was known about the link before
 * the call is checked again after it.
 */
#include "recur/link_acceptance.h"

#include <cctype>
#include <utility>

#include "log/log.h"
#include "url/host_rules.h"
#include "url/link_list.h"
#include "url/local_names.h"
#include "url/scheme.h"
#include "util/acceptance.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

bool link_rejected(const options& opt, run_state& run, const recursion_state& st, const page_place& f,
                   int link_flags, parsed_url& u, std::string& constr, bool& already, const robots_lookup& robots) {
  const scheme_facts* scheme = scheme_of(u.proto);
  // A scheme the crawl does not follow everywhere: only from a page of its
  // own, or when the options ask.
  const bool guarded = scheme != nullptr && !scheme->followed_by_recursion;
  const bool same_scheme = u.proto == f.this_proto;
  const std::string shown = mask_url_password(constr);
  if (guarded && !opt.followftp && !same_scheme) {
    log_debug("Uh, it is FTP but i'm not in the mood to follow FTP.\n");
    return true;
  }
  if (!guarded && opt.relativeonly && !(link_flags & LINK_RELATIVE)) {
    log_debug("It doesn't really look like a relative link.\n");
    return true;
  }
  if (!domain_accepted(opt, u)) {
    log_debug("I don't like the smell of that domain.\n");
    return true;
  }
  // What a page needs to display may sit above it (a site's /_static/).
  const bool asset = opt.assets && (link_flags & LINK_ASSET);
  // A link under the start directory passes at once; any other is then measured against the
  // directory of its own page.
  if (opt.noparent && !asset && (!st.start_dir || !is_prefix(*st.start_dir, u.dir))) {
    if (!f.this_dir) {
      log_debug("Double yuck!  The *base* URL is broken.\n");
    } else if (!is_prefix(*f.this_dir, u.dir)) {
      log_debug("Trying to escape parental guidance with no_parent on.\n");
      return true;
    }
  }
  if ((!opt.includedirectories.empty() || !opt.excludedirectories.empty()) &&
      !directory_allowed(opt.includedirectories, opt.excludedirectories, u.dir, 1)) {
    log_debug("%s (%s) is excluded/not-included.\n", shown.c_str(), u.dir.c_str());
    return true;
  }
  if (!u.file.empty()) {
    // A name ending in html or htm skips the accept and reject lists, as the page may lead to
    // wanted files; remove_unwanted deletes its copy later if the name is refused.
    std::optional<std::string> suffix = file_suffix(constr);
    const bool html = suffix && (*suffix == "html" || *suffix == "htm");
    if (!html && !name_accepted(opt.accept, opt.reject, u.file)) {
      log_debug("%s (%s) does not match acc/rej rules.\n", shown.c_str(), u.file.c_str());
      return true;
    }
  }

  if (!opt.simplehostcheck) {
    adopt_real_host(run.hosts, u);
  } else {
    for (char& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::optional<std::string> text = url_to_string(u, false)) u.url = std::move(*text);
  }
  // From here on the link goes by its settled URL, so a second spelling of a visited one, which
  // the lookup in claim_link missed, is caught below.
  constr = u.url;
  if (st.visited.count(constr) != 0) {
    already = true;
    return true;
  }

  // A guarded link found on a page of another scheme is let through to a foreign host, having
  // already needed followftp to get this far.
  if (!opt.spanhosts && !hosts_match(run.hosts, opt.simplehostcheck != 0, f.this_url, constr) &&
      (!guarded || same_scheme)) {
    log_debug("This is not the same hostname as the parent's.\n");
    return true;
  }
  if (opt.robots && is_http_scheme(u.proto)) {
    const robots_rules* rules = robots(u, constr);
    // Taken by another transfer while the rules were fetched.
    if (rules == nullptr) {
      already = true;
      return true;
    }
    if (!voln::robots_allow(u, *rules)) {
      log_debug("Stuffing %s because %s forbids it.\n", mask_url_password(constr).c_str(), "robots.txt");
      return true;
    }
  }
  return false;
}

bool claim_link(const options& opt, run_state& run, recursion_state& st, const page_place& f, int link_flags,
                parsed_url& u, std::string& constr, const robots_lookup& robots) {
  bool already = st.visited.count(constr) != 0;
  if (!already) {
    bool visited_late = false;
    if (link_rejected(opt, run, st, f, link_flags, u, constr, visited_late, robots)) {
      // A refusal is remembered too, under the form constr had reached by then, so the next page
      // with this link skips the tests.
      if (!visited_late) st.visited.insert(constr);
      already = true;
    }
  }
  if (already) {
    if (log_debug_enabled())
      log_debug("%s already in list, so we don't load.\n", mask_url_password(constr).c_str());
    return false;
  }
  // The lock is not let go between the last visited check and this insert, so two workers cannot
  // both claim the link.
  st.visited.insert(constr);
  return true;
}

const robots_rules* server_robots(const options& opt, run_state& run, recursion_state& st,
                                  std::unique_lock<std::mutex>* lock, const parsed_url& u,
                                  const std::string& constr) {
  // A server is its host and its port.
  auto [entry, added] = st.robots_by_site.try_emplace(u.host + ":" + std::to_string(u.port));
  recursion_state::site_rules& site = entry->second;
  if (site.ready) return &site.rules;
  if (added) {
    if (lock) lock->unlock();
    robots_rules rules;
    std::optional<std::string> saved;
    // When the fetch fails, the default rules are stored and marked ready, so the server is not
    // asked again in this recursion.
    if (fetch_robots(opt, run, st.retrieve, constr, "robots.txt", saved) == ROBOTS_OK)
      rules = read_robots_rules(*saved, opt.useragent);
    if (lock) lock->lock();
    site.rules = std::move(rules);
    site.ready = true;
    // Workers waiting for different servers share this one condition, so all are woken and each
    // checks its own entry.
    st.robots_ready.notify_all();
  } else if (lock) {
    st.robots_ready.wait(*lock, [&] { return site.ready; });
  }
  if (lock && st.visited.count(constr) != 0) return nullptr;
  return &site.rules;
}

}  // namespace voln
