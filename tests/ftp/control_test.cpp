/*
 * Drives the client side of an FTP control connection and checks three things: the status it
 * returns, the exact bytes it sends and what it logs. Most tests use a connected socket pair, with
 * the code under test on the near end and a scripted peer thread on the far end; the listener
 * tests use real loopback TCP. The reply parsers and argument writers need no connection and run
 * through tables. A read buffer has to be opened on the client's descriptor before any reply is
 * read, and the client end has to be closed before the peer is joined, because end of file is what
 * finishes its recording.
 */
#include "ftp/control.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/limits.h"
#include "log/log.h"
#include "net/host_cache.h"
#include "net/test_support.h"

namespace voln {
namespace {

// The server's side of a control connection: sends the greeting (when there
// is one), then answers each request line with the next scripted reply, and
// afterwards keeps recording until the client side closes. Every wait is
// bounded, so a client that sends too little cannot hang it.
class scripted_peer {
 public:
  // The descriptor is only borrowed and stays the caller's to close. The texts are moved into the
  // thread's own closure, so they outlive the arguments. An empty greeting sends nothing, which
  // suits tests that start at a command.
  void start(int fd, std::string greeting, std::vector<std::string> replies) {
    thread_ = std::thread([this, fd, greeting = std::move(greeting), replies = std::move(replies)] {
      if (!send_all(fd, greeting)) return;
      // Offset just past the last request line already answered. Two lines arriving in one read
      // are therefore answered one after the other, without waiting for more input.
      std::size_t seen = 0;
      for (const std::string& reply : replies) {
        while (received_.find('\n', seen) == std::string::npos)
          if (!read_some(fd)) return;
        seen = received_.find('\n', seen) + 1;
        if (!send_all(fd, reply)) return;
      }
      // With the script used up, further bytes are still recorded, so an unexpected extra command
      // shows up in the comparison. End of file, an error or five seconds of silence ends the
      // loop.
      while (read_some(fd)) {
      }
    });
  }
  // Call after closing the client side: every byte the client sent.
  std::string join() {
    // The check lets this run a second time from the destructor, or on a peer that was never
    // started. Joining first is also what makes received_ readable here, since the thread appends
    // to it without a lock.
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // Destroying a std::thread that is still joinable ends the process, so a test that leaves early
  // through an ASSERT depends on this join. It runs before the members go, so the thread cannot
  // append to a dead string.
  ~scripted_peer() { join(); }

 private:
  // True once the whole text is out, which for an empty text is at once. send may take only a
  // part, hence the loop, and MSG_NOSIGNAL turns a closed client into an error return where
  // SIGPIPE would kill the test process.
  static bool send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends whatever one read delivers, which may be part of a line or several lines. False means
  // five seconds without input, end of file or an error; the callers treat them alike and stop.
  bool read_some(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::thread thread_;
  // Touched only by the thread while it runs; the test reads it through join().
  std::string received_;
};

// One connection per test: control reads from the near end, and the peer, if a test starts it,
// works on the far end.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { read_buffer_open(control.rb, pair.near, 5); }
  void serve(std::string greeting, std::vector<std::string> replies) {
    peer.start(pair.far, std::move(greeting), std::move(replies));
  }
  // Closing comes first: the peer would otherwise sit in its last read until the five seconds run
  // out before join() could return.
  std::string requests() {
    pair.close_near();
    return peer.join();
  }
  // Needed for tests that start the peer but never call requests(): the peer's destructor joins
  // while the pair still exists, and with the near end open it would wait out the full poll.
  void TearDown() override { pair.close_near(); }

  // The order of these members matters. They are destroyed from the bottom up, so the peer's
  // thread has ended before the pair it reads from goes away.
  test::fresh_settings fresh;
  test::socket_pair pair;
  scripted_peer peer;
  ftp_control control;
};

// One reply text with the expected outcome of reading it.
struct reply_case {
  const char* name;
  std::string text;
  status_code status;
  std::string line;  // the final line, or what was read of the last line
  std::string echo;  // with server responses shown
};

// Only a line of three digits followed by a space ends a reply, so "220-", a bare "220" and an
// indented "230" are all read past. Either CR LF or a bare LF ends a line and is dropped from the
// result, while a CR inside the line stays. The echo writes control bytes in octal, ESC as \033
// and CR as \015, so a server cannot steer the terminal. A line cut off by the close is returned
// but not echoed, even when it already begins like a final one.
TEST_F(ControlTest, RepliesArriveByteByByte) {
  // 4 + 296 = 300 characters.
  const std::string long_line = "220 " + std::string(296, 'x');
  const std::vector<reply_case> cases = {
      {"multi-line", "220-Welcome\r\n220-Second line\r\n220 Ready\r\n", FTP_OK, "220 Ready",
       "220-Welcome\n220-Second line\n220 Ready\n"},
      {"three digits alone are not final", "220\r\n220 Ready\r\n", FTP_OK, "220 Ready", "220\n220 Ready\n"},
      {"text lines and bare LF", "230-Hello\nplain text\n  230 indented\n230 Done\n", FTP_OK, "230 Done",
       "230-Hello\nplain text\n  230 indented\n230 Done\n"},
      {"300 characters", long_line + "\r\n", FTP_OK, long_line, long_line + "\n"},
      {"control bytes are not echoed", "220 a\x1b[2J\rb\r\n", FTP_OK, "220 a\x1b[2J\rb", "220 a\\033[2J\\015b\n"},
      {"closed mid-reply", "220-Welcome\r\n220 Rea", FTP_RESPONSE_ERROR, "220 Rea", "220-Welcome\n"},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::socket_pair p;
    ftp_control ctl;
    read_buffer_open(ctl.rb, p.near, 5);
    ctl.show_replies = true;
    test::log_capture log;
    test::fragment_writer writer(p, test::bytewise(c.text));
    std::string line;
    EXPECT_EQ(ftp_read_reply(ctl, line), c.status);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(log.text(), c.echo);
    // The kept copy is compared only after success, and only up to LAST_REPLY_KEPT characters,
    // which may be shorter than the line itself.
    if (c.status == FTP_OK) {
      EXPECT_EQ(ctl.last_reply_line, c.line.substr(0, LAST_REPLY_KEPT));
    }
  }
}

// Two limits are at work: MAX_REPLY_LINE for a single line and MAX_REPLY for the reply as a whole.
// Passing either has to end the read with EMSGSIZE while the peer is still connected.
TEST_F(ControlTest, OversizedRepliesStopAtTheirLimit) {
  // Each line is 4 + 60 + 2 = 66 bytes, far below the 300 characters accepted above, so only the
  // total can stop this reply.
  std::string continuation;
  while (continuation.size() <= MAX_REPLY) continuation += "220-" + std::string(60, 'y') + "\r\n";
  struct limit_case {
    const char* name;
    std::string text;
    status_code status;
  };
  // The first case has 4 + (MAX_REPLY_LINE - 4) characters before its CR LF, exactly the limit,
  // and passes: the line end is not counted against it. The reply made of bare line ends has no
  // text at all, so it is refused only because line ends do count towards MAX_REPLY.
  const std::vector<limit_case> cases = {
      {"line at the limit", "220 " + std::string(MAX_REPLY_LINE - 4, 'a') + "\r\n", FTP_OK},
      {"line without end", "220 " + std::string(MAX_REPLY_LINE + 4096, 'a'), FTP_RESPONSE_ERROR},
      {"endless continuation lines", continuation, FTP_RESPONSE_ERROR},
      {"endless empty lines", std::string(MAX_REPLY + 4096, '\n'), FTP_RESPONSE_ERROR},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::socket_pair p;
    ftp_control ctl;
    read_buffer_open(ctl.rb, p.near, 5);
    std::vector<std::string> pieces;
    // Cuts the text into pieces of 64 KiB, the last one holding the remainder.
    for (std::size_t at = 0; at < c.text.size(); at += 64 * 1024) pieces.push_back(c.text.substr(at, 64 * 1024));
    // The peer stays open: only the limit can end these reads early.
    test::fragment_writer writer(p, pieces, false);
    std::string line;
    // Cleared so that an EMSGSIZE left by the previous case cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(ftp_read_reply(ctl, line), c.status);
    if (c.status != FTP_OK) {
      EXPECT_EQ(errno, EMSGSIZE);
    }
    // Holds for failed reads too: the caller gets at most a full line and its CR LF, never the
    // 4096 bytes of excess.
    EXPECT_LE(line.size(), MAX_REPLY_LINE + 2);
    p.close_near();  // releases a writer blocked on the unread rest
    writer.join();
  }
}

// The far end stays open and silent, so neither data nor end of file arrives. The status is the
// same as for a closed or oversized reply; errno is what tells them apart.
TEST_F(ControlTest, SilentPeerTimesOut) {
  // Opens the buffer again over the one from SetUp, with a timeout of 1 in place of 5 to keep the
  // test short.
  read_buffer_open(control.rb, pair.near, 1);
  std::string line;
  EXPECT_EQ(ftp_read_reply(control, line), FTP_RESPONSE_ERROR);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// One login dialogue; sent holds the exact bytes the server must have received by its end.
struct login_case {
  const char* name;
  std::string greeting;
  std::vector<std::string> replies;
  std::string password;
  status_code status;
  std::string sent;
};

// The first digit of each reply picks the next step: after USER, a 2 finishes the login and a 3
// asks for PASS. The same 530 means FTP_LOGIN_REFUSED after USER but FTP_LOGIN_INCORRECT after
// PASS. A greeting of 120 or 421 ends the attempt before anything is sent. A password holding CR
// LF fails with WRITE_FAILED and no byte of PASS leaves, since its tail would otherwise reach the
// server as a DELE command of its own.
TEST_F(ControlTest, LoginFollowsTheRepliesDigits) {
  const std::vector<login_case> cases = {
      {"no password needed", "220 Hi\r\n", {"230 In\r\n"}, "secret", FTP_OK, "USER joe\r\n"},
      {"password asked for", "220 Hi\r\n", {"331 Password\r\n", "230 In\r\n"}, "secret", FTP_OK,
       "USER joe\r\nPASS secret\r\n"},
      {"user refused", "220 Hi\r\n", {"530 No\r\n"}, "secret", FTP_LOGIN_REFUSED, "USER joe\r\n"},
      {"password refused", "220 Hi\r\n", {"331 Password\r\n", "530 Wrong\r\n"}, "secret", FTP_LOGIN_INCORRECT,
       "USER joe\r\nPASS secret\r\n"},
      {"greeting 120", "120 Wait\r\n", {}, "secret", FTP_SERVER_ERROR, ""},
      {"greeting 421", "421 Busy\r\n", {}, "secret", FTP_SERVER_ERROR, ""},
      {"line end in the password", "220 Hi\r\n", {"331 Password\r\n", "230 In\r\n"}, "x\r\nDELE y",
       WRITE_FAILED, "USER joe\r\n"},
  };
  // A scripted reply is sent only once a request line has come in, so the surplus "230 In" in the
  // last case is never delivered.
  for (const login_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::socket_pair p;
    ftp_control ctl;
    read_buffer_open(ctl.rb, p.near, 5);
    scripted_peer server;
    server.start(p.far, c.greeting, c.replies);
    EXPECT_EQ(ftp_login(ctl, "joe", c.password), c.status);
    p.close_near();
    EXPECT_EQ(server.join(), c.sent);
  }
}

// send is a std::function so that plain lambdas and the one capturing the PASV address fit into
// the same table.
struct command_case {
  const char* name;
  std::function<status_code(ftp_control&)> send;
  std::string reply;
  std::string sent;
  status_code status;
};

// Each case is one request and one reply on a fresh connection. The meaning of a code depends on
// the command: 550 is a missing file for CWD, RETR and LIST, REST takes 350 but not 200, and RETR
// and LIST want a 150, so a 226 at that point is an error.
TEST_F(ControlTest, CommandsClassifyTheirReply) {
  // Captured by reference in pasv_send and checked after the loop, where it holds what the
  // successful PASV case stored.
  std::array<unsigned char, 6> pasv{};
  auto type = [](ftp_control& c) { return ftp_send_type(c, 'I'); };
  auto cwd = [](ftp_control& c) { return ftp_send_cwd(c, "pub/dir"); };
  // The offset does not fit in 32 bits; cut to that size it would be sent as 705032704.
  auto rest = [](ftp_control& c) { return ftp_send_rest(c, 5000000000); };
  auto retr = [](ftp_control& c) { return ftp_send_retr(c, "file.tar"); };
  auto list = [](ftp_control& c) { return ftp_send_list(c); };
  auto pasv_send = [&pasv](ftp_control& c) { return ftp_send_pasv(c, pasv); };
  // In the last three cases a CR, LF or NUL in the argument makes the command fail before a single
  // byte is sent, so one argument can never become two commands. The NUL case passes its length
  // explicitly, as a plain literal would end at "a".
  const std::vector<command_case> cases = {
      {"TYPE 200", type, "200 Ok\r\n", "TYPE I\r\n", FTP_OK},
      {"TYPE 504", type, "504 No\r\n", "TYPE I\r\n", FTP_UNKNOWN_TYPE},
      {"CWD 250", cwd, "250-Here\r\n250 Ok\r\n", "CWD pub/dir\r\n", FTP_OK},
      {"CWD 550", cwd, "550 No\r\n", "CWD pub/dir\r\n", FTP_NO_SUCH_FILE},
      {"CWD 350", cwd, "350 Odd\r\n", "CWD pub/dir\r\n", FTP_RESPONSE_ERROR},
      {"REST 350", rest, "350 Ok\r\n", "REST 5000000000\r\n", FTP_OK},
      {"REST 502", rest, "502 No\r\n", "REST 5000000000\r\n", FTP_REST_FAILED},
      {"REST 200", rest, "200 Hm\r\n", "REST 5000000000\r\n", FTP_REST_FAILED},
      {"RETR 150", retr, "150 Opening\r\n", "RETR file.tar\r\n", FTP_OK},
      {"RETR 550", retr, "550 No\r\n", "RETR file.tar\r\n", FTP_NO_SUCH_FILE},
      {"RETR 226", retr, "226 Done\r\n", "RETR file.tar\r\n", FTP_RESPONSE_ERROR},
      {"RETR 425", retr, "425 No data\r\n", "RETR file.tar\r\n", FTP_RESPONSE_ERROR},
      {"LIST 150", list, "150 Opening\r\n", "LIST\r\n", FTP_OK},
      {"LIST 550", list, "550 No\r\n", "LIST\r\n", FTP_NO_SUCH_FILE},
      {"LIST 226", list, "226 Done\r\n", "LIST\r\n", FTP_RESPONSE_ERROR},
      {"PASV 500", pasv_send, "500 No\r\n", "PASV\r\n", FTP_PASV_REFUSED},
      {"PASV 227 unparsable", pasv_send, "227 Passive\r\n", "PASV\r\n", FTP_BAD_PASV},
      {"PASV 227", pasv_send, "227 Entering Passive Mode (127,0,0,1,4,1)\r\n", "PASV\r\n", FTP_OK},
      {"CR LF in a directory", [](ftp_control& c) { return ftp_send_cwd(c, "a\r\nDELE b"); },
       "250 Ok\r\n", "", WRITE_FAILED},
      {"LF in a file name", [](ftp_control& c) { return ftp_send_retr(c, "a\nb"); },
       "150 Ok\r\n", "", WRITE_FAILED},
      {"NUL in a file name",
       [](ftp_control& c) { return ftp_send_retr(c, std::string_view("a\0b", 3)); },
       "150 Ok\r\n", "", WRITE_FAILED},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::socket_pair p;
    ftp_control ctl;
    read_buffer_open(ctl.rb, p.near, 5);
    scripted_peer server;
    // No greeting here: the reply read by the command has to be the answer to that command.
    server.start(p.far, "", {c.reply});
    EXPECT_EQ(c.send(ctl), c.status);
    p.close_near();
    EXPECT_EQ(server.join(), c.sent);
  }
  const std::array<unsigned char, 6> expected = {127, 0, 0, 1, 4, 1};
  EXPECT_EQ(pasv, expected);
}

// Parentheses are optional, but six numbers separated by commas are not. Each number is kept
// modulo 256, so 260 comes out as 260 - 256 = 4.
TEST(ParsePasvReply, TakesSixNumbersAfterTheCode) {
  struct pasv_case {
    const char* line;
    status_code status;
    std::array<unsigned char, 6> address;
  };
  const std::vector<pasv_case> cases = {
      {"227 Entering Passive Mode (192,168,0,1,4,1)", FTP_OK, {192, 168, 0, 1, 4, 1}},
      {"227 =192,168,0,1,4,1", FTP_OK, {192, 168, 0, 1, 4, 1}},
      {"227 192,168,0,1,4,1.", FTP_OK, {192, 168, 0, 1, 4, 1}},
      {"227 (260,168,0,1,4,1)", FTP_OK, {4, 168, 0, 1, 4, 1}},
      {"227 (192,168,0,1,4)", FTP_BAD_PASV, {}},
      {"227 (192,168,0,1,4 1)", FTP_BAD_PASV, {}},
      {"227 Entering Passive Mode", FTP_BAD_PASV, {}},
      {"227", FTP_BAD_PASV, {}},
  };
  for (const pasv_case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts zeroed, and the failing cases expect zeros back: even after five good numbers a
    // failed parse leaves the caller's array untouched.
    std::array<unsigned char, 6> address{};
    EXPECT_EQ(parse_pasv_reply(c.line, address), c.status);
    EXPECT_EQ(address, c.address);
  }
}

// The code must be 257 and the directory must be quoted, closed and start with a slash. A doubled
// quote inside stands for a single one. Anything else gives no directory instead of a guess.
TEST(ParsePwdReply, TakesTheQuotedAbsoluteDirectory) {
  // The length of 10 in the last case takes in the closing quote, so the embedded NUL is the only
  // reason left for refusing it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"257 \"/\" is the current directory", "/"},
      {"257 \"/home/ann\"", "/home/ann"},
      {"257 \"/a \"\"quoted\"\" b\" created", "/a \"quoted\" b"},
      {"257 \"DISK$USERS:[ANN]\" is current", std::nullopt},  // not a path CWD can be given
      {"257 \"\"", std::nullopt},
      {"257 \"/no end", std::nullopt},
      {"257 /unquoted", std::nullopt},
      {"250 \"/\"", std::nullopt},
      {std::string("257 \"/a\0b\"", 10), std::nullopt},
  };
  for (const auto& [line, directory] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_pwd_reply(line), directory);
  }
}

// The port follows three equal delimiters and is closed by a fourth of the same kind, with nothing
// between the first three. The delimiter is the server's choice but not a digit: "1116441" could
// otherwise be read as port 644 between ones. Valid ports run from 1 to 65535.
TEST(ParseEpsv, TakesThePortBetweenTheDelimiters) {
  struct epsv_case {
    const char* line;
    status_code status;
    std::uint16_t port;
  };
  const std::vector<epsv_case> cases = {
      {"229 Entering Extended Passive Mode (|||6446|)", FTP_OK, 6446},
      {"229 (!!!65535!)", FTP_OK, 65535},
      {"229 ok (|||1|).", FTP_OK, 1},
      {"229 (|||0|)", FTP_BAD_PASV, 0},
      {"229 (|||65536|)", FTP_BAD_PASV, 0},
      {"229 (|||6446)", FTP_BAD_PASV, 0},
      {"229 (|||6446!)", FTP_BAD_PASV, 0},
      {"229 (||6446|)", FTP_BAD_PASV, 0},
      {"229 (|2|::1|6446|)", FTP_BAD_PASV, 0},
      {"229 (1116441)", FTP_BAD_PASV, 0},
      {"229 (||||)", FTP_BAD_PASV, 0},
      {"229 Entering Extended Passive Mode", FTP_BAD_PASV, 0},
      {"229", FTP_BAD_PASV, 0},
  };
  for (const epsv_case& c : cases) {
    SCOPED_TRACE(c.line);
    // Zero is never a valid result, so it also shows that a failed parse stored nothing.
    std::uint16_t port = 0;
    EXPECT_EQ(parse_epsv_reply(c.line, port), c.status);
    EXPECT_EQ(port, c.port);
  }
}

// The family is 1 for IPv4 and 2 for IPv6. The address is written in its plain form, so brackets
// and capitals in the input disappear.
TEST(EprtArgument, NamesTheFamilyAddressAndPort) {
  EXPECT_EQ(eprt_argument(*numeric_host("::1"), 6446), "|2|::1|6446|");
  EXPECT_EQ(eprt_argument(*numeric_host("[2001:DB8::1]"), 21), "|2|2001:db8::1|21|");
  EXPECT_EQ(eprt_argument(*numeric_host("10.0.0.2"), 1025), "|1|10.0.0.2|1025|");
}

// Over an IPv6 control connection the listener opens on its local address
// and EPRT announces it.
TEST(SendPort, AnnouncesAnIPv6ListenerWithEprt) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  test::fresh_settings fresh;
  const ip_address loopback = *numeric_host("::1");
  socket_fd server(::socket(AF_INET6, SOCK_STREAM, 0));
  socklen_t length = 0;
  // Port 0 lets the system pick a free one; getsockname below finds out which.
  sockaddr_storage at = to_sockaddr(loopback, 0, length);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&at), length), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  // getsockname reads this as the buffer size and overwrites it with the address size, so it is
  // set back to the full storage first.
  length = sizeof at;
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  std::uint16_t server_port = 0;
  from_sockaddr(reinterpret_cast<sockaddr*>(&at), &server_port);

  host_cache hosts;
  socket_fd client;
  // The listen backlog completes the connection before accept is called, which lets one thread
  // play both ends.
  ASSERT_EQ(net_connect(hosts, "[::1]", server_port, client), CONNECT_OK);
  socket_fd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);

  ftp_control control;
  read_buffer_open(control.rb, client.get(), 5);
  scripted_peer peer;
  peer.start(accepted.get(), "", {"200 Ok\r\n"});
  data_listener listener;
  // Blocks until the 200 has been read, so the peer has to be running already.
  ASSERT_EQ(ftp_send_port(control, listener), FTP_OK);
  std::uint16_t port = 0;
  EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&listener.address), &port), loopback);
  // Ends the peer's recording; control keeps only the descriptor number and must not be used after
  // this.
  client.reset();
  EXPECT_EQ(peer.join(), "EPRT |2|::1|" + std::to_string(port) + "|\r\n");

  socket_fd data;
  // Connecting succeeds without an accept, which is enough to prove that the announced port
  // listens.
  EXPECT_EQ(net_connect(hosts, "[::1]", port, data), CONNECT_OK);
}

