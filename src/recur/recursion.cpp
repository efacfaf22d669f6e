#include "recur/recursion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "recur/convert.h"
#include "recur/css_links.h"
#include "recur/html_links.h"
#include "recur/link_acceptance.h"
#include "retr/transfer.h"
#include "retr/work_queue.h"
#include "retr/workers.h"
#include "url/link_list.h"
#include "url/local_names.h"
#include "url/scheme.h"
#include "url/url.h"
#include "util/acceptance.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

bool quota_exceeded(const options& opt, const run_state& run) {
  return opt.quota != 0 && run.downloaded > opt.quota;
}

// How a walk ended: stopped by a full disk, by the quota, or at its end.
status_code walk_status(const options& opt, const run_state& run) {
  if (run.local_failure) return FILE_WRITE_FAILED;
  return quota_exceeded(opt, run) ? QUOTA_EXCEEDED : RETRIEVAL_OK;
}

// What was kept for the text a page held no longer applies.
void saved_over(saved_page& page) {
  const std::uint64_t saves = page.saves + 1;
  page = saved_page{};
  page.saves = saves;
}

// A saved page joins the final conversion once, however often its name
// is saved; a new save starts it afresh.
void add_page(recursion_state& st, const std::string& local) {
  auto [page, added] = st.pages.try_emplace(local);
  if (added)
    st.downloaded_html.push_back(local);
  else
    saved_over(page->second);
}

// The start of a new recursion at its first page `file`, fetched from
// `this_url`: the lists of the last one are dropped (their pages converted
// first when links are) and the page is the first of the new lists. The
// referer its links send, unless the URL is broken.
std::optional<std::string> start_recursion(const options& opt, recursion_state& st, const std::string& file,
                                           const std::string& this_url) {
  std::optional<std::string> root_referer;
  // The pages of the last recursion leave the lists unconverted by the
  // final pass; what this walk fetched for them is written now.
  if (opt.convertlinks) convert_fetched_links(opt, st);
  st.visited.insert(this_url);
  st.local_of_url.clear();
  st.url_of_local.clear();
  st.downloaded_html.clear();
  st.pages.clear();
  parsed_url u;
  if (parseurl(this_url, u, false) == URLOK) {
    st.visited.insert(u.url);
    st.add_download(u.url, file);
    add_page(st, file);
    if (opt.noparent) st.start_dir = u.dir;
    st.origin = credential_origin{u.proto, u.host, u.port};
    root_referer = u.url;
  } else {
    log_debug("Double yuck!  The *base* URL is broken.\n");
    st.start_dir.reset();
    st.origin.reset();
  }
  st.robots_by_site.clear();
  st.fresh = false;
  return root_referer;
}

// Removes the document of `constr` (asked for as `requested`) saved as
// `local` when it is not to be kept (delete-after, or a page fetched only
// for its links); true when it was removed. After a failed retrieval
// (`failed`) there may be nothing to remove, and the failure has been told
// once.
bool remove_unwanted(const options& opt, recursion_state& st, const std::string& constr,
                     const std::string& requested, const std::string& local, bool failed) {
  if (!opt.deleteafter && name_accepted(opt.accept, opt.reject, local)) return false;
  if (log_wants(log_kind::detail)) {
    const std::string shown = escape_controls(local);
    if (opt.deleteafter)
      log_message(log_kind::detail, "Removing %s.\n", shown.c_str());
    else
      log_message(log_kind::detail, "Removing %s since it should be rejected.\n", shown.c_str());
  }
  if (::unlink(local.c_str()) != 0 && !failed) log_message(log_kind::error, "unlink: %s\n", std::strerror(errno));
  // A removed page is no target for conversion, nor converted itself.
  for (const std::string* url : {&constr, &requested})
    if (auto saved = st.local_of_url.find(*url); saved != st.local_of_url.end() && saved->second == local)
      st.local_of_url.erase(saved);
  st.url_of_local.erase(local);
  st.pages.erase(local);
  return true;
}

