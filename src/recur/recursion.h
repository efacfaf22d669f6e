// Recursive retrieval of HTML documents: a depth-first walk of their links,
// or a breadth-first one over several connections.
#pragma once

#include <functional>
#include <string>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "retr/context.h"
#include "status/status.h"

namespace voln {

// The next recurse_document begins a new recursion (visited URLs are kept).
void recursion_reset(run_state& run);
// Drops everything the recursion remembered.
void recursion_cleanup(run_state& run);

// Follows the links of the saved HTML document `file`, fetched from
// `this_url`, through run.recursion (nothing happens without one):
// RETRIEVAL_OK, QUOTA_EXCEEDED, RECURSION_DEPTH_EXCEEDED, or
// FILE_WRITE_FAILED once a full disk stopped the run.
[[nodiscard]] status_code recurse_document(const options& opt, run_state& run, const std::string& file,
                                           const std::string& this_url);

// The server a URL's transfer counts against in the queue.
using crawl_server = std::function<std::string(const std::string& url)>;

// Follows the links of `file` as recurse_document does, breadth-first: the
// pages are fetched by up to opt.connections workers side by side, and each
// is scanned by the worker that fetched it. Under a depth limit each level
// is done before the next begins, so every page is met at its shortest
// depth. Same statuses as recurse_document.
[[nodiscard]] status_code recurse_side_by_side(const options& opt, run_state& run, const std::string& file,
                                               const std::string& this_url, const crawl_server& server_of);

}  // namespace voln
