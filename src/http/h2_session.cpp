/*
 * Carries HTTP/2 requests over one connection, one at a time, with nghttp2 doing the framing. An
 * exchange runs send, wait_head, read until it returns 0, then finish, which tells whether the
 * connection can take another request. pump reads from the connection and feeds the library, whose
 * callbacks store head, body and faults in the session; flush writes out what the library has
 * queued. failure_ belongs to the current exchange and is cleared by send, while dead_ belongs to
 * the connection and stays set. A build without nghttp2 gets versions that fail.
 */
#include "http/h2_session.h"

#ifdef VOLN_HAVE_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/limits.h"
#include "log/log.h"
#include "net/tls.h"

namespace voln {

#ifdef VOLN_HAVE_NGHTTP2

bool h2_available() { return true; }


namespace {

// Bytes read from the connection at a time.
constexpr std::size_t H2_READ_SIZE = 16 * 1024;

std::string code_text(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

// What nghttp2 calls back while pump feeds it bytes or flush drains it. `p` is the session that
// start registered. The callbacks record what happened and leave it to the waiting loops to act on
// it, so a pump may succeed and still leave failure_ set.
struct h2_callbacks {
  static h2_session& of(void* p) { return *static_cast<h2_session*>(p); }

  // Starts the head afresh for each header block until the final one: after a 103 followed by a
  // 200, the fields of the 103 are gone.
  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    h2_session& s = of(p);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == s.id_ && !s.head_done_) {
      s.status_ = -1;
      s.fields_.clear();
      s.field_bytes_ = 0;
    }
    return 0;
  }

  // Takes one field of the answer's head. Fields of other streams are ignored.
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    h2_session& s = of(p);
    if (frame->hd.stream_id != s.id_ || s.head_done_) return 0;  // trailers are not read
    // Counted as the peer's SETTINGS_MAX_HEADER_LIST_SIZE counts them.
    s.field_bytes_ += namelen + valuelen + 32;
    if (s.field_bytes_ > MAX_HEADER_BLOCK) {
      // Recorded before the reset, so that stream_close finds a failure already set and keeps this
      // reason.
      s.fail("the answer's header list is too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // Anything but three digits leaves -1, which wait_head reports as an error once the head is
    // done.
    if (n == ":status") {
      s.status_ = v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })
                      ? std::stoi(v)
                      : -1;
      return 0;
    }
    s.fields_.push_back({std::move(n), std::move(v)});
    return 0;
  }

  // Runs once a frame is complete, for HEADERS after its fields went through header; so status_ is
  // known here and tells an interim head from the final one.
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    h2_session& s = of(p);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // No new request may follow a GOAWAY, but a stream the server still answers goes on. With a
      // last stream id of 3, stream 3 can finish while stream 5 has failed.
      s.dead_ = true;
      if (s.id_ > frame->goaway.last_stream_id && !s.closed_)
        s.fail("the server is going away (" + code_text(frame->goaway.error_code) + ")");
      return 0;
    }
    if (frame->hd.stream_id != s.id_) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s.head_done_) {
      // An interim head is followed by another; 101 is no interim head here.
      const bool interim = s.status_ >= 100 && s.status_ <= 199 && s.status_ != 101;
      if (!interim) s.head_done_ = true;
    }
    // Comes after the head check on purpose: an answer without a body may carry its end on the
    // HEADERS frame itself, and then both flags are set in this one call.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s.head_done_)
      s.ended_ = true;
    return 0;
  }

  // Holds the bytes until read takes them. read pumps again only when the buffer is empty, which
  // keeps it small. After a failure nothing more is added.
  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* p) {
    h2_session& s = of(p);
    if (id == s.id_ && s.failure_.empty()) s.body_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // The library's own account of what the peer broke, before the GOAWAY
  // that tells the peer.
  static int library_error(nghttp2_session*, int, const char* message, std::size_t length, void* p) {
    of(p).library_error_.assign(message, length);
    return 0;
  }

  // An outgoing GOAWAY with an error code means that the library found a protocol error, which
  // nghttp2_session_mem_recv need not report by its return value. This is where the session learns
  // of it, with the text library_error kept.
  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    h2_session& s = of(p);
    if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
    s.dead_ = true;
    s.fail("the server broke the protocol (" + code_text(frame->goaway.error_code) +
           (s.library_error_.empty() ? "" : ": " + s.library_error_) + ")");
    return 0;
  }

  // A stream that closes after its end was seen is no failure, even with an error code: the answer
  // is whole by then. Closed earlier, the body is cut, and an earlier reason is kept.
  static int stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
    h2_session& s = of(p);
    if (id != s.id_) return 0;
    s.closed_ = true;
    if (!s.ended_ && s.failure_.empty())
      s.fail(code != NGHTTP2_NO_ERROR ? "the server reset the stream (" + code_text(code) + ")"
                                      : "the stream closed before its end");
    return 0;
  }
};

