// The links of a stylesheet: its url() values and @import targets,
// resolved against the stylesheet's own URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "url/link_list.h"

namespace voln {

// Links of the CSS `text` in document order, each flagged LINK_CSS (and
// LINK_CSS_QUOTED for a string) and LINK_ASSET, its pos and size the URL's
// text within `text`. `this_url` is the stylesheet's URL; `shown` names it in
// messages.
std::vector<link_pos> links_from_css_text(const options& opt, const std::string& shown, std::string_view text,
                                          const std::optional<std::string>& this_url);

// `link` as the text of a converted CSS link: escaped for a quoted string
// (`quoted`) or for an unquoted url().
std::string css_link_text(std::string_view link, bool quoted);

}  // namespace voln
