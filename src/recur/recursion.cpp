#include "recur/recursion.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "recur/convert.h"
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

// A link whose document is being walked one level down; what is left to do
// with it waits until that walk is over. While that document's frame is
// open, the frame holds the URL and the local name, not this record.
struct pending_link {
  std::size_t index = 0;
  std::string constr;
  std::optional<std::string> local;
  bool ok = false;  // the document is present and good
  bool in_child = false;
  bool failed = false;  // the retrieval reported its failure already
  std::string requested;  // the URL asked for, before any redirection
};

// The links of a page still to be followed, packed into one string: each is
// its flags, the length of the start it shares with the page's own URL, the
// length of the rest, and that rest. A deep walk keeps one list per open
// level, and links on one site mostly share a long start.
class packed_links {
 public:
  void add(std::string_view base, const link_pos& link) {
    std::size_t shared = 0;
    while (shared < base.size() && shared < link.url.size() && base[shared] == link.url[shared]) ++shared;
    put(static_cast<std::size_t>(link.flags));
    put(shared);
    put(link.url.size() - shared);
    data_.append(link.url, shared, std::string::npos);
  }
  bool empty() const { return next_ >= data_.size(); }
  // The next link's URL into `url`; its flags are returned.
  int take(std::string_view base, std::string& url) {
    const auto flags = static_cast<int>(get());
    const std::size_t shared = get();
    const std::size_t rest = get();
    url.assign(base.substr(0, shared));
    url.append(data_, next_, rest);
    next_ += rest;
    return flags;
  }
  // Drops what was taken; called when the walk goes down a level and this
  // list waits.
  void compact() {
    data_.erase(0, next_);
    next_ = 0;
    data_.shrink_to_fit();
  }

 private:
  void put(std::size_t n) {
    while (n >= 0x80) {
      data_.push_back(static_cast<char>(n | 0x80));
      n >>= 7;
    }
    data_.push_back(static_cast<char>(n));
  }
  std::size_t get() {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(data_[next_++]);
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return n;
    }
  }

  std::string data_;
  std::size_t next_ = 0;
};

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
  st.depth = 1;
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

// One document of the walk. The walk keeps these on a stack of its own, so
// a chain of any length costs no machine stack.
struct frame {
  std::string file;
  std::string this_url;
  bool root_referer = false;  // links send the walk's first referer, not this_url
  int this_proto = URL_UNKNOWN_SCHEME;  // the scheme this_url seems to have
  // Of this_url, parsed once, kept only for no-parent; nullopt when broken.
  std::optional<std::string> this_dir;
  // Converting links needs every link's record once the page is done; a walk
  // that does not convert keeps only the links still to follow.
  std::vector<link_pos> links;
  // The parsed form of each link followed, by index: the final pass looks
  // the saved copies up by it without parsing the link again.
  std::vector<std::string> keys;
  // Of the text scanned, when links are converted: the rewrite at the end
  // of the run applies these positions only to that same text.
  std::uint64_t digest = 0;
  std::int64_t size = 0;
  std::uint64_t saves = 0;
  std::size_t next = 0;
  packed_links rest;
  std::optional<pending_link> waiting;
};

class walker {
 public:
  walker(const options& opt, run_state& run, recursion_state& state) : opt_(opt), run_(run), st_(state) {}

  status_code run(const std::string& file, const std::string& this_url) {
    status_code status = enter(file, this_url);
    if (status != RETRIEVAL_OK || stack_.empty()) return status;
    std::string url;
    while (!stack_.empty()) {
      frame& top = stack_.back();
      const bool more = opt_.convertlinks ? top.next < top.links.size() : !top.rest.empty();
      const bool disk_full = run_.local_failure != 0;
      if (more && disk_full) report_local_stop(run_);
      if (more && !disk_full && !quota_exceeded(opt_, run_)) {
        int link_flags = 0;
        std::size_t index = 0;
        if (opt_.convertlinks) {
          index = top.next++;
          url = top.links[index].url;
          link_flags = top.links[index].flags;
        } else {
          link_flags = top.rest.take(top.this_url, url);
        }
        follow(top, url, link_flags, index);
        continue;
      }
      if (opt_.convertlinks) keep_fetched_links(top);
      --st_.depth;
      frame done = std::move(top);
      stack_.pop_back();
      if (stack_.empty()) break;
      frame& parent = stack_.back();
      if (!parent.waiting) continue;
      if (parent.waiting->in_child) {
        parent.waiting->constr = std::move(done.this_url);
        parent.waiting->local = std::move(done.file);
      }
      finish(parent);
    }
    return walk_status(opt_, run_);
  }

