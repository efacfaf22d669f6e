/*
 * Fetches a URL with the function its scheme calls for and follows redirections until a pass ends
 * in something else. retrieve_list takes the links out of a file and gives them to retrieve_urls,
 * which calls retrieve for each, looks at the quota in between and passes HTML documents on to the
 * recursion. One transfer_context serves all the passes of a retrieve call, while run_state
 * carries the byte count from URL to URL. The caller's document_facts are filled only by the pass
 * that ends the chain.
 */
#include "retr/dispatcher.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "ftp/ftp_retrieve.h"
#include "http/http_retrieve.h"
#include "http/limits.h"
#include "log/log.h"
#include "recur/html_links.h"
#include "recur/recursion.h"
#include "url/link_list.h"
#include "url/proxy.h"
#include "url/scheme.h"
#include "url/url.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

bool suffix_is_html_nocase(const std::optional<std::string>& suffix) {
  if (!suffix) return false;
  std::string s = *suffix;
  // tolower is defined for unsigned char values only; a byte above 127 could arrive here as a
  // negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "html" || s == "htm";
}

bool quota_exceeded(const options& opt, const run_state& run) {
  // A quota of 0 is none. Reaching it exactly is still within it: with 1000 of 1000 bytes saved
  // the next URL goes ahead.
  return opt.quota != 0 && run.downloaded > opt.quota;
}

// The retrieval of each kind of scheme, in the order of retrieval_kind; the
// scheme rows name the kind.
struct retrieval_row {
  retrieval_kind kind;
  retrieval_function fetch;
};
// Looked up by position, with the kind as index, so row i must hold kind i.
constexpr std::array<retrieval_row, retrieval_kind_count> retrievals = {{
    {retrieval_kind::http, http_retrieve},
    {retrieval_kind::ftp, ftp_retrieve},
}};

// A missing entry leaves a row of the wrong kind in its place.
constexpr bool every_scheme_retrieved() {
  for (std::size_t i = 0; i < retrievals.size(); ++i)
    if (static_cast<std::size_t>(retrievals[i].kind) != i) return false;
  for (const scheme_facts& row : schemes)
    if (static_cast<std::size_t>(row.retrieval) >= retrievals.size()) return false;
  return true;
}
static_assert(every_scheme_retrieved(), "a scheme row names a retrieval the dispatcher lacks");

void remove_after_retrieval(const std::string& local) {
  // A document that left no file is no error and gets no message.
  if (!path_exists(local)) return;
  log_message(log_kind::detail, "Removing %s.\n", escape_controls(local).c_str());
  if (::unlink(local.c_str()) != 0) log_message(log_kind::error, "unlink: %s\n", std::strerror(errno));
}

}  // namespace

