// The chunked transfer coding as a row of the body pipeline: chunk sizes in
// hex with their extensions, the chunks' bytes, the last chunk and its
// trailer lines. Bounded: a size line, a chunk size and the trailers have
// limits, and whatever breaks the framing ends the body as cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "retr/body_decoder.h"

namespace voln {

// Longest size line (the hex size and its extensions) taken.
inline constexpr std::size_t MAX_CHUNK_LINE = 4096;
// Most bytes of trailer lines read (and dropped) after the last chunk.
inline constexpr std::size_t MAX_CHUNK_TRAILERS = 65536;

class chunked_decoder final : public body_decoder {
 public:
  // Hands on the chunks' bytes; false (errno EPROTO) once the framing broke.
  bool decode(std::string_view piece, body_writer& next) override;
  // False (errno EPROTO) unless the last chunk and its trailers came.
  bool finish(body_writer& next) override;
  bool complete() const override { return state_ == state::done; }
  bool overran() const override { return overran_; }
  const char* fault() const override { return fault_; }

 private:
  enum class state {
    size,        // hex digits of the size
    extension,   // after the digits, up to the line's CR
    size_lf,     // the LF after the size line's CR
    data,        // `left_` bytes of the chunk
    data_cr,     // the CR after a chunk
    data_lf,     // its LF
    trailer,     // a trailer line, or the empty line that ends them
    trailer_lf,  // the LF after a trailer line's CR
    done,
    broken,
  };
  bool fail(const char* why);

  state state_ = state::size;
  std::int64_t left_ = 0;         // the chunk's size while read, then its bytes to come
  std::size_t digits_ = 0;        // hex digits of the size line so far
  std::size_t line_ = 0;          // bytes of the size line so far
  std::size_t trailers_ = 0;      // bytes of trailer lines so far
  bool trailer_empty_ = true;     // the trailer line read so far is empty
  bool last_ = false;             // the size line read is the last chunk's
  bool in_extension_ = false;     // past the size's own blanks
  bool overran_ = false;
  const char* fault_ = nullptr;
};

}  // namespace voln
