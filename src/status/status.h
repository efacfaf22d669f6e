// Outcome of every retrieval layer. Callers decide by member; nothing throws.
#pragma once

namespace voln {

enum status_code : int {
  // Connection layer.
  CONNECT_OK = 0,          // connected
  HOST_NOT_FOUND = 1,      // name did not resolve: stop, retrying will not help
  SOCKET_FAILED = 2,       // no socket could be made: transient, retry
  CONNECT_FAILED = 3,      // connect failed (not refused): transient, retry
  CONNECTION_REFUSED = 4,  // peer refused: stop
  NEW_LOCATION = 5,        // redirection; the location travels beside it
  PORT_QUERY_FAILED = 7,   // listening port unreadable: FTP retries
  BIND_FAILED = 8,         // listening socket not bound: FTP retries
  BIND_OK = 9,
  LISTEN_FAILED = 10,      // FTP retries
  ACCEPT_FAILED = 11,      // no data connection arrived: FTP retries
  ACCEPT_OK = 12,

  // FTP command layer.
  FTP_OK = 14,
  FTP_LOGIN_INCORRECT = 15,  // password refused: stop
  FTP_LOGIN_REFUSED = 16,    // user refused: retry
  FTP_PORT_REJECTED = 17,    // retry
  FTP_NO_SUCH_FILE = 18,     // 5xx on CWD/RETR/LIST: stop
  FTP_UNKNOWN_TYPE = 20,     // retry
  FTP_RESPONSE_ERROR = 21,   // unreadable or unexpected reply: retry
  FTP_SERVER_ERROR = 23,     // greeting not 2xx: retry
  FTP_TRANSFER_ABORTED = 24, // data transfer failed: retry unless complete
  FTP_REST_FAILED = 25,

  // URL parser; the scheme members double as parsed_url::proto.
  URLOK = 26,
  URLHTTP = 27,
  URLFTP = 28,
  URLFILE = 29,
  URL_UNKNOWN_SCHEME = 30,  // not retried: the text itself is wrong
  URL_BAD_PORT = 31,
  URL_BAD_HOST = 32,
  URLHTTPS = 59,            // HTTP over TLS

  // Local files and whole retrievals.
  FILE_OPEN_FAILED = 33,   // stop: the disk will not change its mind
  FILE_WRITE_FAILED = 34,  // stop
  HEADER_OK = 35,
  HEADER_EOF = 37,         // stream ended inside the headers: retry
  HEADER_READ_ERROR = 38,  // read failed or timed out in the headers: retry
  RETRIEVAL_OK = 39,       // success, or nothing needed fetching
  RECURSION_DEPTH_EXCEEDED = 40,
  WRONG_CODE = 42,         // server refused for good: stop
  FTP_BAD_PASV = 43,       // session falls back to PORT
  FTP_PASV_REFUSED = 44,   // session falls back to PORT
  RETRIEVAL_FINISHED = 45, // one exchange ran to its end; the loop evaluates it
  TRY_LIMIT_EXCEEDED = 47,
  RANGE_MISMATCH = 50,     // continued download answered from elsewhere: retry
  GLOB_ERROR = 51,
  ROBOTS_OK = 53,
  ROBOTS_MISSING = 54,
  PROXY_ERROR = 55,        // proxy text unusable: never retried
  QUOTA_EXCEEDED = 56,     // never retried
  WRITE_FAILED = 57,       // request could not be sent: retry
  FTP_BAD_ARGUMENT = 58,   // a decoded name holds a line break: never sent, stop
  TLS_HANDSHAKE_FAILED = 60,  // no TLS session came about: retry
  TLS_VERIFY_FAILED = 61,     // the server's certificate was refused: stop
  PROXY_TUNNEL_FAILED = 62,   // the proxy would not open a tunnel: stop
  DOCUMENT_CHANGED = 63,      // a continuation came from another version: start over
  BODY_CODING_UNKNOWN = 64,   // the body came in a coding that cannot be read: stop
  CONTENT_DECODING_FAILED = 65,  // a body's coding was not asked for or would not decode: stop
};

// A loop met a member it has no rule for: that is a bug, not a runtime state.
[[noreturn]] void unexpected_status(const char* where, status_code status);

}  // namespace voln