 private:
  // Begins a document: pushes its frame, or says why it is not scanned.
  status_code enter(const std::string& file, const std::string& this_url) {
    if (run_.local_failure) return FILE_WRITE_FAILED;
    if (quota_exceeded(opt_, run_)) return QUOTA_EXCEEDED;
    bool root = false;
    if (st_.fresh) {
      if (std::optional<std::string> base = start_recursion(opt_, st_, file, this_url)) {
        root_referer_ = std::move(*base);
        root = true;
      }
    } else {
      ++st_.depth;
      // A later start page of this recursion, saved over one of its pages.
      if (opt_.convertlinks && stack_.empty())
        if (auto page = st_.pages.find(file); page != st_.pages.end()) saved_over(page->second);
    }
    if (opt_.reclevel != 0 && st_.depth > opt_.reclevel) {
      log_debug("Recursion depth %d exceeded max. depth %d.\n", st_.depth, opt_.reclevel);
      --st_.depth;
      return RECURSION_DEPTH_EXCEEDED;
    }
    frame& f = stack_.emplace_back();
    f.file = file;
    f.this_url = this_url;
    f.root_referer = root;
    f.this_proto = guess_scheme(this_url);
    parsed_url parsed;  // parsed (and its debug line shown) whether or not the dir is kept
    if (parseurl(this_url, parsed, false) == URLOK && opt_.noparent) f.this_dir = std::move(parsed.dir);
    if (opt_.convertlinks) {
      // Read here, not by the scanner, to know the text the positions are of.
      std::vector<link_pos> links;
      if (std::optional<std::string> text = load_link_source(file)) {
        links = links_from_html_text(opt_, file, *text, referer(f), false);
        f.digest = page_digest(*text);
        f.size = static_cast<std::int64_t>(text->size());
      }
      if (auto page = st_.pages.find(file); page != st_.pages.end()) f.saves = page->second.saves;
      f.links = std::move(links);
      f.links.shrink_to_fit();  // a deep walk holds one list per level
      f.keys.resize(f.links.size());
    } else {
      for (const link_pos& link : links_from_html_file(opt_, file, referer(f), false))
        f.rest.add(f.this_url, link);
      f.rest.compact();
    }
    return RETRIEVAL_OK;
  }

  // A page's walk is over: what it fetched is kept for its one rewrite at the
  // end. A page not in the lists (a later start page of the same recursion)
  // is rewritten now, as the final pass will not see it.
  void keep_fetched_links(const frame& f) {
    auto page = st_.pages.find(f.file);
    if (page == st_.pages.end()) return rewrite_links(f.file, f.links);
    saved_page& saved = page->second;
    if (f.saves != saved.saves) {
      // Saved over while this walk was below it (one local name for two
      // URLs): the marks still hold only when the new text is the same.
      if (saved.digest != f.digest || saved.size != f.size) return;
    } else {
      saved.digest = f.digest;
      saved.size = f.size;
    }
    const bool first_scan = !saved.scanned_as;
    if (first_scan) saved.scanned_as = referer(f);
    for (std::size_t i = 0; i < f.links.size(); ++i) {
      const link_pos& link = f.links[i];
      if (link.flags & LINK_RELATIVE) continue;
      if ((link.flags & LINK_CONVERT) && link.local) {
        saved.links.push_back(fetched_link{link.url, link.pos, link.size, *link.local});
      } else if (first_scan) {
        const std::string& key = f.keys[i];
        saved.unfetched.push_back(fetched_link{key.empty() ? link.url : key, link.pos, link.size, {}, !key.empty()});
      }
    }
    sort_by_position(saved.links);
    saved.unfetched.shrink_to_fit();
  }

  static void sort_by_position(std::vector<fetched_link>& links) {
    std::stable_sort(links.begin(), links.end(),
                     [](const fetched_link& a, const fetched_link& b) { return a.pos < b.pos; });
    links.erase(std::unique(links.begin(), links.end(),
                            [](const fetched_link& a, const fetched_link& b) { return a.pos == b.pos; }),
                links.end());
    links.shrink_to_fit();
  }

  const std::string& referer(const frame& f) const { return f.root_referer ? root_referer_ : f.this_url; }

