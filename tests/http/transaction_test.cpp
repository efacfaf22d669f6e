#include "http/transaction.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/loopback_server.h"
#include "url/cookie_jar.h"
#include "url/url.h"

namespace voln {
namespace {

using test::http_fixture;
using test::loopback_server;
using test::read_file;
using test::write_file;

// The fixture's private working directory is the current one, so the relative name "out" that
// parse gives a URL lands there and goes away at teardown.
class TransactionTest : public http_fixture {
 protected:
  // Parses `text` into `u` with `local` as its local name.
  void parse(parsed_url& u, const std::string& text, const std::string& local = "out") {
    // A failed ASSERT leaves just this helper, before local is set; the calling test goes on with
    // the failure recorded.
    ASSERT_EQ(parseurl(text, u, false), URLOK);
    u.local = local;
  }
};

TEST_F(TransactionTest, RequestCarriesEveryPieceInOrder) {
  loopback_server server({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"});
  // These lines bring their own CRLF ends and go out unchanged, right before the blank line that
  // closes the head.
  settings.header = std::string("X-One: 1\r\nX-Two: 2\r\n");
  settings.httpuser = "u";
  settings.httppasswd = "p";
  parsed_url u;
  parse(u, server.url("/dir/f%20x"));
  // The user part must be gone from the Referer line, while the explicit port 80 stays.
  u.referer = "http://ru:rp@ref.example:80/page";
  transaction_state state;
  // An offset of 7 means bytes 0 to 6 are already held, so the request asks for "bytes=7-".
  state.start_offset = 7;
  EXPECT_EQ(http_transaction(ctx, u, transaction_request{true, true}, state), RETRIEVAL_FINISHED);
  // Joining waits until the server thread has run out of replies, so the list of requests is final
  // when it is read.
  server.join();
  ASSERT_EQ(server.requests().size(), 1u);
  // "dTpw" is the Base64 form of "u:p", the user and password from the settings.
  EXPECT_EQ(server.requests()[0],
            "HEAD /dir/f%20x HTTP/1.0\r\n"
            "User-Agent: Voln/1.5-b4\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
            "Accept: */*\r\n"
            "Referer: http://ref.example:80/page\r\n"
            "Authorization: Basic dTpw\r\n"
            "Range: bytes=7-\r\n"
            "Pragma: no-cache\r\n"
            "X-One: 1\r\nX-Two: 2\r\n"
            "\r\n");
  struct stat st;
  EXPECT_NE(::stat("out", &st), 0) << "a HEAD request must not open the local file";
}

TEST_F(TransactionTest, HttpElevenRequestsAndChunkedAnswers) {
  struct eleven_case {
    const char* what;
    bool ignorelength;
    std::string reply;
    std::string connection_line;  // what the request says of its connection
    status_code result;
    std::string stored;
    std::int64_t length;  // content_length as the loop sees it
  };
  const std::vector<eleven_case> cases = {
      {"chunked", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n0\r\n\r\n", "",
       RETRIEVAL_FINISHED, "abc", -1},
      {"chunked beside a length", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "",
       RETRIEVAL_FINISHED, "hi", -1},
      {"not kept", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "Connection: close\r\n", RETRIEVAL_FINISHED, "hi", -1},
      {"gzip", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", "", BODY_CODING_UNKNOWN, "", -1},
  };
  // A kept connection is closed at once: each server waits for its close.
  run.connections.keep_at_most(0, 0);
  for (const eleven_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("out");
    settings.httpversion = 11;
    settings.ignorelength = c.ignorelength;
    loopback_server server({c.reply});
    parsed_url u;
    parse(u, server.url("/x"));
    transaction_state state;
    EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), c.result);
    server.join();
    EXPECT_EQ(server.requests().at(0), "GET /x HTTP/1.1\r\nUser-Agent: Voln/1.5-b4\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port()) + "\r\nAccept: */*\r\n" +
                                           c.connection_line + "\r\n");
    EXPECT_EQ(state.content_length, c.length);
    struct stat st;
    if (c.result == RETRIEVAL_FINISHED) {
      EXPECT_EQ(read_file("out"), c.stored);
    } else {
      EXPECT_NE(::stat("out", &st), 0) << "nothing is saved";
    }
  }
}

// With a proxy the URL has two layers: the outer one says where to connect, its proxy member says
// what to fetch. The request line then carries the full target URL and Host names the target, not
// the loopback server.
TEST_F(TransactionTest, ProxyRequestNamesTargetAndDebugCopyHidesSecrets) {
  loopback_server server({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  // Debug output must be on before the transaction, since the copy of the request goes to the log
  // while it is sent.
  log_set_debug(true);
  settings.proxyuser = "pu";
  settings.proxypasswd = "ppw";
  settings.useragent = "agent/1";
  parsed_url proxy;
  parse(proxy, server.url("/"));
  proxy.proxy = url_new();
  ASSERT_EQ(parseurl("http://joe:pw@target.example:8080/x", *proxy.proxy, false), URLOK);
  transaction_state state;
  EXPECT_EQ(http_transaction(ctx, proxy, transaction_request{}, state), RETRIEVAL_FINISHED);
  server.join();
  const std::string sent = server.requests().at(0);
  // The target's "joe:pw" becomes "am9lOnB3" in Authorization and the proxy's "pu:ppw" becomes
  // "cHU6cHB3" in Proxy-Authorization; the request line shows neither user.
  EXPECT_EQ(sent,
            "GET http://target.example:8080/x HTTP/1.0\r\n"
            "User-Agent: agent/1\r\n"
            "Host: target.example:8080\r\n"
            "Accept: */*\r\n"
            "Authorization: Basic am9lOnB3\r\n"
            "Proxy-Authorization: Basic cHU6cHB3\r\n"
            "\r\n");
  const std::string log = log_text();
  // The logged copy matches the sent head byte for byte except for the two credentials, each
  // replaced by eight x.
  EXPECT_NE(log.find("---request begin---\n"
                     "GET http://target.example:8080/x HTTP/1.0\r\n"
                     "User-Agent: agent/1\r\n"
                     "Host: target.example:8080\r\n"
                     "Accept: */*\r\n"
                     "Authorization: Basic xxxxxxxx\r\n"
                     "Proxy-Authorization: Basic xxxxxxxx\r\n"
                     "\r\n---request end---\n"),
            std::string::npos)
      << log;
  // The whole log is searched, so the encoded password may not turn up outside the request copy
  // either.
  EXPECT_EQ(log.find("am9lOnB3"), std::string::npos);
  EXPECT_EQ(sent.find("joe"), std::string::npos);
  EXPECT_NE(log.find("HTTP proxy request sent, fetching headers... "), std::string::npos);
  EXPECT_NE(log.find("Closing fd "), std::string::npos);
  EXPECT_EQ(read_file("out"), "ok");
}

TEST_F(TransactionTest, CookiesGoBackAndEveryAnswerSetsThem) {
  // The second answer's cookies come on a redirection; all of them go back.
  loopback_server server({"HTTP/1.0 200 OK\r\nSet-Cookie: first=one\r\nContent-Length: 0\r\n\r\n",
                          "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/next\r\n"
                          "Set-Cookie: sid=topsecret; Path=/; HttpOnly\r\n"
                          "Set-Cookie: first=; Max-Age=0\r\n"
                          "Set-Cookie: deep=inner; Path=/area\r\n"
                          "Set-Cookie: wide=1; Domain=example.com\r\n"
                          "Set-Cookie: noequals\r\n"
                          "Content-Length: 0\r\n\r\n",
                          "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"});
  run.cookies = std::make_unique<cookie_jar>();
  log_set_debug(true);
  for (const char* path : {"/login", "/login", "/area/page"}) {
    parsed_url u;
    parse(u, server.url(path));
    transaction_state state;
    const status_code result = http_transaction(ctx, u, transaction_request{}, state);
    EXPECT_TRUE(result == RETRIEVAL_FINISHED || result == NEW_LOCATION) << path;
  }
  server.join();
  const std::vector<std::string> sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].find("Cookie:"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("Accept: */*\r\nCookie: first=one\r\n\r\n"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find("\r\nCookie: deep=inner; sid=topsecret\r\n"), std::string::npos) << sent[2];
  const std::string log = log_text();
  // The debug copy names the cookies and hides their values; -d shows the
  // answer's Set-Cookie lines as they came, and why one was refused.
  EXPECT_NE(log.find("Cookie: deep=xxxxx; sid=xxxxxxxxx\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nCookie: deep=inner"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused a cookie from 127.0.0.1: a Domain on an address host.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Refused a cookie from 127.0.0.1: no '=' in its name and value.\n"), std::string::npos)
      << log;
}

TEST_F(TransactionTest, ProxyOfATunnelNeverSeesTheCookies) {
  // The proxy opens the tunnel and then closes it: the handshake fails,
  // and the CONNECT is all it ever got.
  loopback_server server({"HTTP/1.0 200 Connection established\r\n\r\n"});
  run.cookies = std::make_unique<cookie_jar>();
  std::string why;
  ASSERT_TRUE(run.cookies->take("sid=topsecret", cookie_place{"target.example", "/", true}, std::time(nullptr), why));
  parsed_url proxy;
  parse(proxy, server.url("/"));
  proxy.proxy = url_new();
  ASSERT_EQ(parseurl("https://target.example/x", *proxy.proxy, false), URLOK);
  transaction_state state;
  EXPECT_NE(http_transaction(ctx, proxy, transaction_request{}, state), RETRIEVAL_FINISHED);
  server.join();
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0];
  EXPECT_EQ(sent.substr(0, 8), "CONNECT ") << sent;
  EXPECT_EQ(sent.find("topsecret"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Cookie"), std::string::npos) << sent;
}

// Credentials from the settings are bound to ctx.origin, while a complete user and password in the
// URL go wherever the URL points. A user without a password borrows the one from the settings at
// the same origin, "joe:p" giving "am9lOnA="; elsewhere no Authorization line is sent at all.
TEST_F(TransactionTest, SettingsCredentialsStayAtTheOrigin) {
  struct scope_case {
    std::string userinfo;
    bool same_origin;
    std::string expected;  // Authorization line, or empty
  };
  const std::vector<scope_case> cases = {
      {"", true, "Authorization: Basic dTpw\r\n"},
      {"", false, ""},
      {"joe:pw@", false, "Authorization: Basic am9lOnB3\r\n"},
      {"joe@", true, "Authorization: Basic am9lOnA=\r\n"},
      {"joe@", false, ""},
  };
  for (const scope_case& c : cases) {
    SCOPED_TRACE(c.userinfo + (c.same_origin ? " same" : " other"));
    loopback_server server({"HTTP/1.0 204 No Content\r\n\r\n"});
    settings.httpuser = "u";
    settings.httppasswd = "p";
    parsed_url u;
    parse(u, "http://" + c.userinfo + "127.0.0.1:" + std::to_string(server.port()) + "/");
    // Scheme and host stay equal in both cases and the port alone decides: port 1 stands for
    // another origin. ctx outlives the row, so the origin is set anew each time.
    ctx.origin = credential_origin{URLHTTP, "127.0.0.1",
                                   static_cast<std::uint16_t>(c.same_origin ? server.port() : 1)};
    transaction_state state;
    EXPECT_EQ(http_transaction(ctx, u, transaction_request{true, false}, state), RETRIEVAL_FINISHED);
    server.join();
    const std::string sent = server.requests().at(0);
    std::size_t at = sent.find("Authorization:");
    // Cuts the line out including its CRLF, hence the 2 added to the position of the line end. The
    // search text would also match inside Proxy-Authorization, but these requests use no proxy.
    EXPECT_EQ(at == std::string::npos ? "" : sent.substr(at, sent.find("\r\n", at) + 2 - at), c.expected);
  }
}

TEST_F(TransactionTest, RangesAndTheLocalFile) {
  struct range_case {
    const char* name;
    std::string reply;
    status_code status;
    std::int64_t content_length;
    std::int64_t start_offset;
    std::string file;
    const char* length_line;
  };
  const std::string old(1000, 'a');
  const std::string body(24, 'b');
  std::vector<range_case> cases = {
      {"granted", "HTTP/1.0 206 Partial\r\nContent-Range: bytes 1000-1023/1024\r\nContent-Length: 24\r\n\r\n" + body,
       RETRIEVAL_FINISHED, 1024, 1000, old + body, "Length: 1,024 (24 to go)\n"},
      {"ignored", "HTTP/1.0 200 OK\r\nContent-Length: 24\r\nContent-Type: text/plain\r\n\r\n" + body,
       RETRIEVAL_FINISHED, 24, 0, body, "Length: 24 [text/plain]\n"},
      {"elsewhere", "HTTP/1.0 206 Partial\r\nContent-Range: bytes 500-1023/1024\r\n\r\n" + body, RANGE_MISMATCH,
       -1, 1000, old, nullptr},
  };
  // A partial answer that does not say exactly which bytes it holds leaves
  // the local copy alone, whatever its body.
  for (const char* range : {"Content-Range: bytes */1024\r\n", "Content-Range: bytes\r\n",
                            "Content-Range: *\r\n", "Content-Range: bytes 1000-\r\n",
                            "Content-Range: bytes 18446744073709551617-18446744073709551640/1024\r\n",
                            "Content-Range: bytes 1000-999/1024\r\n", "Content-Range: bytes 1000-1024/1024\r\n",
                            "Content-Range: bytes 1000-1023/1000\r\n"}) {
    cases.push_back({range, std::string("HTTP/1.0 206 Partial\r\n") + range + "Content-Length: 24\r\n\r\n" + body,
                     RANGE_MISMATCH, -1, 1000, old, nullptr});
  }
  // One that names no bytes at all is no part of the stored ones: the
  // whole document is asked for next.
  cases.push_back({"no Content-Range", "HTTP/1.0 206 Partial\r\nContent-Length: 24\r\n\r\n" + body,
                   DOCUMENT_CHANGED, -1, 1000, old, nullptr});
  cases.push_back({"length disagrees",
                   "HTTP/1.0 206 Partial\r\nContent-Range: bytes 1000-1023/1024\r\nContent-Length: 10\r\n\r\n" + body,
                   RANGE_MISMATCH, -1, 1000, old, nullptr});
  cases.push_back({"unknown total", "HTTP/1.0 206 Partial\r\nContent-Range: bytes 1000-1023/*\r\n\r\n" + body,
                   RETRIEVAL_FINISHED, -1, 1000, old + body, nullptr});
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("out", old);
    loopback_server server({c.reply});
    parsed_url u;
    parse(u, server.url("/f"));
    transaction_state state;
    state.start_offset = 1000;
    EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), c.status);
    server.join();
    EXPECT_EQ(server.requests().at(0).find("Range: bytes=1000-\r\n") != std::string::npos, true);
    if (c.status == RETRIEVAL_FINISHED) {
      EXPECT_EQ(state.content_length, c.content_length);
      EXPECT_EQ(state.bytes_read, static_cast<std::int64_t>(c.file.size()));
      EXPECT_EQ(state.body_result, copy_result::done);
      EXPECT_EQ(state.ok, true);
    }
    EXPECT_EQ(state.start_offset, c.start_offset);
    EXPECT_EQ(read_file("out"), c.file);
    if (c.length_line) {
      EXPECT_NE(log_text().find(c.length_line), std::string::npos) << log_text();
    }
  }
}

// A 206 is accepted even though no range was requested, as long as it starts at offset 0. The log
// adds "(24 to go)" although that equals the total, unlike the plain 200 in the range table.
TEST_F(TransactionTest, UnaskedRangeFromTheStartStillShowsWhatIsToGo) {
  loopback_server server({"HTTP/1.0 206 Partial\r\nContent-Range: bytes 0-23/24\r\nContent-Length: 24\r\n\r\n" +
                          std::string(24, 'b')});
  parsed_url u;
  parse(u, server.url("/f"));
  transaction_state state;
  EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), RETRIEVAL_FINISHED);
  server.join();
  EXPECT_EQ(state.content_length, 24);
  EXPECT_NE(log_text().find("Length: 24 (24 to go)\n"), std::string::npos) << log_text();
}

TEST_F(TransactionTest, ResponseFactsAndFields) {
  struct facts_case {
    const char* name;
    std::string reply;
    status_code status;
    int number;
    const char* reason;
    std::optional<bool> ok;
    std::optional<bool> html;  // unset: the answer ended before it said
    bool ranges_refused;
    std::optional<std::string> location;
    std::optional<std::string> last_modified;
    bool file_written;
  };
  const std::vector<facts_case> cases = {
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\nerror page", RETRIEVAL_FINISHED, 404,
       "Not Found", false, true, false, std::nullopt, std::nullopt, false},
      {"html", "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=x\r\nLast-Modified: yesterday\r\n\r\n<p>",
       RETRIEVAL_FINISHED, 200, "OK", true, true, false, std::nullopt, "yesterday", true},
      {"ranges refused", "HTTP/1.0 200 OK\r\nAccept-Ranges: none\r\nContent-Type: text/plain\r\n\r\nx",
       RETRIEVAL_FINISHED, 200, "OK", true, false, true, std::nullopt, std::nullopt, true},
      {"ranges None", "HTTP/1.0 200 OK\r\nAccept-Ranges: None\r\n\r\nx", RETRIEVAL_FINISHED, 200, "OK", true,
       false, false, std::nullopt, std::nullopt, true},
      {"moved without location", "HTTP/1.0 301 Moved\r\n\r\n", NEW_LOCATION, 301, "Moved", false, false, false,
       std::nullopt, std::nullopt, false},
      {"found", "HTTP/1.0 302 Found\r\nLocation: http://h/x\r\nLocation: http://h/y\r\n\r\n", NEW_LOCATION, 302,
       "Found", false, false, false, "http://h/x", std::nullopt, false},
      {"choices without location", "HTTP/1.0 300 Choices\r\n\r\nlist", RETRIEVAL_FINISHED, 300, "Choices", true,
       false, false, std::nullopt, std::nullopt, true},
      {"empty reason", "HTTP/1.0 200\r\n\r\nx", RETRIEVAL_FINISHED, 200, "(no description)", true, false, false,
       std::nullopt, std::nullopt, true},
      {"not a status line", "ICY 200 OK\r\n\r\nx", RETRIEVAL_FINISHED, -1, "UNKNOWN", false, false, false,
       std::nullopt, std::nullopt, false},
      {"nothing at all", "", RETRIEVAL_FINISHED, -1, NO_DATA_REASON, false, false, false, std::nullopt, std::nullopt,
       false},
      {"cut in the headers", "HTTP/1.0 200 OK\r\nContent-Le", HEADER_EOF, 200, "OK", false, std::nullopt, false,
       std::nullopt, std::nullopt, false},
      // Interim answers before the real one are passed over, their headers too.
      {"continue first", "HTTP/1.1 100 Continue\r\nLocation: http://h/x\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nx",
       RETRIEVAL_FINISHED, 200, "OK", true, false, false, std::nullopt, std::nullopt, true},
      {"switching protocols unasked", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.0 200 OK\r\n\r\nx",
       RETRIEVAL_FINISHED, 101, "Switching Protocols", false, false, false, std::nullopt, std::nullopt, false},
  };
  for (const facts_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("out");
    loopback_server server({c.reply});
    parsed_url u;
    parse(u, server.url("/f"));
    transaction_state state;
    EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), c.status);
    server.join();
    EXPECT_EQ(state.status_number, c.number);
    if (c.status != HEADER_EOF) {
      EXPECT_EQ(state.reason.value_or("(null)"), c.reason);
    }
    EXPECT_EQ(state.ok, c.ok);
    EXPECT_EQ(state.html, c.html);
    EXPECT_EQ(state.ranges_refused, c.ranges_refused);
    EXPECT_EQ(state.new_location, c.location);
    EXPECT_EQ(state.last_modified, c.last_modified);
    struct stat st;
    EXPECT_EQ(::stat("out", &st) == 0, c.file_written);
  }
}