// Where a queued link was found, so that the page's rewrite at the end can
// point it at the copy: the page (by local name), the text scanned and the
// link's place in it.
struct link_source {
  std::string page;
  bool outside = false;  // a later start page, not in the lists
  std::uint64_t saves = 0;
  std::uint64_t digest = 0;
  std::int64_t size = 0;
  std::string url;
  std::int64_t pos = 0;
  std::int64_t length = 0;
  int flags = 0;  // the link's, for the context its new text goes into
  // The parsed form the link's copy would be known by; set only on the
  // first scan of a saved page, which keeps the links it does not load.
  std::string key;
};

// The page a queued link is on, shared by all its links.
struct link_page {
  std::string this_url;
  int this_proto = URL_UNKNOWN_SCHEME;
  std::optional<std::string> this_dir;  // kept only for no-parent
  std::optional<std::string> other_referer;  // what its links send, when not this_url
  int css_nesting = 0;  // stylesheets between this one and the page that named the first

  const std::string& referer() const { return other_referer ? *other_referer : this_url; }
};

// What is left to do with a fetched document once the links of its page
// are followed (depth-first) or queued (breadth-first): its removal when
// unwanted, and its record for the rewrite of the page that linked to it.
struct fetched_document {
  std::string constr;     // where it came from, after any redirection
  std::string requested;  // the URL asked for, when not constr
  std::optional<std::string> local;
  bool ok = false;      // present and good
  bool failed = false;  // the retrieval reported its failure already
  bool trailing = false;  // its page holds links left out after the last queued
  std::unique_ptr<link_source> source;
};

// A link of a page waiting in the queue. Small: a page may hold a million
// links, and depth-first every open page holds those it has not reached.
struct page_link {
  // The URL as the page has it, not yet through the acceptance rules: the
  // first `shared` bytes of the page's own URL, then `rest` (links of one
  // site mostly share a long start).
  std::uint32_t shared = 0;
  int flags = 0;
  std::string rest;
  std::unique_ptr<link_source> source;  // when the link is to be converted
};

// What a worker takes from the queue: a link to claim and fetch, or a
// fetched page whose links are all done.
// What a scan looks for in a document: every link of a page, only what a
// page needs to display (a page past the depth limit), or a stylesheet's.
enum class scan_kind { page, assets_only, stylesheet };

// Stylesheets importing stylesheets: a chain longer than any site needs is
// a loop of new names, and ends here.
constexpr int MAX_CSS_NESTING = 32;

// A stylesheet larger than this is kept but not scanned: no real one comes
// near it, and its text would be held whole in memory.
constexpr std::int64_t MAX_CSS_SCAN_BYTES = std::int64_t{16} << 20;

struct crawl_item {
  std::shared_ptr<const link_page> page;
  std::string url;
  page_link link;
  int depth = 0;  // of the document the link leads to
  std::unique_ptr<fetched_document> finish;
};

// The links of a scanned page, with the server of each as the per-server
// cap counts it (none with one worker), queued as one batch of numbers.
struct found_links {
  std::shared_ptr<const link_page> page;
  int depth = 0;
  std::vector<page_link> items;
  std::unique_ptr<fetched_document> finish;  // taken after the links
  std::vector<std::string> servers;
  // Links left out (met already, broken) after the last queued one: a full
  // disk is told of while a page has links left, whatever they are.
  bool trailing = false;
};

// The crawl: its records are the run's recursion_state, guarded by its
// lock; each worker takes an item, claims and fetches it, scans it and
// queues its links.
class crawl {
 public:
  crawl(const options& opt, run_state& run, recursion_state& state, work_queue& queue, const crawl_plan& plan)
      : opt_(opt), run_(run), st_(state), queue_(queue), plan_(plan),
        depth_first_(plan.order == crawl_order::depth_first) {}

