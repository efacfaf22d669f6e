// The links of a stylesheet: its url() values and @import targets,
// resolved against the stylesheet's own URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "url/link_list.h"

namespace voln {

// At most this many links are taken from the CSS of one document: a hostile
// stylesheet of nothing but url(a) would otherwise cost a record per 6 bytes.
inline constexpr std::size_t MAX_CSS_LINKS = 100000;

// Links of the CSS `text` in document order, each flagged LINK_CSS (and
// LINK_CSS_QUOTED for a string) and LINK_ASSET, its pos and size the URL's
// text within `text`. `this_url` is the stylesheet's URL; `shown` names it in
// messages.
std::vector<link_pos> links_from_css_text(const options& opt, const std::string& shown, std::string_view text,
                                          const std::optional<std::string>& this_url);

// How CSS inside another document is read: the base its relative links
// resolve against (the page's), and what each of its links carries beside.
struct css_source {
  std::optional<std::string> base;  // none: relative links are skipped
  bool silent = false;              // no message for a link without a base
  int extra_flags = 0;              // LINK_CSS_IN_ATTRIBUTE for a style="..."
};

// Appends the links of the CSS `text` to `out` (positions within `text`),
// taking at most `budget` links and counting them off it.
void append_css_links(std::vector<link_pos>& out, const std::string& shown, std::string_view text,
                      const css_source& source, std::size_t& budget);

// Length of a leading "scheme:" by the generic URL syntax (letter, then
// letters, digits, "+", "-", "."), 0 when none: what a browser takes for one.
std::size_t url_scheme_length(std::string_view url);

// Appends the code point `cp` (at most 0x10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// `link` as the text of a converted CSS link: escaped for a quoted string
// (`quoted`: ", ' and \ get a backslash, control bytes a six-digit hex
// escape) or for an unquoted url() (also ( and ) a backslash, the blank a
// hex escape; the text holds no blank). The URL's own escaping (%, ?, #)
// and, for LINK_CSS_IN_ATTRIBUTE, the page's character references are the
// caller's to add.
std::string css_link_text(std::string_view link, bool quoted);

}  // namespace voln
