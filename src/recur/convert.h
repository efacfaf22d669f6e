// Rewriting the links of saved pages to point at the local copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "recur/recursion_state.h"
#include "url/link_list.h"

namespace voln {

// What a link in `file` to the local copy `local` is written as: the path
// from one to the other, percent-encoded where a relative URL cannot hold a
// byte as it is, so that it names exactly that file once a browser decodes
// it, and holds nothing that could end an attribute value, quoted or not.
std::string local_link_text(std::string_view file, std::string_view local);

// Identifies the text a page held when the walk scanned it.
std::uint64_t page_digest(std::string_view text);

// Rewrites `file` at the positions of `links` (found in that same file):
// each link marked LINK_CONVERT and not LINK_RELATIVE becomes the path from
// `file` to its local copy. The new text replaces the file in one rename,
// keeping its permissions and time; a symbolic link is never written through.
void rewrite_links(const std::string& file, const std::vector<link_pos>& links);

// Writes into every page still waiting the links the walk fetched from it,
// without looking for more: for the pages of a recursion whose lists are
// about to be dropped for a new one.
void convert_fetched_links(const options& opt, recursion_state& state);

// The final pass: every saved HTML page still there, once, with every link
// whose target was saved at any point of the run. Each page is read and
// written at most once.
void convert_downloaded_links(const options& opt, recursion_state& state);

// Async-signal-safe, for the handler of a signal that ends the run: removes
// the temporary file of the page being rewritten, if any, and puts into
// `out` (of `size` bytes) the line that tells how far a pass of conversion
// got. Returns the line's length; 0 while no pass runs.
std::size_t conversion_at_termination(char* out, std::size_t size);

}  // namespace voln
