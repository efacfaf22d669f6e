// Rewriting the links of saved pages to point at the local copies.
#pragma once

#include <string>
#include <vector>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "url/link_list.h"

namespace voln {

// Rewrites `file` at the positions of `links` (found in that same file):
// each link marked LINK_CONVERT and not LINK_RELATIVE becomes the path from
// `file` to its local copy. The new text replaces the file in one rename,
// keeping its permissions and time; a symbolic link is never written through.
void rewrite_links(const options& opt, const std::string& file, const std::vector<link_pos>& links);

// The final pass: every saved HTML page, with every link whose target was
// saved at any point of the run.
void convert_downloaded_links(const options& opt, const recursion_state& state);

}  // namespace voln