  // Follows one link of `f`, the top frame; `index` is its place in f.links
  // when links are converted.
  void follow(frame& f, const std::string& url, int link_flags, std::size_t index) {
    parsed_url u;
    if (parseurl(url, u, false) != URLOK) {
      log_debug("Yuck! A bad URL.\n");
      return;
    }
    std::string constr = u.url;
    if (opt_.convertlinks) f.keys[index] = u.url;
    if (!claim_link(opt_, run_, st_, page_place{f.this_url, f.this_proto, f.this_dir}, link_flags, u, constr,
                    [this](const parsed_url& link, const std::string& link_url) {
                      return server_robots(opt_, run_, st_, nullptr, link, link_url);
                    }))
      return;

    log_debug("I've decided to load it -> ");
    document_facts facts;
    // An FTP link fetches that one document, never a directory tree.
    const status_code got = st_.retrieve(opt_, run_, constr, referer(f), &facts, is_ftp_scheme(u.proto));
    std::string requested = constr;
    if (facts.final_url) constr = std::move(*facts.final_url);
    std::optional<std::string> local = std::move(facts.local);
    // A retrieval that failed (a name the file system refused, a full disk)
    // saved nothing good, whatever the server answered.
    if (got != RETRIEVAL_OK) facts.ok = false;

    if (opt_.convertlinks && local && facts.ok) {
      st_.add_download(constr, *local, requested);
      if (facts.html) add_page(st_, *local);
    }
    if (facts.html && facts.ok && local) {
      const std::size_t before = stack_.size();
      (void)enter(*local, constr);
      if (stack_.size() > before) {
        // Finished when that document is done; its frame holds both names
        // meanwhile.
        f.waiting = pending_link{index, {}, std::nullopt, facts.ok, true, false, std::move(requested)};
        f.rest.compact();
        return;
      }
    } else {
      log_debug("%s is not text/html so we don't chase.\n", local ? local->c_str() : "(null)");
    }
    f.waiting = pending_link{index, std::move(constr), std::move(local), facts.ok, false,
                             got != RETRIEVAL_OK, std::move(requested)};
    finish(f);
  }

  void finish(frame& f) {
    pending_link p = std::move(*f.waiting);
    f.waiting.reset();
    if (p.local && remove_unwanted(opt_, st_, p.constr, p.requested, *p.local, p.failed)) p.ok = false;
    if (opt_.convertlinks && p.ok && p.local) {
      link_pos& link = f.links[p.index];
      link.flags |= LINK_CONVERT;
      link.local = std::move(p.local);
    }
  }

  const options& opt_;
  run_state& run_;
  recursion_state& st_;
  // A deque: frames stay where they are while the walk grows, and a deep
  // walk never copies the whole stack into a larger block.
  std::deque<frame> stack_;
  std::string root_referer_;
};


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
  std::string key;  // the parsed form the link's copy would be known by
};

// A link the crawl decided to load, waiting in the queue or being fetched.
struct crawl_item {
  std::string url;
  std::string referer;
  int depth = 0;
  bool one_document = false;
  std::optional<link_source> source;  // when the link is to be converted
  std::string server;                 // as the per-server cap counts it
};

