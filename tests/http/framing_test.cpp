#include "http/framing.h"

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace voln {
namespace {

TEST(ResponseFraming, OneDecisionForTheBodyAndTheConnection) {
  constexpr std::int64_t none = -1;
  struct framing_case {
    const char* what;
    int status;
    bool head_only;
    framing_facts facts;  // length, invalid, keep-alive, close
    bool keep;            // the request offered to keep the connection
    body_end end;
    std::int64_t length;
    bool reusable;
    bool unframed;
    const char* not_kept;
  };
  const framing_case cases[] = {
      {"length, kept", 200, false, {10, false, true, false}, true, body_end::length, 10, true, false, nullptr},
      {"empty body, kept", 200, false, {0, false, true, false}, true, body_end::length, 0, true, false, nullptr},
      {"keep-alive off", 200, false, {10, false, true, false}, false, body_end::at_close, 0, false, false, nullptr},
      {"not offered", 200, false, {10, false, false, false}, true, body_end::at_close, 0, false, false,
       "the server did not offer to keep it"},
      {"close", 200, false, {10, false, true, true}, true, body_end::at_close, 0, false, false,
       "the server closes it"},
      {"no length", 200, false, {none, false, true, false}, true, body_end::at_close, 0, false, false,
       "the reply gives no length"},
      {"invalid length", 200, false, {10, true, true, false}, true, body_end::at_close, 0, false, true,
       "the reply's length is invalid"},
      {"invalid length, closing", 200, false, {10, true, true, true}, true, body_end::at_close, 0, false, false,
       "the server closes it"},
      {"invalid length, not kept", 200, false, {10, true, false, false}, false, body_end::at_close, 0, false,
       false, nullptr},
      // ignorelength: no length is read, and keep-alive is not offered.
      {"ignorelength", 200, false, {none, false, true, false}, false, body_end::at_close, 0, false, false, nullptr},
      {"HEAD", 200, true, {10, false, true, false}, true, body_end::none, 0, true, false, nullptr},
      {"HEAD without length", 200, true, {none, false, true, false}, true, body_end::none, 0, false, false,
       "the reply gives no length"},
      {"HEAD, invalid length", 200, true, {10, true, true, false}, true, body_end::none, 0, false, true,
       "the reply's length is invalid"},
      {"interim", 100, false, {none, false, true, false}, true, body_end::none, 0, true, false, nullptr},
      // Whatever it was, what follows it on the connection cannot be trusted.
      {"status not understood", -1, false, {none, false, true, false}, true, body_end::none, 0, false, false,
       "the reply's status line is not understood"},
      {"204", 204, false, {none, false, true, false}, true, body_end::none, 0, true, false, nullptr},
      {"204 of length 0", 204, false, {0, false, true, false}, true, body_end::none, 0, true, false, nullptr},
      {"204 announcing a body", 204, false, {5, false, true, false}, true, body_end::none, 0, false, false,
       "the reply announces a body it may not have"},
      {"304 with a length", 304, false, {5, false, true, false}, true, body_end::none, 0, true, false, nullptr},
      {"304, closing", 304, false, {none, false, true, true}, true, body_end::none, 0, false, false,
       "the server closes it"},
      {"404 with a length", 404, false, {7, false, true, false}, true, body_end::length, 7, true, false, nullptr},
      {"redirect without length", 302, false, {none, false, true, false}, true, body_end::at_close, 0, false,
       false, "the reply gives no length"},
  };
  for (const framing_case& c : cases) {
    SCOPED_TRACE(c.what);
    const response_framing f = frame_response(c.status, c.head_only, c.facts, c.keep);
    EXPECT_EQ(f.end, c.end);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.reusable, c.reusable);
    EXPECT_EQ(f.unframed, c.unframed);
    EXPECT_EQ(std::string(f.not_kept ? f.not_kept : "-"), std::string(c.not_kept ? c.not_kept : "-"));
  }
}

TEST(ResponseFraming, HttpElevenPersistsAndFramesChunks) {
  // Requests speak HTTP/1.1 and offer to keep the connection.
  struct eleven_case {
    const char* what;
    int status;
    framing_facts facts;
    body_end end;
    bool reusable;
    bool unknown;  // the transfer coding cannot be read
    const char* not_kept;
  };
  auto reply = [](std::int64_t length, bool persistent, bool close, const char* codings = nullptr) {
    framing_facts f;
    f.length = length;
    f.close = close;
    f.persistent_version = persistent;
    if (codings) note_transfer_codings(std::string("Transfer-Encoding: ") + codings, f);
    return f;
  };
  const eleven_case cases[] = {
      {"1.1 reply with a length", 200, reply(10, true, false), body_end::length, true, false, nullptr},
      {"1.1 reply, close", 200, reply(10, true, true), body_end::at_close, false, false, "the server closes it"},
      {"1.0 reply without keep-alive", 200, reply(10, false, false), body_end::at_close, false, false,
       "the server did not offer to keep it"},
      {"chunked", 200, reply(-1, true, false, "chunked"), body_end::chunked, true, false, nullptr},
      {"Chunked, spaced", 200, reply(-1, true, false, " Chunked "), body_end::chunked, true, false, nullptr},
      {"chunked, close", 200, reply(-1, true, true, "chunked"), body_end::chunked, false, false,
       "the server closes it"},
      {"chunked and a length", 200, reply(10, true, false, "chunked"), body_end::chunked, false, false,
       "the reply has both a length and chunks"},
      {"gzip", 200, reply(-1, true, false, "gzip"), body_end::at_close, false, true,
       "the reply's transfer coding is unknown"},
      {"chunked not last", 200, reply(-1, true, false, "chunked, gzip"), body_end::at_close, false, true,
       "the reply's transfer coding is unknown"},
      {"gzip then chunked", 200, reply(-1, true, false, "gzip, chunked"), body_end::at_close, false, true,
       "the reply's transfer coding is unknown"},
      {"chunked twice", 200, reply(-1, true, false, "chunked,chunked"), body_end::at_close, false, true,
       "the reply's transfer coding is unknown"},
      {"304 with chunks", 304, reply(-1, true, false, "chunked"), body_end::none, true, false, nullptr},
      {"204 with chunks", 204, reply(-1, true, false, "chunked"), body_end::none, false, false,
       "the reply announces a body it may not have"},
      {"status not understood", -1, reply(-1, true, false), body_end::none, false, false,
       "the reply's status line is not understood"},
  };
  for (const eleven_case& c : cases) {
    SCOPED_TRACE(c.what);
    const response_framing f = frame_response(c.status, false, c.facts, true, true);
    EXPECT_EQ(f.end, c.end);
    EXPECT_EQ(f.reusable, c.reusable);
    EXPECT_EQ(f.coding_unknown, c.unknown);
    EXPECT_EQ(std::string(f.not_kept ? f.not_kept : "-"), std::string(c.not_kept ? c.not_kept : "-"));
    // Under HTTP/1.0 codings and the reply's version count for nothing.
    const response_framing old = frame_response(c.status, false, c.facts, true, false);
    EXPECT_NE(old.end, body_end::chunked);
    EXPECT_FALSE(old.coding_unknown);
  }
}

TEST(ResponseFraming, TheReplyVersionFromItsStatusLine) {
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 200 OK", true}, {"HTTP/1.0 200 OK", false}, {"HTTP/2.0 200 OK", true},
      {"HTTP/1.10 200 OK", true}, {"HTTP/0.9 200 OK", false}, {"HTTP/1.01 200", false},
      {"HTTP/11 200", false},     {"ICY 200 OK", false},
  };
  for (const auto& [line, persistent] : cases) {
    SCOPED_TRACE(line);
    framing_facts facts;
    note_status_version(line, facts);
    EXPECT_EQ(facts.persistent_version, persistent);
  }
}

