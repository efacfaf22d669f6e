/*
 * Strips the chunk framing from a body that arrives in pieces cut at arbitrary points, and hands
 * the chunks' bytes to the next writer. The decoder is a state machine whose position lives in its
 * members, so a size line or a CRLF may be split between two calls of decode. Framing is read a
 * byte at a time, chunk data in runs. A framing fault goes through fail, which leaves the state
 * broken for good, and finish accepts nothing short of the empty line after the last chunk.
 */
#include "http/chunked.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace voln {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first reason stays: once broken, a later call sets errno again but leaves fault_ alone. It
// returns false so that callers can return its result directly.
bool chunked_decoder::fail(const char* why) {
  if (state_ != state::broken) fault_ = why;
  state_ = state::broken;
  errno = EPROTO;
  return false;
}

bool chunked_decoder::decode(std::string_view piece, body_writer& next) {
  std::size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    switch (state_) {
      case state::size:
      case state::extension:
        if (++line_ > MAX_CHUNK_LINE) return fail("a chunk size line is too long");
        if (c == '\r') {
          if (digits_ == 0) return fail("a chunk size is missing");
          state_ = state::size_lf;
        } else if (state_ == state::size && hex_value(c) >= 0) {
          // Checked before multiplying: the largest value let through, max >> 4, times 16 plus 15
          // is exactly the int64 maximum. For "1a" left_ goes 1, then 1 * 16 + 10 = 26.
          if (left_ > (std::numeric_limits<std::int64_t>::max() >> 4)) return fail("a chunk size is too large");
          left_ = left_ * 16 + hex_value(c);
          ++digits_;
        } else if (c == '\n') {
          return fail("a chunk size line does not end in CRLF");
        } else if (c == ';' && digits_ > 0) {
          state_ = state::extension;
          in_extension_ = true;
        } else if ((c == ' ' || c == '\t') && digits_ > 0) {
          // Blanks may stand before the extensions; nothing else may follow them.
          state_ = state::extension;
        } else if (state_ != state::extension || !in_extension_) {
          return fail("a chunk size is not hexadecimal");
        }
        ++i;
        break;
      case state::size_lf:
        if (c != '\n') return fail("a chunk size line does not end in CRLF");
        ++i;
        last_ = left_ == 0;
        line_ = 0;
        digits_ = 0;
        in_extension_ = false;
        state_ = last_ ? state::trailer : state::data;
        break;
      case state::data: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(piece.size() - i)));
        // A writer's failure is no framing fault: the state and fault_ stay as they are, and errno
        // is not touched here.
        if (!next.write(piece.substr(i, n))) return false;
        i += n;
        left_ -= static_cast<std::int64_t>(n);
        if (left_ == 0) state_ = state::data_cr;
        break;
      }
      case state::data_cr:
        if (c != '\r') return fail("a chunk does not end in CRLF");
        ++i;
        state_ = state::data_lf;
        break;
      case state::data_lf:
        if (c != '\n') return fail("a chunk does not end in CRLF");
        ++i;
        // left_ is back at 0 here, since data is left only then, so the next size adds up from
        // zero.
        state_ = state::size;
        break;
      case state::trailer:
        // Counted over all trailer lines together, without a reset between them.
        if (++trailers_ > MAX_CHUNK_TRAILERS) return fail("the trailers are too long");
        if (c == '\r')
          state_ = state::trailer_lf;
        else if (c == '\n')
          return fail("a trailer line does not end in CRLF");
        else
          trailer_empty_ = false;
        ++i;
        break;
      case state::trailer_lf:
        if (c != '\n') return fail("a trailer line does not end in CRLF");
        ++i;
        // With "X: 1\r\n\r\n" the X clears trailer_empty_, so the first LF leads to another
        // trailer line; the second finds it still true and ends the body.
        state_ = trailer_empty_ ? state::done : state::trailer;
        trailer_empty_ = true;
        break;
      case state::done:
        // Nothing was asked for after this body: whatever follows it is not ours.
        overran_ = true;
        return true;
      case state::broken:
        errno = EPROTO;
        return false;
    }
  }
  return true;
}

bool chunked_decoder::finish(body_writer&) {
  if (state_ == state::done) return true;
  return fail(state_ == state::broken ? fault_ : "the body ended inside a chunk");
}

}  // namespace voln