// Header lines are saved with plain newline ends, but the CRLF inside a folded field stays,
// because the field is kept as one piece up to its last line.
TEST_F(TransactionTest, SavedHeadersPrecedeTheBody) {
  loopback_server server({"HTTP/1.0 200 OK\r\nX-A: 1\r\n\tcontinued\r\n\r\nbody"});
  settings.saveheaders = 1;
  parsed_url u;
  parse(u, server.url("/f"));
  transaction_state state;
  EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), RETRIEVAL_FINISHED);
  EXPECT_EQ(read_file("out"), "HTTP/1.0 200 OK\nX-A: 1\r\n\tcontinued\n\nbody");
  // Saved headers do not count as bytes read; "body" alone gives 4.
  EXPECT_EQ(state.bytes_read, 4);
}

// The limit is on the block, not on one line: lines of 1012 bytes each add up to more than 1 MiB
// before the blank line comes.
TEST_F(TransactionTest, OversizedHeaderBlockIsAReadError) {
  std::string reply = "HTTP/1.0 200 OK\r\n";
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  while (reply.size() < 1100 * 1024) reply += line;
  loopback_server server({reply + "\r\nbody"});
  parsed_url u;
  parse(u, server.url("/f"));
  transaction_state state;
  EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), HEADER_READ_ERROR);
  server.join();
  // The error starts on a new line because the progress text "fetching headers... " was left open.
  // The text in brackets is the C library's wording for EMSGSIZE.
  EXPECT_NE(log_text().find("fetching headers... \nRead error (Message too long) in headers.\n"),
            std::string::npos);
}

