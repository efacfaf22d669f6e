#include "retr/dispatcher.h"

#include <unistd.h>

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
#include "url/url.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

bool suffix_is_html_nocase(const std::optional<std::string>& suffix) {
  if (!suffix) return false;
  std::string s = *suffix;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "html" || s == "htm";
}

bool quota_exceeded(const options& opt, const run_state& run) {
  return opt.quota != 0 && run.downloaded > opt.quota;
}

}  // namespace

status_code retrieve(const options& opt, run_state& run, std::string_view url,
                     const std::optional<std::string>& referer, document_facts* facts,
                     const std::optional<credential_origin>& origin, bool one_document) {
  document_facts private_facts;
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
      if (!opt.quiet)
        log_printf("%s: %s.\n", escape_controls(mask_url_password(current)).c_str(),
                   url_error_text(parsed));
      return parsed;
    }
    if (pass == 1) ctx.origin = origin ? *origin : credential_origin{u->proto, u->host, u->port};
    u->referer = referer;

    std::optional<std::string> proxy_text;
    if (opt.useproxy) proxy_text = proxy_for_scheme(opt, u->proto);
    if (proxy_text && proxy_allowed(u->host, opt.noproxy)) {
      std::unique_ptr<parsed_url> target = std::move(u);
      target->proxy.reset();
      u = url_new();
      status_code proxy_status = parseurl(*proxy_text, *u, false);
      if (proxy_status != URLOK || u->proto != URLHTTP) {
        if (!opt.quiet) {
          std::string shown = mask_url_password(*proxy_text);
          if (u->proto == URLHTTP)
            log_printf("Proxy %s: %s.\n", shown.c_str(), url_error_text(proxy_status));
          else
            log_printf("Proxy %s: Must be HTTP.\n", shown.c_str());
        }
        return PROXY_ERROR;
      }
      u->proxy = std::move(target);
    }

    retrieval_function fetch = nullptr;
    if (is_http_scheme(u->proto))
      fetch = http_retrieve;
    else if (u->proto == URLFTP)
      fetch = ftp_retrieve;
    else
      unexpected_status("retrieve", static_cast<status_code>(u->proto));
    // A redirection to an FTP directory fetches that one document.
    document_facts pass_facts;
    status_code result = fetch(ctx, *u, retrieval_request{!redirected && !one_document}, pass_facts);
    if (redirected && u->proto == URLFTP && pass_facts.local && suffix_is_html_nocase(file_suffix(*pass_facts.local)))
      pass_facts.html = true;
    const std::optional<std::string>& new_location = pass_facts.new_location;

    redirected = result == NEW_LOCATION;
    if (redirected && new_location && urls_equal(current, *new_location)) {
      if (!opt.quiet)
        log_printf("%s: Redirection to itself.\n",
                   escape_controls(mask_url_password(*new_location)).c_str());
      return WRONG_CODE;
    }
    if (new_location) current = *new_location;
    if (redirected && pass >= MAX_REDIRECTIONS) {
      if (!opt.quiet)
        log_printf("%s: Too many redirections.\n", escape_controls(mask_url_password(current)).c_str());
      return WRONG_CODE;
    }
    if (!redirected) {
      found = std::move(pass_facts);
      found.final_url = std::move(current);
      return result;
    }
  }
}

status_code retrieve_list(const options& opt, run_state& run, const std::string& name, bool html,
                          int& count) {
  std::vector<link_pos> links = html ? links_from_html_file(opt, name, std::nullopt, opt.spider != 0)
                                     : links_from_text_file(name);
  count = 0;
  recursion_reset(run);
  status_code status = RETRIEVAL_OK;
  for (const link_pos& link : links) {
    if (quota_exceeded(opt, run)) {
      status = QUOTA_EXCEEDED;
      break;
    }
    document_facts facts;
    status = retrieve(opt, run, link.url, std::nullopt, &facts);
    const std::optional<std::string>& local = facts.local;
    if (opt.recursive && status == RETRIEVAL_OK && facts.html && local)
      status = recurse_document(opt, run, *local, facts.final_url ? *facts.final_url : link.url);
    if (local && opt.deleteafter && path_exists(*local)) {
      if (opt.verbose > 0) log_printf("Removing %s.\n", escape_controls(*local).c_str());
      if (::unlink(local->c_str()) != 0 && !opt.quiet)
        log_printf("unlink: %s\n", std::strerror(errno));
    }
    ++count;
  }
  return status;
}

}  // namespace voln
