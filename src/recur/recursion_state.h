// What a recursive retrieval remembers across documents, owned by the run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/options.h"
#include "retr/context.h"
#include "retr/retrieval.h"
#include "status/status.h"

namespace voln {

// Fetches one URL the way the dispatcher's retrieve does; handed down from
// above, since recursion sits below the dispatcher. `facts` may be null.
// With `one_document` an FTP URL fetches that one document, never a
// directory tree, whatever the recursive setting. A `stylesheet` (named so
// by the link that led to it) is saved under a name ending in ".css".
using retrieve_function = std::function<status_code(const options& opt, run_state& run, std::string_view url,
                                                    const std::optional<std::string>& referer,
                                                    document_facts* facts, bool one_document, bool stylesheet)>;

// A link of a saved page that the walk already fetched: its place in the
// page as saved and the local copy it is to point at.
struct fetched_link {
  std::string url;
  std::int64_t pos = 0;
  std::int64_t size = 0;
  std::string local;
  bool canonical = false;  // `url` is already the parsed form the saved copies are known by
  int flags = 0;           // the link's own flags (its context, relative or not)
};

// A saved page waiting for its one rewrite, at the end of the run (or when
// a new recursion drops the lists). Positions hold only for the text the
// walk scanned, which the digest identifies.
struct saved_page {
  std::vector<fetched_link> links;
  // The other absolute links of the same scan (no local copy yet), looked
  // up at the end so the final pass need not scan the page again; they hold
  // only when the page is known by the URL they were resolved against.
  std::vector<fetched_link> unfetched;
  std::optional<std::string> scanned_as;
  std::optional<std::uint64_t> digest;  // nullopt: not scanned
  std::int64_t size = 0;
  std::uint64_t saves = 0;  // times saved over by the walk
  bool css = false;         // a stylesheet: its links are CSS, not HTML
};

struct recursion_state {
  explicit recursion_state(retrieve_function fetch) : retrieve(std::move(fetch)) {}

  retrieve_function retrieve;
  bool fresh = true;  // the next crawl starts a new recursion
  // Canonical URLs loaded, being loaded or rejected. Only membership is
  // ever asked, so a hash set stands for the sorted list.
  std::unordered_set<std::string> visited;
  // Saved documents: canonical URL -> local name and back, first entry kept.
  std::unordered_map<std::string, std::string> local_of_url;
  std::unordered_map<std::string, std::string> url_of_local;
  std::vector<std::string> downloaded_html;  // local names, in the order saved
  // What conversion still has to do to each saved page, by local name; a
  // page removed after its scan has no entry.
  std::unordered_map<std::string, saved_page> pages;
  std::optional<std::string> start_dir;
  // Where the recursion started: credentials from the settings and .netrc
  // go to that scheme, host and port only, whatever host a link names.
  std::optional<credential_origin> origin;
  // The robots rules of every server the recursion met, by host and port;
  // `ready` once they were fetched.
  struct site_rules {
    bool ready = false;
    std::optional<std::vector<std::string>> rules;
  };
  std::map<std::string, site_rules> robots_by_site;
  // Held by the crawl's workers (one, or several at once) while they read
  // or change any of the records above.
  std::mutex lock;
  // Told when a server's rules are ready, to the workers waiting for them.
  std::condition_variable robots_ready;

  // `url` is where the document came from, after any redirection; a link
  // to `requested`, where the walk asked for it, names the same copy.
  void add_download(const std::string& url, const std::string& local, const std::string& requested = {}) {
    local_of_url.emplace(url, local);
    url_of_local.emplace(local, url);
    if (!requested.empty()) local_of_url.emplace(requested, local);
  }
};

}  // namespace voln
