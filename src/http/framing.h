// Where the body of a response ends, and whether its connection may carry
// the next request: decided once per response, from its status, the
// request's method and what its head says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/options.h"

namespace voln {

// What a response head says of its framing.
struct framing_facts {
  std::int64_t length = -1;  // Content-Length, -1 none or ignored
  // A Content-Length that is not plain digits, or two that differ.
  bool length_invalid = false;
  bool keep_alive = false;  // the server offered to keep the connection
  bool close = false;       // the server said it closes the connection
  // The status line names HTTP/1.1 or later: the connection persists
  // unless the server says it closes.
  bool persistent_version = false;
  // A Transfer-Encoding line came; `chunked` when its codings are chunked
  // alone. `codings` holds them as they came, for a message.
  bool transfer_coded = false;
  bool chunked = false;
  std::string codings{};
};

// Notes the reply's version from its status line.
void note_status_version(std::string_view status_line, framing_facts& facts);

// The codings of a Transfer-Encoding line, every line adding to the list.
void note_transfer_codings(std::string_view line, framing_facts& facts);

// The Connection and Proxy-Connection tokens of a head line, as far as the
// connection's reuse goes.
void note_connection_tokens(std::string_view line, framing_facts& facts);

enum class body_end {
  none,      // no body follows the head
  length,    // `length` bytes follow
  at_close,  // the body lasts until the server closes the connection
  chunked,   // the body is in chunks, its end in its last one
};

struct response_framing {
  body_end end = body_end::at_close;
  std::int64_t length = 0;  // with body_end::length
  // The connection may take the next request once the body is read.
  bool reusable = false;
  // Kept open by the server with an invalid length: nothing tells where
  // its body ends.
  bool unframed = false;
  // The body is in a transfer coding other than chunked: it cannot be read.
  bool coding_unknown = false;
  // Why a connection offered to be kept is not, for the debug log; null
  // when it is kept or was not offered.
  const char* not_kept = nullptr;
};

// Whether a request offers to keep its connection: with keep-alive, and
// always in HTTP/1.1. With the length ignored nothing would tell where a
// kept body ends.
bool keep_alive_offered(const options& opt);

// The framing of an answer with `status` (-1 when its status line was not
// understood) to a request that offered to keep its connection (`keep`) or
// not, and asked for the head alone (`head_only`) or not. Transfer codings
// and the reply's version count when the request spoke HTTP/1.1 (`http11`).
response_framing frame_response(int status, bool head_only, const framing_facts& facts, bool keep,
                                bool http11 = false);

}  // namespace voln
