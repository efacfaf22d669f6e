// Buffered reading of protocol replies from one connection.
#pragma once

#include <cstddef>

#include "net/net_stream.h"

namespace voln {

inline constexpr std::size_t READ_BUFFER_SIZE = 4096;

struct read_buffer {
  net_stream stream;
  int timeout = 0;  // seconds per read, 0 without limit
  char buffer[READ_BUFFER_SIZE];
  std::size_t position = 0;   // next byte to hand out
  std::size_t remaining = 0;  // bytes from position to the end of the data
};

void read_buffer_open(read_buffer& rb, net_stream stream, int timeout);
inline bool read_buffer_is_open(const read_buffer& rb) { return rb.stream.fd != -1; }
inline void read_buffer_close(read_buffer& rb) { rb.stream = net_stream{}; }
inline int read_buffer_fd(const read_buffer& rb) { return rb.stream.fd; }
inline net_stream read_buffer_stream(const read_buffer& rb) { return rb.stream; }

// 1 with a byte, 0 at end of stream, -1 on error (errno from the read);
// without a byte `c` is '\0'.
inline int read_buffer_getc(read_buffer& rb, char& c) {
  if (rb.remaining == 0) {
    rb.position = 0;
    ssize_t n = stream_read(rb.stream, rb.buffer, READ_BUFFER_SIZE, rb.timeout);
    if (n <= 0) {
      c = '\0';  // defined even on failure, so callers need not guard it
      return static_cast<int>(n);
    }
    rb.remaining = static_cast<std::size_t>(n);
  }
  c = rb.buffer[rb.position++];
  --rb.remaining;
  return 1;
}

int read_buffer_peek(read_buffer& rb, char& c);

// Moves up to `max` buffered bytes to `dest` (nullptr discards them).
std::size_t read_buffer_drain(read_buffer& rb, char* dest, std::size_t max);
void read_buffer_reset(read_buffer& rb);

}  // namespace voln