// Sets up the library's session and queues the SETTINGS; nothing is written until the first flush,
// which send makes. The session lives on the heap because its address is handed to nghttp2 as the
// callbacks' `p` and must not change. On failure the result is null and `error` says why.
std::unique_ptr<h2_session> h2_session::start(net_stream s, std::string& error) {
  std::unique_ptr<h2_session> self(new h2_session());
  self->stream_ = s;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    error = "out of memory";
    return nullptr;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, h2_callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, h2_callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, h2_callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, h2_callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, h2_callbacks::stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, h2_callbacks::frame_send);
  nghttp2_session_callbacks_set_error_callback2(callbacks, h2_callbacks::library_error);
  // The library's bounds, said here rather than left to its defaults: a
  // peer's floods of SETTINGS entries and of frames that ask for an answer,
  // header blocks in endless CONTINUATIONs, and pushed streams (none).
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_reserved_remote_streams(option, 0);
  // Enough CONTINUATIONs of the smallest frames for the largest header
  // list taken; that list's own bound speaks first.
  nghttp2_option_set_max_continuations(option, MAX_HEADER_BLOCK / 16384 + 8);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
  const int made = nghttp2_session_client_new2(&self->session_, callbacks, self.get(), option);
  // The library's session has its own copy of both, so they are released whether or not it was
  // made.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (made != 0) {
    error = nghttp2_strerror(made);
    return nullptr;
  }
  // The window in SETTINGS holds for single streams. The connection's window is not covered by
  // SETTINGS, hence the separate call for stream 0 below.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(H2_STREAM_WINDOW)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEADER_BLOCK)},
  };
  int submitted = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (submitted == 0)
    submitted = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, H2_CONNECTION_WINDOW);
  if (submitted != 0) {
    error = nghttp2_strerror(submitted);
    return nullptr;
  }
  return self;
}

h2_session::~h2_session() { nghttp2_session_del(session_); }

// Keeps the first reason, since later ones tend to follow from it: a reset after an oversized
// head, for instance.
void h2_session::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
}

// Writes until the library has nothing more to send. The bytes at `data` last only until the next
// nghttp2_session_mem_send, so they are written before it is called again. A failure here marks
// the connection dead.
bool h2_session::flush(int timeout) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      dead_ = true;
      fail(nghttp2_strerror(static_cast<int>(n)));
      errno = EPROTO;
      return false;
    }
    if (n == 0) return true;
    if (stream_write(stream_, data, static_cast<std::size_t>(n), timeout) < 0) {
      // Saved because the calls that follow may change errno, which the caller reads.
      const int error = errno;
      dead_ = true;
      fail(std::strerror(error));
      errno = error;
      return false;
    }
  }
}

// One step of the connection: a single read, its bytes through the library and the callbacks, then
// the replies. False with EAGAIN means that nothing was there yet and leaves the session usable;
// the other false results come with dead_ set.
bool h2_session::pump(bool wait, int timeout) {
  // After a GOAWAY the connection is dead for new requests, yet it is read on as long as the
  // library still expects frames for an open stream.
  if (dead_ && !nghttp2_session_want_read(session_)) {
    fail("the connection is closed");
    errno = ECONNRESET;
    return false;
  }
  std::uint8_t buffer[H2_READ_SIZE];
  // Not waiting, TLS is asked for whatever came, not just what it holds:
  // frames must not sit unread in the socket while the body waits for them.
  const ssize_t n = wait          ? stream_read(stream_, buffer, sizeof buffer, timeout)
                    : stream_.tls ? tls_read_nowait(*stream_.tls, buffer, sizeof buffer)
                                  : stream_read_ready(stream_, buffer, sizeof buffer);
  if (n < 0) {
    const int error = errno;
    if (error != EAGAIN) {
      dead_ = true;
      fail(std::strerror(error));
    }
    errno = error;
    return false;
  }
  if (n == 0) {
    dead_ = true;
    fail("the server closed the connection");
    errno = ECONNRESET;
    return false;
  }
  // The callbacks run inside this call, so head, body and end flags may all have changed when it
  // returns.
  const ssize_t fed = nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n));
  if (fed < 0) {
    dead_ = true;
    fail(std::string("the server broke the protocol (") + nghttp2_strerror(static_cast<int>(fed)) + ")");
    (void)flush(timeout);  // the GOAWAY that tells it why
    errno = EPROTO;
    return false;
  }
  // Acknowledgements and window updates go at once.
  return flush(timeout);
}

