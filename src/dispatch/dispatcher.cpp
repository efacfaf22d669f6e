#include "dispatch/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "ftp/ftp_retrieve.h"
#include "http/http_retrieve.h"
#include "http/limits.h"
#include "log/log.h"
#include "recur/html_links.h"
#include "recur/recursion.h"
#include "retr/transfer.h"
#include "retr/transfer_board.h"
#include "retr/work_queue.h"
#include "retr/workers.h"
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
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "html" || s == "htm";
}

bool quota_exceeded(const options& opt, const run_state& run) {
  return opt.quota != 0 && run.downloaded > opt.quota;
}

// The retrieval of each kind of scheme, in the order of retrieval_kind; the
// scheme rows name the kind.
struct retrieval_row {
  retrieval_kind kind;
  retrieval_function fetch;
};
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
  if (!path_exists(local)) return;
  log_message(log_kind::detail, "Removing %s.\n", escape_controls(local).c_str());
  if (::unlink(local.c_str()) != 0) log_message(log_kind::error, "unlink: %s\n", std::strerror(errno));
}

// What the status line calls a transfer: the last piece of its URL's path,
// or its host when the path names none.
std::string board_label(std::string_view url) {
  std::string_view rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (slash == std::string_view::npos) return std::string(host.substr(host.rfind('@') + 1));
  std::string_view path = rest.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return std::string(last.empty() ? host.substr(host.rfind('@') + 1) : last);
}

// The proxy the options choose for `u`, parsed from `text` (null when there
// is none); `status` says how its parse went. The transfer and the
// per-server count both ask here, so they never disagree on the server.
std::unique_ptr<parsed_url> chosen_proxy(const options& opt, const parsed_url& u, std::string& text,
                                         status_code& status) {
  const std::optional<std::string> proxy_text = proxy_for_url(opt, u);
  if (!proxy_text) return nullptr;
  text = *proxy_text;
  std::unique_ptr<parsed_url> proxy = url_new();
  status = parseurl(text, *proxy, false);
  return proxy;
}

// The server a URL's transfer talks to, as the per-server cap counts it: the
// proxy it goes through, else its own host and port. Empty when the URL does
// not parse; its transfer only reports that.
std::string server_of(const options& opt, const std::string& url) {
  std::unique_ptr<parsed_url> u = url_new();
  if (parseurl(url, *u, false) != URLOK) return {};
  std::string proxy_text;
  status_code proxy_status = URLOK;
  if (std::unique_ptr<parsed_url> proxy = chosen_proxy(opt, *u, proxy_text, proxy_status);
      proxy && proxy_status == URLOK)
    u = std::move(proxy);
  std::string host = u->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host + ':' + std::to_string(u->port);
}

// How a crawl from a list's URL goes: over up to opt.connections workers,
// breadth-first, or depth-first over one (an output document takes its
// documents one after another).
crawl_plan crawl_plan_for(const options& opt) {
  if (opt.connections <= 1 || opt.outputdocument) return crawl_plan{};
  return crawl_plan{crawl_order::breadth_first, static_cast<std::size_t>(opt.connections),
                    [&opt](const std::string& url) { return server_of(opt, url); }};
}

// One URL of a list: retrieved, crawled from when recursive, and removed
// after when asked.
status_code retrieve_one(const options& opt, run_state& run, const std::string& url, const list_limits& limits,
                         bool& turned_away) {
  document_facts facts;
  status_code status = retrieve(opt, run, url, std::nullopt, &facts);
  if (facts.turned_away) {
    turned_away = true;
    return status;
  }
  const std::optional<std::string>& local = facts.local;
  if (opt.recursive && status == RETRIEVAL_OK && facts.html && local) {
    const std::string& page_url = facts.final_url ? *facts.final_url : url;
    status = recurse(opt, run, *local, page_url, crawl_plan_for(opt));
  }
  if (limits.delete_after && opt.deleteafter && local) remove_after_retrieval(*local);
  return status;
}

// A list on its way through the queue: what each URL gave, and whether the
// quota stopped it.
struct list_run {
  list_run(const options& o, run_state& r, const std::vector<std::string>& u, const list_limits& l,
           std::size_t per_server, bool in_blocks)
      : opt(o), run(r), urls(u), limits(l), in_blocks(in_blocks), queue(per_server), results(u.size(), RETRIEVAL_OK),
        tried(u.size(), 0) {}

  const options& opt;
  run_state& run;
  const std::vector<std::string>& urls;
  const list_limits& limits;
  // With several workers each URL's messages go out as one block when it
  // ends; one worker's go out as they come.
  const bool in_blocks;
  work_queue queue;
  std::vector<status_code> results;  // by URL
  std::vector<char> tried;           // by URL
  std::atomic<bool> quota_stop = false;
};

