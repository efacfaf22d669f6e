// Finding link values in the raw bytes of an HTML page, one at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace voln {

// Longer link values are refused: each link is copied and resolved several
// times over before it is judged, so one huge value would cost many times
// its size. A base href longer than this is ignored too.
inline constexpr std::size_t MAX_LINK_LENGTH = 64 * 1024;

// What a link value returned by the scanner holds.
enum class html_value {
  link,           // one URL
  srcset,         // a list of image candidates, each a URL and descriptors
  css_attribute,  // a style attribute's CSS, character references undecoded
  css_block,      // the CSS of a <style> element, up to its end tag
};

// Where the scan of one document stands between two calls. Each document
// scan owns one, so two scans never disturb each other.
struct html_scan_state {
  // Set before the first call (a reset keeps it): also the sources of what a
  // page needs to display, which the scanner then marks as such.
  bool assets = false;
  // Of the value last returned (with `assets` only; otherwise a plain link).
  html_value kind = html_value::link;
  int flags = 0;  // LINK_ASSET, LINK_STYLESHEET
  int link_rel_flags = 0;  // what the rel of the current <link> makes its href

  bool resume = false;    // a link came from the current tag: go on inside it
  bool in_quote = false;  // the current value's closing quote is still ahead
  char quote = '"';
  std::string tag;        // current tag name, empty outside a tag
  std::string attribute;  // current attribute name
  std::optional<std::string> base;  // the document's last base href so far
};

// Offset (within `text`) of the next link value and its length in `size`;
// nullopt when the document is exhausted, which also clears `state`. Pass
// `reset` on the first call for a document; afterwards pass the text that
// follows the previous link (its offset plus its length).
std::optional<std::size_t> html_next_link(html_scan_state& state, std::string_view text,
                                          std::size_t& size, bool reset);

// The base href seen so far in the document, if any.
const std::optional<std::string>& html_base(const html_scan_state& state);

// Whether (tag, attribute) names a link, letter case ignored (the table
// without page assets).
bool tag_attr_listed(std::string_view tag, std::string_view attribute);

// The flags (LINK_ASSET, LINK_STYLESHEET) a link element's rel attribute
// gives its href: a space-separated list of tokens, letter case ignored.
int link_rel_flags(std::string_view rel);

}  // namespace voln