// The port goes out high byte first: 1025 = 4 * 256 + 1 becomes "4,1".
TEST(PortArgument, WritesAddressThenPortBytes) {
  EXPECT_EQ(port_argument({10, 0, 0, 2}, 1025), "10,0,0,2,4,1");
  EXPECT_EQ(port_argument({255, 255, 255, 255}, 65535), "255,255,255,255,255,255");
}

// A TCP control connection whose client end is bound to 127.0.0.3, so that
// the listener's address shows whether it came from the control connection.
TEST(SendPort, ListensOnTheControlConnectionsLocalAddress) {
  // Both answers leave the listener open, so the address checks below hold for a rejected PORT as
  // well.
  test::fresh_settings fresh;
  for (const char* reply : {"200 Ok\r\n", "500 No\r\n"}) {
    SCOPED_TRACE(reply);
    socket_fd server(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);

    socket_fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.3", &from.sin_addr), 1);
    // Has to happen before connect, or the system would choose the source address and the
    // listener's address would prove nothing.
    ASSERT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socket_fd accepted(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);

    ftp_control control;
    read_buffer_open(control.rb, client.get(), 5);
    scripted_peer peer;
    peer.start(accepted.get(), "", {reply});
    data_listener listener;
    const status_code status = ftp_send_port(control, listener);
    EXPECT_EQ(status, reply[0] == '2' ? FTP_OK : FTP_PORT_REJECTED);

    sockaddr_in bound{};
    length = sizeof bound;
    ASSERT_TRUE(listener.sock);
    ASSERT_EQ(::getsockname(listener.sock.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, from.sin_addr.s_addr);
    const std::uint16_t port = ntohs(bound.sin_port);
    client.reset();
    // The expected command is built from the port the listener really has, with port_argument,
    // which has its own test above.
    EXPECT_EQ(peer.join(), "PORT " + port_argument({127, 0, 0, 3}, port) + "\r\n");

    // The announced port really listens.
    socket_fd data(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(data.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  }
}

// The failure comes before any socket is opened or byte is sent, so the scripted 200 is never
// used.
TEST_F(ControlTest, PortWithoutAnInternetLocalAddressSendsNothing) {
  serve("", {"200 Ok\r\n"});
  data_listener listener;
  EXPECT_EQ(ftp_send_port(control, listener), HOST_NOT_FOUND);
  EXPECT_FALSE(listener.sock);
  EXPECT_EQ(requests(), "");
}

// The PASS line is logged with a fixed text in place of the password, however the echo was
// switched on. With both switches on the dialogue still appears once, exactly as with server
// responses alone; debug alone puts an empty line before each request, and with neither nothing is
// logged.
TEST_F(ControlTest, EchoMasksThePassword) {
  struct echo_case {
    int serverresponse;
    bool debug;
    std::string log;
  };
  const std::vector<echo_case> cases = {
      {1, false, "220 Hi\n--> USER joe\r\n\n331 Password\n--> PASS Aghgsf Saxgl!\n230 In\n"},
      {1, true, "220 Hi\n--> USER joe\r\n\n331 Password\n--> PASS Aghgsf Saxgl!\n230 In\n"},
      {0, true, "220 Hi\n\n--> USER joe\r\n\n331 Password\n\n--> PASS Aghgsf Saxgl!\n230 In\n"},
      {0, false, ""},
  };
  for (const echo_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "serverresponse " << c.serverresponse << " debug " << c.debug);
    test::socket_pair p;
    ftp_control ctl;
    read_buffer_open(ctl.rb, p.near, 5);
    scripted_peer server;
    server.start(p.far, "220 Hi\r\n", {"331 Password\r\n", "230 In\r\n"});
    ctl.show_replies = c.serverresponse != 0;
    log_set_debug(c.debug);
    test::log_capture log;
    EXPECT_EQ(ftp_login(ctl, "joe", "secret@example.org"), FTP_OK);
    EXPECT_EQ(log.text(), c.log);
    p.close_near();
    // The masking concerns the log only: the server still has to get the real password.
    EXPECT_EQ(server.join(), "USER joe\r\nPASS secret@example.org\r\n");
  }
}

}  // namespace
}  // namespace voln
