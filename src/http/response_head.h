// The head of an HTTP answer: its status line and the header lines the
// transaction uses, read line by line within the head's size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/framing.h"
#include "http/headers.h"
#include "http/transaction.h"
#include "net/read_buffer.h"
#include "retr/content_coding.h"
#include "retr/context.h"

namespace voln {

// What the response head said, as far as the transaction uses it.
struct response_head {
  framing_facts facts;            // the length and the connection's tokens
  std::int64_t range_start = -1;  // first byte of a Content-Range, -1 without one
  bool range_seen = false;        // a Content-Range line came, usable or not
  std::optional<content_range> range;  // the first Content-Range line, when whole
  std::optional<std::string> type;
  std::string saved;  // the head as it goes into the file with saveheaders
  // The Content-Encoding tokens of every such line, in the order applied.
  std::vector<std::string> encodings;
  // The codings the stored body is decoded from, once the transaction took
  // them; empty when it is stored as it came.
  std::vector<content_coding> decode;
  // The values of its Set-Cookie lines, gathered only for a run that keeps
  // cookies.
  std::vector<std::string> set_cookies;
};

// Reads the next line of a header block into `line`, counting it against
// MAX_HEADER_BLOCK: HEADER_OK, HEADER_EOF (`line` holds what came before the
// end) or HEADER_READ_ERROR (errno EMSGSIZE once the block is too large).
[[nodiscard]] status_code read_block_line(read_buffer& rb, std::size_t& block_size, std::string& line);

// Tells why a header block ended early and returns `got`; `end_line` first
// ends the line the verbose display began.
status_code header_failure(status_code got, bool end_line);

// Clears what an answer fills in; what the caller asked with stays.
void reset_answer(transaction_state& state);

// Reads the head of the final answer into `state` and `head`: an interim
// answer ("100 Continue") precedes it; a switch of protocols nobody asked
// for is no interim answer.
[[nodiscard]] status_code read_final_head(transfer_context& ctx, read_buffer& rb, transaction_state& state,
                                          response_head& head);

}  // namespace voln
