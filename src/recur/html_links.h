// The links of an HTML document, resolved and classified.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "url/link_list.h"

namespace voln {

// A srcset names a few sizes of one image; more candidates than this are
// left out, so that one attribute cannot cost a record per few bytes.
inline constexpr std::size_t MAX_SRCSET_CANDIDATES = 1000;

// Links of the HTML file `name` ("-" or nullopt: standard input) in document
// order, resolved against the document's base tag, `this_url` or the basehref
// setting. `silent` drops the "without a base" message.
std::vector<link_pos> links_from_html_file(const options& opt, const std::optional<std::string>& name,
                                           const std::optional<std::string>& this_url, bool silent);

// The same for a document already in memory; `shown` names it in messages.
std::vector<link_pos> links_from_html_text(const options& opt, const std::string& shown, std::string_view text,
                                           const std::optional<std::string>& this_url, bool silent);

}  // namespace voln
