/*
 * Turns the text of an HTTP/1.x request into an HTTP/2 field list, and a received field list back
 * into head text. The request is read line by line: the first gives method and path, Host gives
 * the authority, and the others are filtered into a list of their own. That list is appended after
 * the pseudo-headers, because HTTP/2 wants those first while Host may stand anywhere in the text.
 */
#include "http/h2_headers.h"

#include <array>

namespace voln {

namespace {

// Changes ASCII letters alone, whatever the locale; HTTP/2 requires field names in lower case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lines that speak of the HTTP/1.x connection: a peer takes them in an
// HTTP/2 request for a malformed one.
bool connection_specific(std::string_view name) {
  constexpr std::array<std::string_view, 5> names = {"connection", "keep-alive", "proxy-connection",
                                                     "transfer-encoding", "upgrade"};
  for (std::string_view n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::vector<h2_field> h2_request_fields(std::string_view request, std::string_view scheme) {
  std::vector<h2_field> fields;
  std::vector<h2_field> rest;
  std::string authority;
  bool first = true;
  std::string method;
  std::string path;
  while (!request.empty()) {
    const std::size_t end = request.find('\n');
    std::string_view line = request.substr(0, end);
    request.remove_prefix(end == std::string_view::npos ? request.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const std::size_t space = line.find(' ');
      const std::size_t last = line.rfind(' ');
      // A request line without a space has no target, and the caller gets an empty list.
      if (space == std::string_view::npos) return {};
      method = std::string(line.substr(0, space));
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives 6 - 3 - 1 = 2 characters,
      // "/a". With a single space the rest of the line is the path.
      path = std::string(line.substr(space + 1, last > space ? last - space - 1 : std::string_view::npos));
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A line that starts with a colon is dropped too, so no header line can add a pseudo-header of
    // its own.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string name = lower(trimmed(line.substr(0, colon)));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name.empty()) continue;
    if (name == "host") {
      // The first Host line with a value wins; later ones are dropped.
      if (authority.empty()) authority = std::string(value);
      continue;
    }
    if (connection_specific(name) || (name == "te" && lower(value) != "trailers")) continue;
    rest.push_back({name, std::string(value)});
  }
  fields.push_back({":method", method});
  fields.push_back({":scheme", std::string(scheme)});
  fields.push_back({":authority", authority});
  fields.push_back({":path", path.empty() ? "/" : path});
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

std::string h2_fields_text(const std::vector<h2_field>& fields) {
  std::string text;
  for (const h2_field& f : fields) {
    text += f.name;
    text += ": ";
    text += f.value;
    text += "\r\n";
  }
  return text;
}

std::string h2_head_text(int status, const std::vector<h2_field>& fields) {
  // The fields' text ends in CRLF, so one more makes the blank line; status 200 without fields
  // gives "HTTP/2.0 200\r\n\r\n".
  return "HTTP/2.0 " + std::to_string(status) + "\r\n" + h2_fields_text(fields) + "\r\n";
}

}  // namespace voln
