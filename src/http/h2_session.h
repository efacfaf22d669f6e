// One HTTP/2 session over a connection's stream, driven by whoever holds
// the connection: nghttp2 frames, compresses and windows; this reads and
// writes its bytes and hands one stream's head and body to the transfer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/h2_headers.h"
#include "net/connection.h"
#include "net/net_stream.h"
#include "retr/body_source.h"
#include "status/status.h"

struct nghttp2_session;

namespace voln {

// The windows offered: a long link is not to be window-bound.
inline constexpr std::int32_t H2_STREAM_WINDOW = 16 * 1024 * 1024;
inline constexpr std::int32_t H2_CONNECTION_WINDOW = 1024 * 1024 * 1024;

class h2_session final : public connection_state, public body_stream {
 public:
  // A session over `s` (which outlives it); null with `error` when the
  // library refuses. The preface and SETTINGS go out with the first request.
  static std::unique_ptr<h2_session> start(net_stream s, std::string& error);
  h2_session(const h2_session&) = delete;
  h2_session& operator=(const h2_session&) = delete;
  ~h2_session() override;

  // Sends a request without a body: CONNECT_OK, or WRITE_FAILED with `error`.
  [[nodiscard]] status_code send(const std::vector<h2_field>& fields, int timeout, std::string& error);

  // Waits for the final head of the stream sent last (interim heads are
  // skipped): HEADER_OK with `status` and `fields` as received, else
  // HEADER_READ_ERROR with `error` (errno ETIMEDOUT after the time-out).
  [[nodiscard]] status_code wait_head(int timeout, int& status, std::vector<h2_field>& fields, std::string& error);

  // The stream's body: its bytes, 0 once it ended whole, -1 with errno
  // (EAGAIN when not waiting and none are there; ECONNRESET when it was
  // reset or the connection failed, and `failure()` says why).
  ssize_t read(char* to, std::size_t most, bool wait, int timeout) override;

  // Whether the stream ended whole (END_STREAM came).
  bool ended() const { return ended_; }
  const std::string& failure() const { return failure_; }

  // Resets the stream when it is still open (its body is not wanted),
  // takes in what already came, and tells whether the connection can carry
  // another request.
  bool finish(int timeout);

 private:
  h2_session() = default;
  // Writes what the session has to send; false when the connection failed.
  bool flush(int timeout);
  // Reads once (waiting up to `timeout` when `wait`) and feeds the session;
  // false when nothing came (errno EAGAIN) or the connection failed.
  bool pump(bool wait, int timeout);
  void fail(std::string why);

  friend struct h2_callbacks;

  net_stream stream_;
  nghttp2_session* session_ = nullptr;
  std::int32_t id_ = -1;  // the stream in flight
  int status_ = -1;
  std::vector<h2_field> fields_;
  std::size_t field_bytes_ = 0;
  bool head_done_ = false;
  bool ended_ = false;
  bool closed_ = false;  // the stream is closed, whole or not
  bool dead_ = false;    // the connection can carry nothing more
  std::string failure_;
  std::string library_error_;  // the library's last word on a broken frame
  std::string body_;
  std::size_t body_at_ = 0;
};

// The session a pooled connection carries, or null for HTTP/1.x.
// Whether this build speaks HTTP/2 (it was built with nghttp2).
bool h2_available();

inline h2_session* h2_session_of(const connection& c) { return dynamic_cast<h2_session*>(c.state.get()); }

}  // namespace voln