TEST(ResponseFraming, KeepAliveIsOfferedOnlyWhereALengthCanEndTheBody) {
  options opt;
  opt.keepalive = 1;
  opt.ignorelength = 0;
  EXPECT_TRUE(keep_alive_offered(opt));
  opt.ignorelength = 1;
  EXPECT_FALSE(keep_alive_offered(opt));
  opt.ignorelength = 0;
  opt.keepalive = 0;
  EXPECT_FALSE(keep_alive_offered(opt));
  opt.httpversion = 11;
  EXPECT_TRUE(keep_alive_offered(opt));
  opt.ignorelength = 1;
  EXPECT_FALSE(keep_alive_offered(opt));
}

TEST(ResponseFraming, ConnectionTokens) {
  struct token_case {
    const char* line;
    bool keep_alive;
    bool close;
  };
  const token_case cases[] = {
      {"Connection: keep-alive", true, false},
      {"connection:Keep-Alive\r", true, false},
      {"Proxy-Connection: close", false, true},
      {"Connection: Upgrade, close ,\tkeep-alive", true, true},
      {"Connection: keep-alives, closed", false, false},
      {"X-Connection: close", false, false},
      {"Keep-Alive: timeout=5", false, false},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.line);
    framing_facts facts;
    note_connection_tokens(c.line, facts);
    EXPECT_EQ(facts.keep_alive, c.keep_alive);
    EXPECT_EQ(facts.close, c.close);
  }
}

}  // namespace
}  // namespace voln
