// Recursive retrieval of HTML documents: one crawl over a work queue,
// depth-first on one connection, breadth-first over several.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "retr/context.h"
#include "status/status.h"

namespace voln {

// The next crawl begins a new recursion (visited URLs are kept).
void recursion_reset(run_state& run);
// Drops everything the recursion remembered.
void recursion_cleanup(run_state& run);

// The server a URL's transfer counts against in the queue.
using crawl_server = std::function<std::string(const std::string& url)>;

enum class crawl_order {
  // A page's links are taken before the links after it on its parent page,
  // in the order they are on the page.
  depth_first,
  // Pages in the order they were found; under a depth limit each level is
  // done before the next begins, so every page is met at its shortest depth.
  breadth_first,
};

struct crawl_plan {
  crawl_order order = crawl_order::depth_first;
  std::size_t workers = 1;  // transfers at once
  crawl_server server_of;   // needed only with several workers
};

// Follows the links of the saved HTML document `file`, fetched from
// `this_url`, through run.recursion (nothing happens without one). Each
// link is claimed when it is taken from the queue, and each page is
// scanned by the worker that fetched it: RETRIEVAL_OK, QUOTA_EXCEEDED,
// RECURSION_DEPTH_EXCEEDED, or FILE_WRITE_FAILED once a full disk stopped
// the run.
[[nodiscard]] status_code recurse(const options& opt, run_state& run, const std::string& file,
                                  const std::string& this_url, const crawl_plan& plan);

}  // namespace voln