  // The start page, saved already: RETRIEVAL_OK once its links are queued.
  status_code begin(const std::string& file, const std::string& this_url) {
    if (run_.local_failure) return FILE_WRITE_FAILED;
    if (quota_exceeded(opt_, run_)) return QUOTA_EXCEEDED;
    std::string referer = this_url;
    std::unique_lock lock(st_.lock);
    if (st_.fresh) {
      if (std::optional<std::string> base = start_recursion(opt_, st_, file, this_url)) referer = std::move(*base);
    } else if (opt_.convertlinks) {
      // A later start page of this recursion, saved over one of its pages.
      if (auto page = st_.pages.find(file); page != st_.pages.end()) saved_over(page->second);
    }
    if (opt_.reclevel != 0 && 1 > opt_.reclevel) {
      log_debug("Recursion depth %d exceeded max. depth %d.\n", 1, opt_.reclevel);
      return RECURSION_DEPTH_EXCEEDED;
    }
    start_file_ = file;
    lock.unlock();
    found_links links = scan(file, this_url, referer, 1, true, scan_kind::page, 0);
    lock.lock();
    queue_items(links);
    queue_.close_when_idle();
    return RETRIEVAL_OK;
  }

  bool idle() {
    std::lock_guard lock(st_.lock);
    return batches_.empty();
  }

  // One worker: items until the queue has none left. The quota or a full
  // disk stops it; what is out meanwhile runs to its end, and depth-first
  // the pages still open are finished.
  void work() {
    while (std::optional<std::size_t> number = queue_.next()) {
      crawl_item item = take(*number);
      if (item.finish) {
        if (item.finish->trailing && run_.local_failure) report_local_stop(run_);
        std::lock_guard lock(st_.lock);
        finish(*item.finish);
      } else if (stopping()) {
        if (!depth_first_) {
          queue_.stop();
          queue_.done(*number);
          break;
        }
        std::lock_guard lock(st_.lock);
        if (item.link.source && !item.link.source->key.empty()) {
          const link_source& source = *item.link.source;
          keep_unfetched_link(source, fetched_link{source.url, source.pos, source.length, {}, false, source.flags});
        }
      } else {
        // One worker writes its messages as they come, as a plain run does.
        std::optional<log_block> block;
        if (run_.board) block.emplace();
        follow(item);
      }
      queue_.done(*number);
    }
  }

  // What the crawl leaves behind for the final conversion, in the order a
  // page's positions are applied.
  void end() {
    if (!opt_.convertlinks) return;
    auto by_pos = [](const auto& a, const auto& b) { return a.pos < b.pos; };
    auto same_pos = [](const auto& a, const auto& b) { return a.pos == b.pos; };
    for (auto& [name, page] : st_.pages) {
      std::stable_sort(page.links.begin(), page.links.end(), by_pos);
      page.links.erase(std::unique(page.links.begin(), page.links.end(), same_pos), page.links.end());
      page.links.shrink_to_fit();
      // Links whose loading failed join the list when their transfer ends.
      std::stable_sort(page.unfetched.begin(), page.unfetched.end(), by_pos);
      page.unfetched.shrink_to_fit();
    }
    // A later start page is rewritten now, as the final pass will not see it.
    if (outside_scanned_) {
      std::stable_sort(outside_.begin(), outside_.end(), by_pos);
      outside_.erase(std::unique(outside_.begin(), outside_.end(), same_pos), outside_.end());
      rewrite_links(start_file_, outside_);
    }
  }

 private:
  // A full disk or the quota: no more links are loaded.
  bool stopping() {
    // Read once: a transfer beside this one may mark it meanwhile, and a
    // worker that stops for it must say so.
    const bool disk_full = run_.local_failure != 0;
    if (disk_full) report_local_stop(run_);
    return disk_full || quota_exceeded(opt_, run_);
  }