// The breadth-first crawl: its records are the run's recursion_state,
// guarded by its lock; each worker fetches an item, scans it and queues
// its links.
class side_by_side_crawl {
 public:
  side_by_side_crawl(const options& opt, run_state& run, recursion_state& state, work_queue& queue,
                     const crawl_server& server_of)
      : opt_(opt), run_(run), st_(state), queue_(queue), server_of_(server_of) {}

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
    st_.depth = 0;
    if (opt_.reclevel != 0 && 1 > opt_.reclevel) {
      log_debug("Recursion depth %d exceeded max. depth %d.\n", 1, opt_.reclevel);
      return RECURSION_DEPTH_EXCEEDED;
    }
    start_file_ = file;
    lock.unlock();
    scan(file, this_url, referer, 1, true);
    lock.lock();
    settle();
    return RETRIEVAL_OK;
  }

  bool idle() {
    std::lock_guard lock(st_.lock);
    return outstanding_ == 0;
  }

  // One worker: items until the queue has none left, or the quota or a
  // full disk stops it; what is out meanwhile runs to its end.
  void work() {
    while (std::optional<std::size_t> item = queue_.next()) {
      // Read once: a transfer beside this one may mark it meanwhile, and
      // a worker that stops for it must say so.
      const bool disk_full = run_.local_failure != 0;
      if (disk_full) report_local_stop(run_);
      if (disk_full || quota_exceeded(opt_, run_)) {
        queue_.stop();
        queue_.done(*item);
        break;
      }
      {
        log_block block;
        fetch(*item);
      }
      queue_.done(*item);
      std::lock_guard lock(st_.lock);
      --outstanding_;
      settle();
    }
  }

  // What the walk leaves behind for the final conversion, in the order a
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
  // Fetches item `number` and, when it is a page to walk, queues its links.
  void fetch(std::size_t number) {
    crawl_item item;
    {
      std::lock_guard lock(st_.lock);
      item = std::move(items_[number]);
    }
    document_facts facts;
    const status_code got = st_.retrieve(opt_, run_, item.url, item.referer, &facts, item.one_document);
    std::string constr = facts.final_url ? std::move(*facts.final_url) : item.url;
    const std::optional<std::string>& local = facts.local;
    // A retrieval that failed saved nothing good, whatever the server answered.
    const bool ok = facts.ok && got == RETRIEVAL_OK;
    if (opt_.convertlinks && local && ok) {
      std::lock_guard lock(st_.lock);
      st_.add_download(constr, *local, item.url);
      if (facts.html) add_page(st_, *local);
    }
    if (facts.html && ok && local) {
      if (opt_.reclevel != 0 && item.depth > opt_.reclevel)
        log_debug("Recursion depth %d exceeded max. depth %d.\n", item.depth, opt_.reclevel);
      else
        scan(*local, constr, constr, item.depth, false);
    } else {
      log_debug("%s is not text/html so we don't chase.\n", local ? local->c_str() : "(null)");
    }
    std::lock_guard lock(st_.lock);
    bool kept = ok;
    if (local && remove_unwanted(opt_, st_, constr, item.url, *local, got != RETRIEVAL_OK)) kept = false;
    if (opt_.convertlinks && item.source) {
      if (kept && local)
        keep_fetched_link(*item.source, *local);
      else if (!item.source->key.empty())
        keep_unfetched_link(*item.source, fetched_link{item.source->key, item.source->pos, item.source->length, {}, true});
    }
  }

  // The links of the page `file`, fetched from `this_url`, through the
  // acceptance rules; those accepted are queued one level down.
  void scan(const std::string& file, const std::string& this_url, const std::string& referer, int depth,
            bool start) {
    const int this_proto = guess_scheme(this_url);
    std::optional<std::string> this_dir;
    parsed_url parsed;  // parsed (and its debug line shown) whether or not the dir is kept
    if (parseurl(this_url, parsed, false) == URLOK && opt_.noparent) this_dir = std::move(parsed.dir);
    std::vector<link_pos> links;
    std::uint64_t digest = 0;
    std::int64_t size = 0;
    if (opt_.convertlinks) {
      // Read here, not by the scanner, to know the text the positions are of.
      if (std::optional<std::string> text = load_link_source(file)) {
        links = links_from_html_text(opt_, file, *text, referer, false);
        digest = page_digest(*text);
        size = static_cast<std::int64_t>(text->size());
      }
    } else {
      links = links_from_html_file(opt_, file, referer, false);
    }

    // Parsed before the lock is taken: most links are met already, and for
    // them the lock is only held to look them up.
    std::vector<std::optional<parsed_url>> parsed_links(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      parsed_url& u = parsed_links[i].emplace();
      if (parseurl(links[i].url, u, false) != URLOK) parsed_links[i].reset();
    }

    std::unique_lock lock(st_.lock);
    std::optional<link_source> source;
    // The first scan of a saved page also keeps the absolute links it does
    // not load, so that the final conversion can look their copies up
    // instead of scanning the page again.
    bool keep_unfetched = false;
    if (opt_.convertlinks) {
      if (auto page = st_.pages.find(file); page != st_.pages.end()) {
        page->second.digest = digest;
        page->second.size = size;
        source = link_source{file, false, page->second.saves, digest, size, {}, 0, 0, {}};
        keep_unfetched = !page->second.scanned_as;
        if (keep_unfetched) page->second.scanned_as = referer;
      } else if (start) {
        outside_scanned_ = true;
        source = link_source{file, true, 0, digest, size, {}, 0, 0, {}};
      }
    }
    const auto unfetched = [&](const link_pos& link, const std::string& key, bool canonical) {
      if (keep_unfetched && !(link.flags & LINK_RELATIVE))
        keep_unfetched_link(*source, fetched_link{key, link.pos, link.size, {}, canonical});
    };
    const page_place place{this_url, this_proto, this_dir};
    const robots_lookup robots = [&](const parsed_url& u, const std::string& constr) {
      return server_robots(opt_, run_, st_, &lock, u, constr);
    };
    bool stopped = false;
    std::vector<crawl_item> accepted;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const link_pos& link = links[i];
      // The quota stops the loading, not the record of what the page links to.
      stopped = stopped || quota_exceeded(opt_, run_);
      if (!parsed_links[i]) {
        if (!stopped) log_debug("Yuck! A bad URL.\n");
        unfetched(link, link.url, false);
        continue;
      }
      parsed_url& u = *parsed_links[i];
      std::string key = u.url;
      std::string constr = u.url;
      if (stopped || !claim_link(opt_, run_, st_, place, link.flags, u, constr, robots)) {
        unfetched(link, key, true);
        continue;
      }
      if (log_debug_enabled()) log_debug("I've decided to load it -> %s\n", mask_url_password(constr).c_str());
      crawl_item& item = accepted.emplace_back();
      item.url = std::move(constr);
      item.referer = referer;
      item.depth = depth + 1;
      // An FTP link fetches that one document, never a directory tree.
      item.one_document = is_ftp_scheme(u.proto);
      if (source && !(link.flags & LINK_RELATIVE)) {
        item.source = source;
        item.source->url = link.url;
        item.source->pos = link.pos;
        item.source->length = link.size;
        if (keep_unfetched) item.source->key = std::move(key);
      }
    }
    // Each link's server is worked out with the lock let go; this page's
    // own item is still out meanwhile, so nothing can end the level.
    lock.unlock();
    for (crawl_item& item : accepted) item.server = server_of_(item.url);
    lock.lock();
    for (crawl_item& item : accepted) {
      if (held_depth(item.depth)) {
        held_.push_back(std::move(item));
      } else {
        items_.push_back(std::move(item));
        queue_item();
      }
    }
  }

  // Whether items of `depth` wait for the level above them to be done: only
  // when a depth limit makes the level of a page matter.
  bool held_depth(int depth) const { return opt_.reclevel != 0 && depth <= opt_.reclevel; }

  // The last item of items_ into the queue; the queue numbers its items as
  // items_ holds them.
  void queue_item() {
    ++outstanding_;
    (void)queue_.push(items_.back().server);
  }

  // With nothing out, the next level is let go, or the queue closed.
  void settle() {
    if (outstanding_ != 0) return;
    if (held_.empty()) return queue_.close();
    std::vector<crawl_item> level = std::move(held_);
    held_.clear();
    for (crawl_item& item : level) {
      items_.push_back(std::move(item));
      queue_item();
    }
  }

  // A link fetched from the page of `source`, kept for its rewrite while
  // the page holds the text it was found in.
  void keep_fetched_link(const link_source& source, const std::string& local) {
    if (source.outside) {
      link_pos& link = outside_.emplace_back();
      link.url = source.url;
      link.pos = source.pos;
      link.size = source.length;
      link.flags = LINK_CONVERT;
      link.local = local;
      return;
    }
    auto page = st_.pages.find(source.page);
    if (page == st_.pages.end()) return;
    saved_page& saved = page->second;
    if (saved.saves != source.saves && (saved.digest != source.digest || saved.size != source.size)) return;
    saved.links.push_back(fetched_link{source.url, source.pos, source.length, local});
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
  const crawl_server& server_of_;
  // Every item queued, by its number in the queue; a deque, so that an
  // item stays where it is while more are added.
  std::deque<crawl_item> items_;
  std::vector<crawl_item> held_;  // the next level, while this one runs
  std::size_t outstanding_ = 0;    // items queued and not yet done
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

status_code recurse_document(const options& opt, run_state& run, const std::string& file,
                             const std::string& this_url) {
  if (!run.recursion) return RETRIEVAL_OK;
  return walker(opt, run, *run.recursion).run(file, this_url);
}

status_code recurse_side_by_side(const options& opt, run_state& run, const std::string& file,
                                 const std::string& this_url, const crawl_server& server_of) {
  if (!run.recursion) return RETRIEVAL_OK;
  const auto workers = static_cast<std::size_t>(opt.connections);
  const std::size_t per_server = per_server_cap(opt, workers);
  work_queue queue(per_server);
  side_by_side_crawl crawl(opt, run, *run.recursion, queue, server_of);
  const status_code status = crawl.begin(file, this_url);
  if (status != RETRIEVAL_OK) return status;
  if (!crawl.idle()) run_workers(run, workers, per_server, [&crawl] { crawl.work(); });
  crawl.end();
  return walk_status(opt, run);
}

}  // namespace voln
