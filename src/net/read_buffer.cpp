/*
 * Refills the buffer by a single stream read, and only once it is empty, so unread bytes are never
 * overwritten.
 */
#include "net/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace voln {

void read_buffer_open(read_buffer& rb, net_stream stream, int timeout) {
  rb.stream = stream;
  rb.timeout = timeout;
  rb.position = 0;
  rb.remaining = 0;
}

int read_buffer_peek(read_buffer& rb, char& c) {
  if (rb.remaining == 0) {
    rb.position = 0;
    ssize_t n = stream_read(rb.stream, rb.buffer, READ_BUFFER_SIZE, rb.timeout);
    if (n <= 0) {
      c = '\0';
      return static_cast<int>(n);
    }
    rb.remaining = static_cast<std::size_t>(n);
  }
  // Neither counter moves: the next getc or drain hands out this same byte.
  c = rb.buffer[rb.position];
  return 1;
}

std::size_t read_buffer_drain(read_buffer& rb, char* dest, std::size_t max) {
  if (rb.remaining == 0) return 0;
  // Never reads the stream: with 10 bytes held, a `max` of 4 leaves 6.
  std::size_t n = std::min(rb.remaining, max);
  if (dest != nullptr) std::memcpy(dest, rb.buffer + rb.position, n);
  rb.position += n;
  rb.remaining -= n;
  return n;
}

// Drops unread bytes but keeps stream and time-out.
void read_buffer_reset(read_buffer& rb) {
  rb.remaining = 0;
  rb.position = 0;
}

}  // namespace voln
