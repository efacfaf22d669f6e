// Requests and answer heads between their HTTP/1.x text and HTTP/2's
// header lists: one request builder and one head reader serve both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voln {

struct h2_field {
  std::string name;
  std::string value;

  friend bool operator==(const h2_field&, const h2_field&) = default;
};

// The header list of the request whose HTTP/1.x text (request line, header
// lines, blank line) is `request`, for a target reached over `scheme`:
// the pseudo-headers first, then every other line with its name in lower
// case. The lines HTTP/2 forbids (Host becomes :authority; Connection,
// Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade; TE other than
// "trailers") are left out, as are lines without a name.
std::vector<h2_field> h2_request_fields(std::string_view request, std::string_view scheme);

// The fields one "name: value" line each, for the debug log.
std::string h2_fields_text(const std::vector<h2_field>& fields);

// The text an HTTP/1.1 head reader takes for an answer with `status` and
// `fields` as received: "HTTP/2.0 <status>" and one "name: value" line each,
// ended by a blank line.
std::string h2_head_text(int status, const std::vector<h2_field>& fields);

}  // namespace voln
