// One HTTP/1.0 request and its response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "retr/context.h"
#include "retr/transfer.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

// What tells one version of a document from another.
struct document_validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::int64_t length = -1;  // the whole document's; -1 unknown
  // An entity tag came that cannot be sent back (a bare CR in it, say).
  bool etag_dropped = false;
};

// What one request asks for.
struct transaction_request {
  bool head_only = false;  // HEAD instead of GET
  bool no_cache = false;   // ask proxies not to answer from their cache
};

// Why a continuation is dropped for the whole document.
enum class restart_cause {
  changed,  // the answer came from another version than the stored bytes
  unnamed,  // a partial answer that does not say which bytes it holds
};

struct transaction_state {
  std::int64_t bytes_read = 0;       // bytes in the file after the transfer, offset included
  std::int64_t content_length = -1;  // whole document; -1 unknown or ignored
  std::int64_t start_offset = 0;     // in: continue from here; out: 0 without Content-Range
  // in: the version whose bytes the local file holds, when an earlier try
  // of this run stored them; a continuation is asked for and taken only
  // from that version.
  std::optional<document_validators> stored_version;
  copy_result body_result = copy_result::done;
  std::optional<std::string> new_location;
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;
  bool etag_dropped = false;  // an ETag line came whose tag cannot be sent back
  // The document's length a 416 named ("*/LENGTH"); -1 without one.
  std::int64_t unsatisfied_length = -1;
  restart_cause restart = restart_cause::changed;  // with DOCUMENT_CHANGED
  std::optional<std::string> reason;
  int status_number = -1;
  // What the answer said of the document; unset when the exchange ended
  // before it got that far (ok: before the request went out).
  std::optional<bool> ok;    // present and good: a 2xx, or a 300 without a location
  std::optional<bool> html;  // of type text/html
  std::optional<bool> css;   // of type text/css
  bool ranges_refused = false;  // "Accept-Ranges: none": ask for no range again
  std::int64_t elapsed_ms = 0;
  // errno of the failure the loop reports (file open/write, body read): the
  // socket close and its log line come between the failure and the report.
  int error_number = 0;  // A body stored decoded from its content codings: its bytes on the wire
  // (what the quota and the completeness check count) and the encoded
  // length the answer gave (-1 unknown); content_length is then -1, the
  // decoded length being unknown. wire_bytes is -1 for a body stored as it came.
  std::int64_t wire_bytes = -1;
  std::int64_t encoded_length = -1;
  bool coding_cut = false;  // the connection ended inside the encoded stream
};

[[nodiscard]] status_code http_transaction(transfer_context& ctx, const parsed_url& u,
                                           const transaction_request& request, transaction_state& state);

// The If-Range line that asks for the rest of `stored` only: its strong
// entity tag, else its date; empty when it has neither.
std::string if_range_line(const document_validators& stored);

// Whether `answer` is surely another version than `stored`: a validator
// both have differs, or the whole lengths both know do.
bool other_version(const document_validators& stored, const document_validators& answer);

// Whether a continuation of `stored` would go unguarded where its answer
// could not be checked either: its entity tag was dropped and nothing else
// names it in an If-Range line.
bool continuation_unguarded(const document_validators& stored);

// Reason shown when a response ended before its first header line.
inline constexpr const char* NO_DATA_REASON = "No data received";

// Whether credentials from the settings and .netrc may go to `target`.
bool credentials_allowed(const std::optional<credential_origin>& origin, const parsed_url& target);

// The referring URL as sent: its user name and password are left out.
std::string referer_without_user(std::string_view referer);

}  // namespace voln
