#include "http/framing.h"

#include <cstring>
#include <string>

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
      {"status not understood", -1, false, {none, false, true, false}, true, body_end::none, 0, true, false,
       nullptr},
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
