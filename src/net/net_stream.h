// Where the bytes of one exchange pass: a plain socket, or TLS over it.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace voln {

class tls_stream;

// A view, owning nothing: the socket stays with its socket_fd and the TLS
// state with its tls_stream. A bare descriptor is a plain stream.
struct net_stream {
  int fd = -1;
  tls_stream* tls = nullptr;  // null: the bytes go as they are

  net_stream() = default;
  net_stream(int f) : fd(f) {}  // NOLINT: a socket is a stream as it is
  net_stream(int f, tls_stream* t) : fd(f), tls(t) {}

  friend bool operator==(const net_stream&, const net_stream&) = default;
};

// As net_read/net_write, through TLS when the stream has it.
ssize_t stream_read(net_stream s, void* buffer, std::size_t size, int timeout);
ssize_t stream_write(net_stream s, const void* data, std::size_t size, int timeout);

// One read that never waits: as net_read_ready, or tls_read_ready through TLS.
ssize_t stream_read_ready(net_stream s, void* buffer, std::size_t size);

}  // namespace voln
