// The single entry for fetching one URL, and input-file lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "retr/context.h"
#include "retr/retrieval.h"
#include "status/status.h"

namespace voln {

// Parses, applies a proxy, dispatches by scheme and follows redirections.
// `facts` may be null; its local name is that of the last document, its
// final URL the one the redirections ended at. Credentials from the
// settings and .netrc go only to `origin`, by default the URL's own scheme,
// host and port. With `one_document` an FTP URL fetches that one document,
// never a directory tree, whatever the recursive setting. A `stylesheet`
// is saved under a name ending in ".css", which a browser reading the copy
// needs to take it for one.
[[nodiscard]] status_code retrieve(const options& opt, run_state& run, std::string_view url,
                                   const std::optional<std::string>& referer, document_facts* facts,
                                   const std::optional<credential_origin>& origin = std::nullopt,
                                   bool one_document = false, bool stylesheet = false);

// What a run of URLs heeds besides retrieving them (and crawling from each
// HTML page when recursive). An input-file list heeds both; the URLs of the
// command line neither, so a quota never stops one named there.
struct list_limits {
  bool quota = false;         // stop before the next URL once the quota is passed
  bool delete_after = false;  // the delete-after setting removes each URL's file
};

// How many workers take a list of `count` URLs. Several take one only where
// their results cannot depend on each other's order: a crawl decides what
// to fetch from what it fetched (it spreads its own pages over the
// connections), and an output document takes the documents one after
// another.
std::size_t list_workers(const options& opt, std::size_t count);

// Retrieves `urls` in order, over list_workers() workers (one runs on the
// calling thread, its messages going out as they come); `count` is how many were tried. The status is
// that of the last URL (or QUOTA_EXCEEDED, or FILE_WRITE_FAILED once a full
// disk stopped the run).
[[nodiscard]] status_code retrieve_urls(const options& opt, run_state& run, const std::vector<std::string>& urls,
                                        const list_limits& limits, int& count);

// The URLs of the file `name` (HTML links when `html`, else one a line),
// with both limits.
[[nodiscard]] status_code retrieve_list(const options& opt, run_state& run, const std::string& name,
                                        bool html, int& count);

}  // namespace voln
