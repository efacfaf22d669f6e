// Where the bytes of a body come from: what was read ahead with the head,
// then the stream, as far as the framing of the body lets them go.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/net_stream.h"

namespace voln {

struct read_buffer;
class rate_limiter;  // retr/rate_limit.h

// A body that comes over something other than the socket itself (one
// stream of a connection that carries several). Reads as stream_read does
// (`wait`) or as stream_read_ready does (not `wait`).
class body_stream {
 public:
  virtual ~body_stream() = default;
  virtual ssize_t read(char* to, std::size_t most, bool wait, int timeout) = 0;
};

struct body_source {
  net_stream from;
  body_stream* stream = nullptr;  // when set, the bytes come from it, not from `from`
  read_buffer* ahead = nullptr;  // read from `from` with the head; taken first
  std::int64_t left = -1;        // bytes the framing still allows; -1 to the end of the stream
  int timeout = 0;               // seconds a waiting read may take, 0 without limit
  // Bytes handed out from the wire, read-ahead included: what a quota or a
  // length check counts when a decoder changes the body's size.
  std::int64_t taken = 0;
  rate_limiter* rate = nullptr;  // the run's limit on reads; null without one
};

// A source of `from` whose body is `limit` bytes long (-1: it lasts to the
// end of the stream). `ahead` counts only when it was read from `from`: the
// buffer of another connection (an FTP control channel) holds no body bytes.
body_source body_source_open(net_stream from, read_buffer* ahead, std::int64_t limit, int timeout);

// How many of `most` bytes the framing still lets through.
std::size_t source_room(const body_source& source, std::size_t most);

// Moves bytes read ahead into `to`, at most `most`; 0 once none are left.
// They stay in the read buffer beyond the body's end, for the next answer
// on the connection.
std::size_t source_take_ahead(body_source& source, char* to, std::size_t most);

// Reads at most `most` bytes: those the stream holds now (`wait` false:
// -1 with EAGAIN when it holds none, or the rate limit lets none through
// now), or waiting for the next ones. Under a rate limit a waiting read
// first sleeps until the limit lets bytes through; the time-out counts only
// the wait for the stream. 0 at the end of the stream or of the body, -1 on
// failure with errno.
ssize_t source_read(body_source& source, char* to, std::size_t most, bool wait);

// Whether at least `bytes` wait unread in the socket; a TLS stream cannot tell.
bool source_backlog(const body_source& source, std::size_t bytes);

}  // namespace voln