// A refused connection has its own status, apart from other connect failures. The log must close
// the open "Connecting to" line before it names the refusal.
TEST_F(TransactionTest, ConnectionFailuresAreReported) {
  std::uint16_t port = test::refused_port();
  parsed_url u;
  parse(u, "http://127.0.0.1:" + std::to_string(port) + "/");
  transaction_state state;
  EXPECT_EQ(http_transaction(ctx, u, transaction_request{}, state), CONNECTION_REFUSED);
  const std::string p = std::to_string(port);
  EXPECT_NE(log_text().find("Connecting to 127.0.0.1:" + p + "... \nConnection to 127.0.0.1:" + p + " refused.\n"),
            std::string::npos)
      << log_text();
}

TEST(StoredVersion, IfRangeNamesItAndOtherVersionsAreTold) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::vector<std::pair<document_validators, std::string>> lines = {
      {{"\"v1\"", date}, "If-Range: \"v1\"\r\n"},
      {{"W/\"v1\"", date}, "If-Range: " + date + "\r\n"},
      {{std::nullopt, date}, "If-Range: " + date + "\r\n"},
      {{"W/\"v1\"", std::nullopt}, ""},
      {{std::nullopt, std::nullopt}, ""},
      {{std::nullopt, "Sun, 06 Nov 1994\r\n 08:49:37 GMT"}, ""},
  };
  for (const auto& [stored, line] : lines) EXPECT_EQ(if_range_line(stored), line) << line;

  struct version_case {
    document_validators stored;
    document_validators answer;
    bool other;
  };
  const std::vector<version_case> versions = {
      {{"\"v1\"", date}, {"\"v1\"", date}, false},
      {{"\"v1\"", date}, {"\"v2\"", date}, true},
      {{"\"v1\"", date}, {"\"v1\"", "Mon, 07 Nov 1994 08:49:37 GMT"}, true},
      {{"W/\"v1\"", std::nullopt}, {"\"v1\"", std::nullopt}, false},
      {{std::nullopt, date}, {std::nullopt, "Sunday, 06-Nov-94 08:49:37 GMT"}, false},
      // What only one side names tells nothing.
      {{"\"v1\"", std::nullopt}, {std::nullopt, date}, false},
      {{std::nullopt, std::nullopt}, {"\"v2\"", date}, false},
      // Another whole length is another document, whatever the tags say.
      {{"\"v1\"", date, 20}, {"\"v1\"", date, 30}, true},
      {{std::nullopt, std::nullopt, 20}, {std::nullopt, std::nullopt, 30}, true},
      {{"\"v1\"", date, 20}, {"\"v1\"", date, 20}, false},
      {{"\"v1\"", date, 20}, {"\"v1\"", date, -1}, false},
  };
  for (const version_case& c : versions)
    EXPECT_EQ(other_version(c.stored, c.answer), c.other)
        << c.stored.etag.value_or("-") << " " << c.answer.etag.value_or("-");
}

