/*
 * Picks the transport per call: a stream with TLS state goes through the TLS functions, which use
 * that state and not `fd`; otherwise the plain socket functions get `fd`. Results pass back
 * unchanged.
 */
#include "net/net_stream.h"

#include "net/socket.h"
#include "net/tls.h"

namespace voln {

ssize_t stream_read(net_stream s, void* buffer, std::size_t size, int timeout) {
  return s.tls ? tls_read(*s.tls, buffer, size, timeout) : net_read(s.fd, buffer, size, timeout);
}

ssize_t stream_write(net_stream s, const void* data, std::size_t size, int timeout) {
  return s.tls ? tls_write(*s.tls, data, size, timeout) : net_write(s.fd, data, size, timeout);
}

ssize_t stream_read_ready(net_stream s, void* buffer, std::size_t size) {
  return s.tls ? tls_read_ready(*s.tls, buffer, size) : net_read_ready(s.fd, buffer, size);
}

}  // namespace voln