status_code retrieve(const options& opt, run_state& run, std::string_view url,
                     const std::optional<std::string>& referer, document_facts* facts,
                     const std::optional<credential_origin>& origin, bool one_document) {
  document_facts private_facts;
  // Gives the code below one place to write to, whether or not the caller wants the facts.
  // Clearing it first means that an early return leaves empty facts, not those of a previous
  // document.
  document_facts& found = facts ? *facts : private_facts;
  found = document_facts{};
  std::string current(url);
  bool redirected = false;
  // A nested retrieve (recursion) has a context of its own: its origin and
  // progress never leak back into the caller's.
  transfer_context ctx(opt, run);

  for (int pass = 1;; ++pass) {
    std::unique_ptr<parsed_url> u = url_new();
    status_code parsed = parseurl(current, *u, redirected);
    if (parsed != URLOK) {
      log_message(log_kind::error, "%s: %s.\n", escape_controls(mask_url_password(current)).c_str(),
                  url_error_text(parsed));
      return parsed;
    }
    // Fixed on the first pass, so a redirection cannot move it, and before a proxy takes the place
    // of `u`, so it names the server the user asked for.
    if (pass == 1) ctx.origin = origin ? *origin : credential_origin{u->proto, u->host, u->port};
    u->referer = referer;

    std::optional<std::string> proxy_text;
    if (opt.useproxy) proxy_text = proxy_for_scheme(opt, u->proto);
    if (proxy_text && proxy_allowed(u->host, opt.noproxy)) {
      // From here on `u` is the proxy's URL and the wanted one hangs below it. The scheme looked
      // up further down is then HTTP, which is how an FTP URL goes through an HTTP proxy.
      std::unique_ptr<parsed_url> target = std::move(u);
      target->proxy.reset();
      u = url_new();
      status_code proxy_status = parseurl(*proxy_text, *u, false);
      if (proxy_status != URLOK || u->proto != URLHTTP) {
        std::string shown = mask_url_password(*proxy_text);
        if (u->proto == URLHTTP)
          log_message(log_kind::error, "Proxy %s: %s.\n", shown.c_str(), url_error_text(proxy_status));
        else
          log_message(log_kind::error, "Proxy %s: Must be HTTP.\n", shown.c_str());
        return PROXY_ERROR;
      }
      u->proxy = std::move(target);
    }

    const scheme_facts* scheme = scheme_of(u->proto);
    if (scheme == nullptr) unexpected_status("retrieve", static_cast<status_code>(u->proto));
    const retrieval_function fetch = retrievals[static_cast<std::size_t>(scheme->retrieval)].fetch;
    // A redirection to an FTP directory fetches that one document.
    document_facts pass_facts;
    status_code result = fetch(ctx, *u, retrieval_request{!redirected && !one_document}, pass_facts);
    // `redirected` still tells how this pass was reached; it takes this pass's own result only
    // below. Behind a proxy `u` is an HTTP URL and the test does not apply.
    if (redirected && is_ftp_scheme(u->proto) && pass_facts.local && suffix_is_html_nocase(file_suffix(*pass_facts.local)))
      pass_facts.html = true;
    const std::optional<std::string>& new_location = pass_facts.new_location;

    redirected = result == NEW_LOCATION;
    // Must come before `current` takes the new address, or the two would match every time. Two
    // URLs that point at each other are not caught here but by the count of passes.
    if (redirected && new_location && urls_equal(current, *new_location)) {
      log_message(log_kind::error, "%s: Redirection to itself.\n",
                  escape_controls(mask_url_password(*new_location)).c_str());
      return WRONG_CODE;
    }
    // Copied, since new_location refers into pass_facts, which is moved away at the end. A pass
    // that names a location without redirecting changes the final URL too.
    if (new_location) current = *new_location;
    // Passes count from 1, so there are at most MAX_REDIRECTIONS fetches; a redirection from the
    // last of them is not followed.
    if (redirected && pass >= MAX_REDIRECTIONS) {
      log_message(log_kind::error, "%s: Too many redirections.\n",
                  escape_controls(mask_url_password(current)).c_str());
      return WRONG_CODE;
    }
    if (!redirected) {
      found = std::move(pass_facts);
      found.final_url = std::move(current);
      return result;
    }
  }
}

// Returns the status of the last URL tried, or QUOTA_EXCEEDED when the quota stopped the list.
// `count` takes in URLs that failed, but not the one the quota held back.
status_code retrieve_urls(const options& opt, run_state& run, const std::vector<std::string>& urls,
                          const list_limits& limits, int& count) {
  count = 0;
  status_code status = RETRIEVAL_OK;
  for (const std::string& url : urls) {
    if (limits.quota && quota_exceeded(opt, run)) {
      status = QUOTA_EXCEEDED;
      break;
    }
    document_facts facts;
    status = retrieve(opt, run, url, std::nullopt, &facts);
    const std::optional<std::string>& local = facts.local;
    // The recursion's status replaces that of the document it started from.
    if (opt.recursive && status == RETRIEVAL_OK && facts.html && local)
      status = recurse_document(opt, run, *local, facts.final_url ? *facts.final_url : url);
    // Comes after the recursion, which is given this file by name to work from.
    if (limits.delete_after && opt.deleteafter && local) remove_after_retrieval(*local);
    ++count;
  }
  return status;
}

status_code retrieve_list(const options& opt, run_state& run, const std::string& name, bool html,
                          int& count) {
  std::vector<link_pos> links = html ? links_from_html_file(opt, name, std::nullopt, opt.spider != 0)
                                     : links_from_text_file(name);
  std::vector<std::string> urls;
  urls.reserve(links.size());
  for (link_pos& link : links) urls.push_back(std::move(link.url));
  recursion_reset(run);
  return retrieve_urls(opt, run, urls, list_limits{true, true}, count);
}

}  // namespace voln
