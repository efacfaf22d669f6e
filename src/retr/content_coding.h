// The compressions a body may come in (gzip, deflate, br, zstd) as rows of
// the body chain, decoded on the fly into bounded buffers, and the bound
// that keeps a small body from decoding into an endless one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retr/body_decoder.h"

namespace voln {

enum class content_coding { identity, gzip, deflate, br, zstd };

// The coding a Content-Encoding token names, any case; "x-gzip" is gzip.
// Nothing for a token this program does not know.
std::optional<content_coding> coding_from_name(std::string_view token);
const char* coding_name(content_coding coding);

// Whether this build can decode `coding` (identity always).
bool coding_available(content_coding coding);

// The codings this build decodes, as an Accept-Encoding value, strongest
// last as the list is usually written: "gzip, deflate, br, zstd".
std::string accepted_codings();

// What the content rows of one body share: the bytes that went into the
// first, the bytes that came out of the last, the bound between them, and
// why the body failed when a row refused it.
struct decoding_guard {
  std::int64_t ratio = 100;  // decoded may reach ratio × encoded + allowance; 0 no bound
  std::int64_t allowance = std::int64_t{100} << 20;
  std::int64_t encoded = 0;
  std::int64_t decoded = 0;
  std::string failure;  // empty while the body decodes
  bool cut = false;     // it failed for ending inside the stream: the rest may still come
};

// A row decoding `coding` (not identity), reporting a failure to `guard`.
std::unique_ptr<body_decoder> make_content_decoder(content_coding coding, decoding_guard& guard);

// Adds to `chain` the rows that undo `codings`, listed in the order they
// were applied (as Content-Encoding lists them): a row counting the encoded
// bytes, the decoders last-applied first, a row holding the decoded bytes to
// the guard's bound. Identity adds no decoder; a chain of identity only gets
// no rows at all.
void add_content_rows(decoder_chain& chain, const std::vector<content_coding>& codings, decoding_guard& guard);

}  // namespace voln