  // Claims the link of `item` and, when it is new and accepted, fetches it.
  void follow(crawl_item& item) {
    parsed_url u;
    if (parseurl(item.url, u, false) != URLOK) return;  // its page's scan told it already
    std::string key = u.url;
    std::string constr = u.url;
    {
      std::unique_lock lock(st_.lock);
      const page_place place{item.page->this_url, item.page->this_proto, item.page->this_dir};
      const robots_lookup robots = [&](const parsed_url& link, const std::string& link_url) {
        return server_robots(opt_, run_, st_, &lock, link, link_url);
      };
      if (!claim_link(opt_, run_, st_, place, item.link.flags, u, constr, robots)) {
        if (const link_source* source = item.link.source.get(); source && !source->key.empty())
          keep_unfetched_link(*source,
                              fetched_link{std::move(key), source->pos, source->length, {}, true, source->flags});
        return;
      }
    }
    // One connection's fetch goes on with its own trace on the same line.
    if (depth_first_)
      log_debug("I've decided to load it -> ");
    else if (log_debug_enabled())
      log_debug("I've decided to load it -> %s\n", mask_url_password(constr).c_str());
    // An FTP link fetches that one document, never a directory tree.
    fetch(item, std::move(constr), is_ftp_scheme(u.proto));
  }

  // Fetches the claimed link of `item` and, when it is a page to walk,
  // queues its links.
  void fetch(crawl_item& item, std::string url, bool one_document) {
    document_facts facts;
    // A browser reading the copy takes a file for a stylesheet by its name.
    const bool named_css = opt_.assets && (item.link.flags & LINK_STYLESHEET) != 0;
    const status_code got = st_.retrieve(opt_, run_, url, item.page->referer(), &facts, one_document, named_css);
    fetched_document done;
    if (facts.final_url && *facts.final_url != url) {
      done.constr = std::move(*facts.final_url);
      done.requested = std::move(url);
    } else {
      done.constr = std::move(url);
    }
    done.local = std::move(facts.local);
    // A retrieval that failed (a name the file system refused, a full disk)
    // saved nothing good, whatever the server answered.
    done.ok = facts.ok && got == RETRIEVAL_OK;
    done.failed = got != RETRIEVAL_OK;
    done.source = std::move(item.link.source);
    const std::optional<std::string>& local = done.local;
    const int nesting = item.page->css_nesting + 1;
    const bool css = !facts.html && done.ok && local && stylesheet(facts, item.link.flags, *local, nesting);
    if (opt_.convertlinks && local && done.ok) {
      std::lock_guard lock(st_.lock);
      st_.add_download(done.constr, *local, done.requested);
      if (facts.html || css) add_page(st_, *local);
      if (css) st_.pages[*local].css = true;
    }
    found_links links;
    if (facts.html && done.ok && local) {
      if (opt_.reclevel == 0 || item.depth <= opt_.reclevel) {
        links = scan(*local, done.constr, done.constr, item.depth, false, scan_kind::page, 0);
      } else {
        log_debug("Recursion depth %d exceeded max. depth %d.\n", item.depth, opt_.reclevel);
        // A page of the last level still gets what it needs to display; a
        // page that is itself an asset (an embedded object) does not.
        if (opt_.assets && !(item.link.flags & LINK_ASSET))
          links = scan(*local, done.constr, done.constr, item.depth, false, scan_kind::assets_only, 0);
      }
    } else if (css) {
      links = scan(*local, done.constr, done.constr, item.depth, false, scan_kind::stylesheet, nesting);
    } else {
      log_debug("%s is not text/html so we don't chase.\n", local ? local->c_str() : "(null)");
    }
    if (links.trailing && links.items.empty() && run_.local_failure) report_local_stop(run_);
    std::lock_guard lock(st_.lock);
    // Depth-first, the document is done with once its page's links are.
    if (depth_first_ && !links.items.empty()) {
      done.trailing = links.trailing;
      links.finish = std::make_unique<fetched_document>(std::move(done));
      queue_items(links);
      return;
    }
    queue_items(links);
    finish(done);
  }

  // The removal of an unwanted document, and its record for conversion.
  // Called with the lock held.
  void finish(fetched_document& done) {
    bool kept = done.ok;
    if (done.local && remove_unwanted(opt_, st_, done.constr, done.requested, *done.local, done.failed)) kept = false;
    if (!opt_.convertlinks || !done.source) return;
    const link_source& source = *done.source;
    if (kept && done.local)
      keep_fetched_link(source, *done.local);
    else if (!source.key.empty())
      keep_unfetched_link(source, fetched_link{source.key, source.pos, source.length, {}, true, source.flags});
  }