// Starts a new exchange: the state of the last one is dropped, then the request is queued and
// written. The library copies names and values, so `fields` need not outlive the call. dead_ is
// not reset; a session for which finish returned false must not be used again.
status_code h2_session::send(const std::vector<h2_field>& fields, int timeout, std::string& error) {
  std::vector<nghttp2_nv> list;
  list.reserve(fields.size());
  for (const h2_field& f : fields) {
    // Credentials stay out of the compression tables: their bytes must not
    // be guessed from the sizes of later frames.
    const bool secret = f.name == "authorization" || f.name == "proxy-authorization" || f.name == "cookie";
    list.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                    f.value.size(), static_cast<std::uint8_t>(secret ? NGHTTP2_NV_FLAG_NO_INDEX : 0)});
  }
  id_ = -1;
  status_ = -1;
  fields_.clear();
  field_bytes_ = 0;
  head_done_ = ended_ = closed_ = false;
  failure_.clear();
  body_.clear();
  body_at_ = 0;
  // Without a data provider the request ends with its HEADERS frame, so it cannot carry a body.
  // The stream id comes back at once, before anything is sent.
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, list.data(), list.size(), nullptr, this);
  if (id < 0) {
    error = nghttp2_strerror(id);
    return WRITE_FAILED;
  }
  id_ = id;
  if (!flush(timeout)) {
    error = failure_;
    return WRITE_FAILED;
  }
  return CONNECT_OK;
}

// Pumps until the final head is in or the exchange fails. A head that came whole is returned even
// if a failure arrived with it; read reports that failure after the body bytes at hand.
status_code h2_session::wait_head(int timeout, int& status, std::vector<h2_field>& fields, std::string& error) {
  while (!head_done_ && failure_.empty()) {
    if (!pump(true, timeout)) break;
  }
  if (!head_done_ || status_ < 0) {
    const int saved = errno;
    error = !failure_.empty() ? failure_ : "the answer has no status";
    // A false pump may leave EAGAIN, and a missing status may leave no errno at all. Both become
    // EPROTO, so that the caller sees a real error and not a wait.
    errno = saved == EAGAIN || saved == 0 ? EPROTO : saved;
    return HEADER_READ_ERROR;
  }
  status = status_;
  fields = fields_;
  return HEADER_OK;
}

// Gives body bytes, 0 at the end of the body, or -1 with errno; EAGAIN says that nothing has come
// yet. `most` must be above 0, or the 0 returned for buffered bytes would look like the end.
ssize_t h2_session::read(char* to, std::size_t most, bool wait, int timeout) {
  for (;;) {
    if (body_at_ < body_.size()) {
      const std::size_t n = std::min(most, body_.size() - body_at_);
      std::memcpy(to, body_.data() + body_at_, n);
      body_at_ += n;
      // Emptied once drained, so that the next chunk is stored from the start instead of behind
      // bytes already handed out.
      if (body_at_ == body_.size()) {
        body_.clear();
        body_at_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    // Tested before failure_: a body that came whole stays whole even if the connection broke
    // right after it.
    if (ended_) return 0;
    if (!failure_.empty()) {
      errno = ECONNRESET;
      return -1;
    }
    if (!pump(wait, timeout)) {
      // What came before the failure is still handed out.
      if (body_at_ < body_.size()) continue;
      if (errno == EAGAIN) return -1;
      // Failures of the exchange look like a reset connection to the caller; a timeout keeps its
      // own errno.
      if (!failure_.empty() && errno != ETIMEDOUT) errno = ECONNRESET;
      return -1;
    }
  }
}

// Ends the exchange and returns whether the connection can take another request. A stream still
// open is cancelled first, so that the server stops sending a body nobody reads.
bool h2_session::finish(int timeout) {
  if (id_ > 0 && !closed_ && !dead_) {
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    (void)flush(timeout);
  }
  // Frames that came in the meantime (acknowledgements, updates) are taken
  // now, so that the idle connection holds nothing unread.
  while (!dead_ && pump(false, timeout)) {
  }
  // Cleared after the loop above, because its pumps may still have added body bytes.
  body_.clear();
  body_at_ = 0;
  id_ = -1;
  // The library must still expect frames and have nothing left to write; a connection that is
  // shutting down fails this.
  const bool usable = !dead_ && nghttp2_session_want_read(session_) && nghttp2_session_want_write(session_) == 0;
  if (!usable) log_debug("Not keeping the HTTP/2 connection: %s.\n", failure_.empty() ? "it is closing" : failure_.c_str());
  return usable;
}

#else

// A build without nghttp2 offers no HTTP/2: no session is ever started.
bool h2_available() { return false; }

// No session comes from here, so the members below exist to let callers compile and link without
// conditions of their own; each reports failure.
std::unique_ptr<h2_session> h2_session::start(net_stream, std::string& error) {
  error = "this build has no HTTP/2";
  return nullptr;
}
h2_session::~h2_session() = default;
void h2_session::fail(std::string why) { failure_ = std::move(why); }
bool h2_session::flush(int) { return false; }
bool h2_session::pump(bool, int) { return false; }
status_code h2_session::send(const std::vector<h2_field>&, int, std::string& error) {
  error = "this build has no HTTP/2";
  return WRITE_FAILED;
}
status_code h2_session::wait_head(int, int&, std::vector<h2_field>&, std::string& error) {
  error = "this build has no HTTP/2";
  return HEADER_READ_ERROR;
}
// The same errno that read gives for a failed exchange in a build with nghttp2.
ssize_t h2_session::read(char*, std::size_t, bool, int) {
  errno = ECONNRESET;
  return -1;
}
bool h2_session::finish(int) { return false; }

#endif

}  // namespace voln
