/*
 * Hands out the bytes of one body while holding it to its framing. A caller opens a source,
 * empties the read-ahead with source_take_ahead and then goes on with source_read, which does not
 * look at the read-ahead itself: called first, it would give bytes out of order. Both cut their
 * request to source_room and book the result in consume, so that `left` and `taken` stay in step.
 */
#include "retr/body_source.h"

#include <algorithm>
#include <cerrno>

#include "net/read_buffer.h"
#include "net/socket.h"
#include "retr/rate_limit.h"

namespace voln {

body_source body_source_open(net_stream from, read_buffer* ahead, std::int64_t limit, int timeout) {
  body_source source;
  source.from = from;
  if (ahead != nullptr && read_buffer_stream(*ahead) == from) source.ahead = ahead;
  source.left = limit < 0 ? -1 : limit;
  source.timeout = timeout;
  return source;
}

std::size_t source_room(const body_source& source, std::size_t most) {
  if (source.left < 0) return most;
  return static_cast<std::size_t>(std::min<std::int64_t>(source.left, static_cast<std::int64_t>(most)));
}

namespace {

void consume(body_source& source, std::size_t n) {
  // A `left` of -1 has no end to count down to and must stay as it is.
  if (source.left >= 0) source.left -= static_cast<std::int64_t>(n);
  source.taken += static_cast<std::int64_t>(n);
}

}  // namespace

std::size_t source_take_ahead(body_source& source, char* to, std::size_t most) {
  if (source.ahead == nullptr) return 0;
  const std::size_t n = read_buffer_drain(*source.ahead, to, source_room(source, most));
  consume(source, n);
  // They came in without asking the limit: they wait for it now.
  if (source.rate) source.rate->pay(n);
  return n;
}

ssize_t source_read(body_source& source, char* to, std::size_t most, bool wait) {
  std::size_t room = source_room(source, most);
  if (room == 0) return 0;
  // Under a limit a read asks only for what the limit lets through; what
  // the stream did not fill goes back.
  if (source.rate) {
    room = wait ? source.rate->take(room) : source.rate->take_now(room);
    if (room == 0) {
      // A 0 would read as the end of the body, so an empty grant looks like a stream that holds
      // nothing now.
      errno = EAGAIN;
      return -1;
    }
  }
  const ssize_t got = source.stream ? source.stream->read(to, room, wait, source.timeout)
                      : wait        ? stream_read(source.from, to, room, source.timeout)
                                    : stream_read_ready(source.from, to, room);
  if (got > 0) consume(source, static_cast<std::size_t>(got));
  if (source.rate) {
    const int error = errno;
    // With 8192 granted and 3000 read, 5192 go back; a failed read (-1) counts as 0 and returns
    // all 8192. errno is kept across the call for the caller.
    source.rate->give_back(room - static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    errno = error;
  }
  return got;
}

bool source_backlog(const body_source& source, std::size_t bytes) {
  return !source.stream && !source.from.tls && net_pending(source.from.fd) >= bytes;
}

}  // namespace voln