  // Whether a document that is not HTML is a stylesheet to scan: by its
  // type or by the link that named it, within the bounds on stylesheets.
  bool stylesheet(const document_facts& facts, int link_flags, const std::string& local, int nesting) const {
    if (!opt_.assets || !(facts.css || (link_flags & LINK_STYLESHEET))) return false;
    if (nesting > MAX_CSS_NESTING) {
      log_message(log_kind::detail, "%s: stylesheets nested more than %d deep are not scanned.\n",
                  escape_controls(local).c_str(), MAX_CSS_NESTING);
      return false;
    }
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > MAX_CSS_SCAN_BYTES) {
      log_message(log_kind::detail, "%s: a stylesheet of %lld bytes is not scanned for links.\n",
                  escape_controls(local).c_str(), static_cast<long long>(st.st_size));
      return false;
    }
    return true;
  }

  // The links of the page `file` at `depth`, fetched from `this_url`, as
  // items one level down. Links met already are left out here; every other
  // one is claimed when it is taken.
  found_links scan(const std::string& file, const std::string& this_url, const std::string& referer, int depth,
                   bool start, scan_kind kind, int css_nesting) {
    auto page = std::make_shared<link_page>();
    page->css_nesting = css_nesting;
    page->this_url = this_url;
    page->this_proto = guess_scheme(this_url);
    if (referer != this_url) page->other_referer = referer;
    parsed_url parsed;  // parsed (and its debug line shown) whether or not the dir is kept
    if (parseurl(this_url, parsed, false) == URLOK && opt_.noparent) page->this_dir = std::move(parsed.dir);
    std::vector<link_pos> links;
    std::uint64_t digest = 0;
    std::int64_t size = 0;
    if (opt_.convertlinks || kind == scan_kind::stylesheet) {
      // Read here, not by the scanner, to know the text the positions are of.
      if (std::optional<std::string> text = load_link_source(file)) {
        links = kind == scan_kind::stylesheet ? links_from_css_text(opt_, file, *text, this_url)
                                              : links_from_html_text(opt_, file, *text, referer, false);
        digest = page_digest(*text);
        size = static_cast<std::int64_t>(text->size());
      }
    } else {
      links = links_from_html_file(opt_, file, referer, false);
    }

    // Breadth-first, parsed before the lock is taken: most links are met
    // already, and for them the lock is only held to look them up.
    // Depth-first, one at a time, as each is claimed again when taken.
    std::vector<std::optional<parsed_url>> parsed_links(depth_first_ ? 0 : links.size());
    for (std::size_t i = 0; i < parsed_links.size(); ++i) {
      parsed_url& u = parsed_links[i].emplace();
      if (parseurl(links[i].url, u, false) != URLOK) parsed_links[i].reset();
    }
    parsed_url one;

    std::unique_lock lock(st_.lock);
    bool keep_unfetched = false;
    const std::optional<link_source> source = scanned_text(file, referer, digest, size, start, keep_unfetched);
    const auto unfetched = [&](const link_pos& link, const std::string& key, bool canonical) {
      if (keep_unfetched) keep_unfetched_link(*source, fetched_link{key, link.pos, link.size, {}, canonical, link.flags});
    };
    bool stopped = false;
    found_links found;
    found.page = page;
    found.depth = depth + 1;
    for (std::size_t i = 0; i < links.size(); ++i) {
      link_pos& link = links[i];
      const parsed_url* u = nullptr;
      if (!depth_first_) {
        if (parsed_links[i]) u = &*parsed_links[i];
      } else {
        // Traced when the link is taken, as one connection always showed it.
        one = parsed_url{};
        if (parseurl(link.url, one, false, false) == URLOK) u = &one;
      }
      // The quota stops the loading, not the record of what the page links
      // to; depth-first, the items taken after it keep that record.
      stopped = stopped || (!depth_first_ && quota_exceeded(opt_, run_));
      found.trailing = true;
      // Past the depth limit only what the page needs is loaded; the rest
      // is still kept for the page's conversion.
      if (kind == scan_kind::assets_only && !(link.flags & LINK_ASSET)) {
        unfetched(link, u ? u->url : link.url, u != nullptr);
        continue;
      }
      if (!u) {
        if (!stopped) log_debug("Yuck! A bad URL.\n");
        unfetched(link, link.url, false);
        continue;
      }
      // A link met already would only be refused when taken. A debug trace
      // of one connection still meets it there, in the page's order.
      const bool traced_when_taken = depth_first_ && log_debug_enabled();
      if (stopped || (!traced_when_taken && st_.visited.count(u->url) != 0)) {
        if (!stopped && log_debug_enabled())
          log_debug("%s already in list, so we don't load.\n", mask_url_password(u->url).c_str());
        unfetched(link, u->url, true);
        continue;
      }
      found.trailing = false;
      page_link& item = found.items.emplace_back();
      item.flags = link.flags;
      if (source) {
        item.source = std::make_unique<link_source>(*source);
        item.source->url = link.url;
        item.source->pos = link.pos;
        item.source->length = link.size;
        item.source->flags = link.flags;
        if (keep_unfetched) item.source->key = u->url;
      }
      const std::string& base = page->this_url;
      std::size_t shared = 0;
      const std::size_t most = std::min<std::size_t>({base.size(), link.url.size(), UINT32_MAX});
      while (shared < most && base[shared] == link.url[shared]) ++shared;
      item.shared = static_cast<std::uint32_t>(shared);
      item.rest.assign(link.url, shared, std::string::npos);
    }
    // Each link's server is worked out with the lock let go; this page's
    // own item is still out meanwhile, so nothing can end the level.
    lock.unlock();
    found.servers.resize(found.items.size());
    if (plan_.workers > 1 && plan_.server_of)
      for (std::size_t i = 0; i < found.items.size(); ++i)
        found.servers[i] = plan_.server_of(link_url(*page, found.items[i]));
    return found;
  }

  // Where the links of the page `file` are, for their rewrite when links
  // are converted: the page's text as scanned. The first scan of a saved
  // page also keeps the absolute links it does not load (`keep_unfetched`),
  // so that the final conversion can look their copies up instead of
  // scanning the page again. Called with the lock held.
  std::optional<link_source> scanned_text(const std::string& file, const std::string& referer, std::uint64_t digest,
                                          std::int64_t size, bool start, bool& keep_unfetched) {
    keep_unfetched = false;
    if (!opt_.convertlinks) return std::nullopt;
    if (auto saved = st_.pages.find(file); saved != st_.pages.end()) {
      saved->second.digest = digest;
      saved->second.size = size;
      keep_unfetched = !saved->second.scanned_as;
      if (keep_unfetched) saved->second.scanned_as = referer;
      return link_source{file, false, saved->second.saves, digest, size, {}, 0, 0, 0, {}};
    }
    if (!start) return std::nullopt;
    outside_scanned_ = true;
    return link_source{file, true, 0, digest, size, {}, 0, 0, 0, {}};
  }

  // Whether items of `depth` wait for the level above them to be done: only
  // when a depth limit makes the level of a page matter.
  bool held_depth(int depth) const { return !depth_first_ && opt_.reclevel != 0 && depth <= opt_.reclevel; }

  // `links` into the queue: depth-first before everything waiting, in
  // their order; breadth-first behind it. The queue numbers its items as
  // they are added. Called with the lock held.
  void queue_items(found_links& links) {
    if (links.items.empty()) return;
    const int level = held_depth(links.depth) ? links.depth : 0;
    std::vector<queue_entry> entries;
    entries.reserve(links.items.size() + 1);
    for (std::string& server : links.servers) entries.push_back(queue_entry{std::move(server), {}, level});
    if (links.finish) entries.push_back(queue_entry{{}, {}, level});
    links.servers = {};
    const std::size_t first = queue_.push(std::move(entries), depth_first_ ? queue_end::front : queue_end::back);
    batch& queued = batches_[first];
    queued.page = std::move(links.page);
    queued.depth = links.depth;
    queued.links = std::move(links.items);
    queued.links.shrink_to_fit();  // depth-first, every open page keeps its batch
    queued.finish = std::move(links.finish);
    queued.left = queued.links.size() + (queued.finish ? 1 : 0);
  }

  static std::string link_url(const link_page& page, const page_link& link) {
    return page.this_url.substr(0, link.shared) + link.rest;
  }

  // Item `number` out of its batch; the batch goes with its last item.
  crawl_item take(std::size_t number) {
    std::lock_guard lock(st_.lock);
    auto found = std::prev(batches_.upper_bound(number));
    batch& queued = found->second;
    crawl_item item;
    const std::size_t index = number - found->first;
    if (index < queued.links.size()) {
      item.page = queued.page;
      item.link = std::move(queued.links[index]);
      item.url = link_url(*item.page, item.link);
      item.link.rest = std::string();
      item.depth = queued.depth;
    } else {
      item.finish = std::move(queued.finish);
    }
    if (--queued.left == 0) batches_.erase(found);
    return item;
  }

  // A link fetched from the page of `source`, kept for its rewrite while
  // the page holds the text it was found in.
  void keep_fetched_link(const link_source& source, const std::string& local) {
    if (source.outside) {
      link_pos& link = outside_.emplace_back();
      link.url = source.url;
      link.pos = source.pos;
      link.size = source.length;
      link.flags = (source.flags & ~LINK_NOT_FETCHED) | LINK_CONVERT;
      link.local = local;
      return;
    }
    auto page = st_.pages.find(source.page);
    if (page == st_.pages.end()) return;
    saved_page& saved = page->second;
    if (saved.saves != source.saves && (saved.digest != source.digest || saved.size != source.size)) return;
    saved.links.push_back(fetched_link{source.url, source.pos, source.length, local, false, source.flags});
  }

  // A link of `source` that has no copy of its own, for the final
  // conversion to look up; dropped when the page was saved over since.
  void keep_unfetched_link(const link_source& source, fetched_link link) {
    auto page = st_.pages.find(source.page);
    if (page == st_.pages.end() || page->second.saves != source.saves) return;
    page->second.unfetched.push_back(std::move(link));
  }

  const options& opt_;
  run_state& run_;
  recursion_state& st_;
  work_queue& queue_;
  const crawl_plan& plan_;
  const bool depth_first_;
  // The links of a page in the queue, numbered there from `first` on (the
  // key), and depth-first the page's own finish item after them.
  struct batch {
    std::shared_ptr<const link_page> page;
    int depth = 0;
    std::vector<page_link> links;
    std::unique_ptr<fetched_document> finish;
    std::size_t left = 0;  // items not taken yet
  };
  std::map<std::size_t, batch> batches_;
  std::string start_file_;
  bool outside_scanned_ = false;
  std::vector<link_pos> outside_;  // fetched links of a later start page
};

}  // namespace

void recursion_reset(run_state& run) {
  if (run.recursion) run.recursion->fresh = true;
}

void recursion_cleanup(run_state& run) {
  if (!run.recursion) return;
  recursion_state& st = *run.recursion;
  st.visited.clear();
  st.robots_by_site.clear();
  st.downloaded_html.clear();
  st.local_of_url.clear();
  st.url_of_local.clear();
  st.pages.clear();
  st.start_dir.reset();
  st.origin.reset();
  st.fresh = true;
}

status_code recurse(const options& opt, run_state& run, const std::string& file, const std::string& this_url,
                    const crawl_plan& plan) {
  if (!run.recursion) return RETRIEVAL_OK;
  const std::size_t workers = std::max<std::size_t>(plan.workers, 1);
  const std::size_t per_server = per_server_cap(opt, workers);
  work_queue queue(workers > 1 ? per_server : 0);
  crawl walk(opt, run, *run.recursion, queue, plan);
  const status_code status = walk.begin(file, this_url);
  if (status != RETRIEVAL_OK) return status;
  if (!walk.idle()) run_workers(run, workers, per_server, [&walk] { walk.work(); });
  walk.end();
  return walk_status(opt, run);
}

}  // namespace voln