TEST(StoredVersion, AContinuationIsUnguardedOnlyWithoutAnyNameForIt) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_TRUE(continuation_unguarded({std::nullopt, std::nullopt, 20, true}));
  // A folded date cannot be sent back either.
  EXPECT_TRUE(continuation_unguarded({std::nullopt, "Sun, 06 Nov 1994\r\n 08:49:37 GMT", 20, true}));
  EXPECT_FALSE(continuation_unguarded({std::nullopt, date, 20, true}));
  // No tag at all: as it always was.
  EXPECT_FALSE(continuation_unguarded({std::nullopt, std::nullopt, 20, false}));
}

// The user part ends at the last "@" before the path, so "u:p@w@h" leaves "h". An "@" in the path
// stays, and so does one in a query that merely contains a URL; a leading "URL: " is kept.
TEST(RefererWithoutUser, DropsOnlyTheUserPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h:80/page", "http://h:80/page"},
      {"http://u@h:80/", "http://h:80/"},
      {"ftp://u:p@h:21/d/f", "ftp://h:21/d/f"},
      {"http://h:80/a@b", "http://h:80/a@b"},
      {"http://u:p@w@h/x", "http://h/x"},
      {"http://h", "http://h"},
      {"page.html", "page.html"},
      {"page.html?u=http://a@b/", "page.html?u=http://a@b/"},
      {"URL: http://u:p@h/x", "URL: http://h/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(referer_without_user(in), out) << in;
}

// Without an origin there is no restriction. With one, scheme, host and port must all agree; the
// host matches despite the capitals in the URL, and "example.co" shows that a common beginning is
// not enough.
TEST(CredentialsAllowed, MatchesSchemeHostAndPort) {
  parsed_url u;
  ASSERT_EQ(parseurl("http://Example.COM:8080/x", u, false), URLOK);
  EXPECT_TRUE(credentials_allowed(std::nullopt, u));
  struct origin_case {
    credential_origin origin;
    bool allowed;
  };
  const std::vector<origin_case> cases = {
      {{URLHTTP, "example.com", 8080}, true},
      {{URLHTTP, "example.com", 80}, false},
      {{URLHTTP, "example.org", 8080}, false},
      {{URLFTP, "example.com", 8080}, false},
      {{URLHTTP, "example.co", 8080}, false},
  };
  for (const origin_case& c : cases) {
    EXPECT_EQ(credentials_allowed(c.origin, u), c.allowed) << c.origin.host << ":" << c.origin.port;
  }
}

}  // namespace
}  // namespace voln
