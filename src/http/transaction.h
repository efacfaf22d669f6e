// One HTTP/1.0 request and its response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "retr/doc_flags.h"
#include "retr/status.h"
#include "url/url.h"

namespace voln {

struct transaction_state {
  std::int64_t bytes_read = 0;       // bytes in the file after the transfer, offset included
  std::int64_t content_length = -1;  // whole document; -1 unknown or ignored
  std::int64_t start_offset = 0;     // in: continue from here; out: 0 without Content-Range
  int transfer_result = -1;          // copy_body's result
  std::optional<std::string> new_location;
  std::optional<std::string> last_modified;
  std::optional<std::string> reason;
  int status_number = -1;
  std::int64_t elapsed_ms = 0;
};

[[nodiscard]] status_code http_transaction(parsed_url& u, transaction_state& state, int& flags);

}  // namespace voln
