// Link records, and link lists read from plain-text input files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voln {

enum link_flag_bits : int {
  LINK_RELATIVE = 1,
  LINK_NO_SCHEME = 2,
  LINK_CONVERT = 4,
  LINK_NOT_FETCHED = 8,
  // What a page needs to display (a stylesheet, an image, a font): fetched
  // with the page even past the depth limit and above the parent directory.
  LINK_ASSET = 16,
  // The link's text is CSS: the inside of a url() or an @import string, in a
  // stylesheet, a <style> block or a style attribute.
  LINK_CSS = 32,
  // With LINK_CSS: the text sits in a quoted CSS string, not an unquoted url().
  LINK_CSS_QUOTED = 64,
  // With LINK_CSS: the CSS sits in an HTML attribute value (style="...").
  LINK_CSS_IN_ATTRIBUTE = 128,
  // The target is a stylesheet (a link rel=stylesheet, an @import): scanned
  // for its own links whatever type the server gives it.
  LINK_STYLESHEET = 256,
};

struct link_pos {
  std::string url;
  std::optional<std::string> local;
  int flags = 0;
  std::int64_t pos = 0;
  std::int64_t size = 0;
};

// Every URL-looking word of a plain text file; "-" or nullopt is standard
// input. An unreadable file is reported as an error.
std::vector<link_pos> links_from_text_file(const std::optional<std::string>& name);

// The whole text of a link source: the named file, or standard input for "-"
// and nullopt. A file that cannot be read is reported as an error and gives
// nullopt.
std::optional<std::string> load_link_source(const std::optional<std::string>& name);

// Offset of the next URL in the buffer and its length, or nullopt.
std::optional<std::size_t> find_url_in_text(const char* buffer, std::size_t length, std::size_t& size);

}  // namespace voln
