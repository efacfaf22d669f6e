// Response header lines, status lines, dates and Basic credentials.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "net/read_buffer.h"
#include "status/status.h"

namespace voln {

// HEADER_OK, HEADER_EOF or HEADER_READ_ERROR; on the last two `line` holds
// what was read (empty when nothing was). A line past MAX_HEADER_LINE is a
// read error with errno EMSGSIZE.
[[nodiscard]] status_code read_header_line(read_buffer& rb, std::string& line);

// The status, or -1; `reason` points into `line`.
int parse_status_line(std::string_view line, std::optional<std::string_view>& reason);

std::int64_t header_content_length(std::string_view line);
// Whether a Content-Length line's value is one plain decimal number that
// fits (blanks around it allowed); false for another header.
bool header_content_length_plain(std::string_view line);

// The bytes a Content-Range value says it holds: first to last, of total
// (-1 for "*").
struct content_range {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
  // The value is one complete range with first <= last < total; without it
  // only `first` holds.
  bool whole = false;
};

// What a Content-Range line says ("bytes F-L/T", "bytes F-L/*", the unit
// word may be left out); nullopt when the line is another header or its
// value does not begin with a first byte position.
std::optional<content_range> header_content_range(std::string_view line);
// The document's length a refused range names ("bytes */LENGTH", the unit
// word may be left out); -1 for another header or any other value.
std::int64_t header_unsatisfied_range(std::string_view line);
std::optional<std::string> header_content_type(std::string_view line);
std::optional<std::string> header_location(std::string_view line);
std::optional<std::string> header_last_modified(std::string_view line);
// The entity tag of an ETag line ("..." or W/"..."); nullopt for another
// header or a value that is not one printable tag.
std::optional<std::string> header_etag(std::string_view line);
bool header_ranges_refused(std::string_view line);
std::size_t skip_lws(std::string_view text);

// The line as it may be shown: a password in a Location value masked.
std::string header_line_masked(std::string_view line);

// Seconds since the epoch, or -1.
std::time_t parse_http_date(const std::string& text);

std::string base64_encode(std::string_view data);

// "<name>: Basic <base64 of user:password>\r\n"
std::string basic_credentials_line(std::string_view name, std::string_view user,
                                   std::string_view password);

}  // namespace voln
