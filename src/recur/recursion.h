// Recursive retrieval of HTML documents: a depth-first walk of their links.
#pragma once

#include <string>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "retr/context.h"
#include "retr/status.h"

namespace voln {

// The next recurse_document begins a new recursion (visited URLs are kept).
void recursion_reset(run_state& run);
// Drops everything the recursion remembered.
void recursion_cleanup(run_state& run);

// Follows the links of the saved HTML document `file`, fetched from
// `this_url`, through run.recursion (nothing happens without one):
// RETRIEVAL_OK, QUOTA_EXCEEDED or RECURSION_DEPTH_EXCEEDED.
[[nodiscard]] status_code recurse_document(const options& opt, run_state& run, const std::string& file,
                                           const std::string& this_url);

}  // namespace voln