// A worker's part of a list: URLs from the queue until none is left, the
// local file system takes no more, or the quota is passed.
void take_urls(list_run& list) {
  while (std::optional<std::size_t> item = list.queue.next()) {
    if (list.run.local_failure) {
      report_local_stop(list.run);
      list.queue.stop();
      list.queue.done(*item);
      return;
    }
    if (list.limits.quota && quota_exceeded(list.opt, list.run)) {
      list.quota_stop = true;
      list.queue.stop();
      list.queue.done(*item);
      return;
    }
    status_code status;
    bool turned_away = false;
    {
      std::optional<log_block> block;
      if (list.in_blocks) block.emplace();
      status = retrieve_one(list.opt, list.run, list.urls[*item], list.limits, turned_away);
    }
    if (turned_away) {
      list.queue.give_back(*item);
      continue;
    }
    list.results[*item] = status;
    list.tried[*item] = 1;
    list.queue.done(*item);
  }
}

}  // namespace

std::size_t list_workers(const options& opt, std::size_t count) {
  if (opt.connections <= 1 || opt.recursive || opt.outputdocument) return 1;
  return std::max<std::size_t>(1, std::min(static_cast<std::size_t>(opt.connections), count));
}

status_code retrieve(const options& opt, run_state& run, std::string_view url,
                     const std::optional<std::string>& referer, document_facts* facts,
                     const std::optional<credential_origin>& origin, bool one_document, bool stylesheet) {
  document_facts private_facts;
  document_facts& found = facts ? *facts : private_facts;
  found = document_facts{};
  std::string current(url);
  bool redirected = false;
  // A nested retrieve (recursion) has a context of its own: its origin and
  // progress never leak back into the caller's.
  transfer_context ctx(opt, run);
  if (run.board) ctx.board_label = board_label(url);

  for (int pass = 1;; ++pass) {
    std::unique_ptr<parsed_url> u = url_new();
    status_code parsed = parseurl(current, *u, redirected);
    if (parsed != URLOK) {
      log_message(log_kind::error, "%s: %s.\n", escape_controls(mask_url_password(current)).c_str(),
                  url_error_text(parsed));
      return parsed;
    }
    if (pass == 1) ctx.origin = origin ? *origin : credential_origin{u->proto, u->host, u->port};
    u->referer = referer;

    std::string proxy_text;
    status_code proxy_status = URLOK;
    if (std::unique_ptr<parsed_url> proxy = chosen_proxy(opt, *u, proxy_text, proxy_status)) {
      if (proxy_status != URLOK || proxy->proto != URLHTTP) {
        std::string shown = mask_url_password(proxy_text);
        if (proxy->proto == URLHTTP)
          log_message(log_kind::error, "Proxy %s: %s.\n", shown.c_str(), url_error_text(proxy_status));
        else
          log_message(log_kind::error, "Proxy %s: Must be HTTP.\n", shown.c_str());
        return PROXY_ERROR;
      }
      u->proxy.reset();
      proxy->proxy = std::move(u);
      u = std::move(proxy);
    }

    const scheme_facts* scheme = scheme_of(u->proto);
    if (scheme == nullptr) unexpected_status("retrieve", static_cast<status_code>(u->proto));
    const retrieval_function fetch = retrievals[static_cast<std::size_t>(scheme->retrieval)].fetch;
    // A redirection to an FTP directory fetches that one document.
    document_facts pass_facts;
    status_code result = fetch(ctx, *u, retrieval_request{!redirected && !one_document, stylesheet}, pass_facts);
    // A body cut short may leave its status line entry behind.
    if (ctx.board_slot >= 0) {
      run.board->leave(ctx.board_slot);
      ctx.board_slot = -1;
    }
    if (redirected && is_ftp_scheme(u->proto) && pass_facts.local && suffix_is_html_nocase(file_suffix(*pass_facts.local)))
      pass_facts.html = true;
    const std::optional<std::string>& new_location = pass_facts.new_location;

    redirected = result == NEW_LOCATION;
    if (redirected && new_location && urls_equal(current, *new_location)) {
      log_message(log_kind::error, "%s: Redirection to itself.\n",
                  escape_controls(mask_url_password(*new_location)).c_str());
      return WRONG_CODE;
    }
    if (new_location) current = *new_location;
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

status_code retrieve_urls(const options& opt, run_state& run, const std::vector<std::string>& urls,
                          const list_limits& limits, int& count) {
  const std::size_t workers = list_workers(opt, urls.size());
  const std::size_t per_server = per_server_cap(opt, workers);
  list_run list(opt, run, urls, limits, per_server, workers > 1);
  // One worker has nothing to share a server with.
  for (const std::string& url : urls) (void)list.queue.push(workers > 1 ? server_of(opt, url) : std::string());
  list.queue.close();
  // A URL whose FTP login is turned away while other workers hold logins
  // there waits in the queue for one of theirs.
  run.defer_turned_away = workers > 1;
  run_workers(run, workers, per_server, [&list] { take_urls(list); });
  run.defer_turned_away = false;

  // The status is that of the list's last URL tried, as one after the other
  // gives it, or why the list stopped.
  count = static_cast<int>(std::count(list.tried.begin(), list.tried.end(), 1));
  if (run.local_failure) return FILE_WRITE_FAILED;
  if (list.quota_stop) return QUOTA_EXCEEDED;
  for (std::size_t i = urls.size(); i-- > 0;)
    if (list.tried[i]) return list.results[i];
  return RETRIEVAL_OK;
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
