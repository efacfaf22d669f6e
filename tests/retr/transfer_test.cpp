/*
 * Checks the progress displays, the rate text and the copying of a body from a socket to a file.
 * The display tests feed byte counts through a transfer_context and compare the captured log text
 * byte for byte. The copy tests put bytes on a socket pair, often with some already taken into a
 * read_buffer, run copy_body or a pump_body with its own decoders, then compare the result code,
 * the byte count and the stored bytes. The log's verbosity and terminal width outlive a test, so
 * the fixtures that change them put them back in TearDown.
 */
#include "retr/transfer.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/options.h"
#include "net/read_buffer.h"
#include "net/test_support.h"
#include "retr/body_decoder.h"
#include "retr/body_sink.h"
#include "retr/body_source.h"
#include "retr/rate_limit.h"

namespace voln {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One full default-style line of new data.
const std::string dots_line = repeat(" ..........", 5);

// The tests change opt after ctx is built and expect the change to show in the next call, so ctx
// has to refer to opt and not hold a copy. Members are built in the order they are declared, so
// opt and run must stay above ctx.
class ProgressTest : public ::testing::Test {
 protected:
  options opt;
  run_state run;
  transfer_context ctx{opt, run};
  test::log_capture log;
};

// The return value tells whether a call drew a dot: a start at 0 draws only the label, 1,023 bytes
// fall short of a 1,024-byte dot, and one byte more completes it. A line is 50 dots, 51,200 bytes,
// which is 5.12 percent of 1,000,000 and shows as 5.
TEST_F(ProgressTest, FreshTransferOfKnownSize) {
  EXPECT_FALSE(progress_dots(ctx, 0, 1000000, true));
  EXPECT_TRUE(progress_dots(ctx, 51200, 1000000, false));
  EXPECT_FALSE(progress_dots(ctx, 1023, 1000000, false));
  EXPECT_TRUE(progress_dots(ctx, 1, 1000000, false));
  EXPECT_EQ(log.text(), "\n    0K ->" + dots_line + " [ 5%]\n   50K -> .");
  // No call may return with the flush of the log still held.
  EXPECT_FALSE(log_flush_is_held());
}

// 120,000 bytes are two whole lines (102,400) and 17,600 bytes more. Those give 17 commas (17,408
// bytes) and leave 192, so the first new dot needs only 832 bytes: 831 draw nothing and the next
// one does.
TEST_F(ProgressTest, ContinuedTransferSkipsWholeLinesAndDrawsTheRestWithCommas) {
  EXPECT_TRUE(progress_dots(ctx, 120000, 0, true));
  // 192 bytes of the old data wait in the first dot of the new.
  EXPECT_FALSE(progress_dots(ctx, 831, 0, false));
  EXPECT_TRUE(progress_dots(ctx, 1, 0, false));
  EXPECT_EQ(log.text(), "\n          [ skipping 100K ]\n  100K -> ,,,,,,,,,, ,,,,,,,.");
}

// 3,000 bytes are two commas and 952 bytes left over, so no whole line is there to skip and the
// label stays at 0K.
TEST_F(ProgressTest, StartInsideTheFirstLineHasNoSkippingLine) {
  EXPECT_TRUE(progress_dots(ctx, 3000, 0, true));
  EXPECT_EQ(log.text(), "\n    0K -> ,,");
}

// An expected size of 0 means the size is not known. Three full lines arrive in one call, and the
// label of the fourth is drawn as soon as the third is full.
TEST_F(ProgressTest, UnknownSizeNeverShowsAPercentage) {
  progress_dots(ctx, 0, 0, true);
  progress_dots(ctx, 3 * 51200, 0, false);
  EXPECT_EQ(log.text(), "\n    0K ->" + dots_line + "\n   50K ->" + dots_line + "\n  100K ->" +
                            dots_line + "\n  150K ->");
}

// The percentage has a fixed width of six characters, so 100 takes the place of the leading space.
// The label of the next line is drawn even though the transfer ends exactly there.
TEST_F(ProgressTest, LinesEndingAtTheExpectedSize) {
  progress_dots(ctx, 0, 102400, true);
  progress_dots(ctx, 102400, 102400, false);
  EXPECT_EQ(log.text(),
            "\n    0K ->" + dots_line + " [50%]\n   50K ->" + dots_line + "[100%]\n  100K ->");
}

// Offsets and line counts need 64 bits here. 104,857 lines of 50K make the label 5242850K, and the
// 30,730 bytes left give 30 commas with 10 bytes over.
TEST_F(ProgressTest, OffsetsBeyondFourGigabytes) {
  const std::int64_t offset = 5368709130;  // 5 GiB + 10
  progress_dots(ctx, offset, 6 * 1073741824LL, true);
  // 104857 full lines are skipped; 30730 bytes remain in the current line.
  EXPECT_EQ(log.text(), "\n          [ skipping 5242850K ]\n5242850K -> " + repeat(",", 10) + " " +
                            repeat(",", 10) + " " + repeat(",", 10));
}

// The context is reused from one style to the next, so a call with true as its last argument must
// clear what the style before left behind. A line's label is its byte offset in K: for binary,
// 8,192 times 64 is 524,288 bytes, or 512K.
TEST_F(ProgressTest, EveryDotStyle) {
  struct style_case {
    const char* name;
    std::int64_t dotbytes;
    int spacing;
    int in_line;
    std::string output;  // for one full line out of two
  };
  const std::vector<style_case> cases = {
      {"default", 1024, 10, 50, "\n    0K ->" + repeat(" ..........", 5) + " [50%]\n   50K ->"},
      {"binary", 8192, 16, 64, "\n    0K ->" + repeat(" ................", 4) + " [50%]\n  512K ->"},
      {"mega", 65536, 8, 48, "\n    0K ->" + repeat(" ........", 6) + " [50%]\n 3072K ->"},
      {"giga", 1048576, 8, 64, "\n    0K ->" + repeat(" ........", 8) + " [50%]\n65536K ->"},
      {"micro", 128, 8, 48, "\n    0K ->" + repeat(" ........", 6) + " [50%]\n    6K ->"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::log_capture style_log;
    opt.dotbytes = c.dotbytes;
    opt.dotspacing = c.spacing;
    opt.dotsinline = c.in_line;
    const std::int64_t line = c.dotbytes * c.in_line;
    progress_dots(ctx, 0, 2 * line, true);
    progress_dots(ctx, line, 2 * line, false);
    EXPECT_EQ(style_log.text(), c.output);
  }
}

// The display drawn one dot at a time, the plain way, to hold the real one to.
std::string reference_dots(std::int64_t dot_bytes, int spacing, int in_line, std::int64_t expected,
                           const std::vector<std::int64_t>& pieces) {
  char label[64];
  std::string out = "\n    0K ->";
  std::int64_t accumulated = 0, lines = 0;
  int dots = 0;
  for (std::int64_t piece : pieces) {
    // Bytes short of a dot stay in accumulated for the next piece, which makes the picture depend
    // on the running total and not on how it was cut up.
    for (accumulated += piece; accumulated >= dot_bytes; accumulated -= dot_bytes) {
      if (dots % spacing == 0) out += ' ';
      out += '.';
      // The continue still runs the loop's subtraction, so a dot inside a line uses up its bytes
      // like one at the end of a line.
      if (++dots < in_line) continue;
      dots = 0;
      ++lines;
      // The product is taken in 128 bits and the division drops the fraction. The divisor cannot
      // be 0 here: a line has been completed, and the caller's expected size is at least the sum
      // of the pieces.
      const auto percent = static_cast<std::int64_t>(static_cast<__int128>(dot_bytes) * in_line * 100 * lines / expected);
      std::snprintf(label, sizeof label, percent == 100 ? "[100%%]" : " [%2lld%%]", static_cast<long long>(percent));
      out += label;
      // The label also drops fractions: with 100-byte dots, 13 to a line, the first lines end at
      // 1,300, 2,600 and 3,900 bytes and give 1K, 2K and 3K.
      std::snprintf(label, sizeof label, "\n%5lldK ->", static_cast<long long>(lines * dot_bytes * in_line / 1024));
      out += label;
    }
  }
  return out;
}

// Feeds the same pieces to progress_dots and to reference_dots for styles that include sizes not a
// multiple of 1,024 and a line of a single one-byte dot, and wants the same text from both.
TEST_F(ProgressTest, PiecesOfAnySizeDrawWhatOneDotAtATimeWould) {
  struct style_case {
    std::int64_t dotbytes;
    int spacing;
    int in_line;
  };
  // The seed is fixed and the standard defines this generator's output, so a failure comes back
  // with the same pieces on the next run.
  std::mt19937_64 random(7);
  for (const auto& c : std::vector<style_case>{{1024, 10, 50}, {8192, 16, 64}, {128, 8, 48}, {100, 7, 13},
                                               {1, 1, 1}, {1000, 3, 50}}) {
    SCOPED_TRACE(testing::Message() << c.dotbytes << "/" << c.spacing << "/" << c.in_line);
    opt.dotbytes = c.dotbytes;
    opt.dotspacing = c.spacing;
    opt.dotsinline = c.in_line;
    std::vector<std::int64_t> pieces;
    std::int64_t total = 0;
    for (int i = 0; i < 200; ++i) {
      // Mostly small pieces, now and then several lines at once.
      const std::int64_t most = random() % 8 == 0 ? c.dotbytes * c.in_line * 5 : c.dotbytes * 3;
      // The added 1 makes the upper limit reachable, and 0 is possible too, so empty pieces are
      // tried as well. For the first style the limit is 3,072 bytes, or 256,000 about one time in
      // eight.
      pieces.push_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(most + 1)));
      total += pieces.back();
    }
    // Never less than the total, so no percentage goes above 100.
    const std::int64_t expected = total + static_cast<std::int64_t>(random() % 100000);
    test::log_capture style_log;
    progress_dots(ctx, 0, expected, true);
    for (std::int64_t piece : pieces) progress_dots(ctx, piece, expected, false);
    EXPECT_EQ(style_log.text(), reference_dots(c.dotbytes, c.spacing, c.in_line, expected, pieces));
  }
}

// Only coming back, with the flush not held, is checked. A dot of 0 bytes could otherwise be a
// division by zero or a loop that makes no progress, and the resumed start takes the skipping path
// through the same values.
TEST_F(ProgressTest, DegenerateStylesNeitherCrashNorHang) {
  struct degenerate_case {
    std::int64_t dotbytes;
    int spacing;
    int in_line;
  };
  for (const auto& c : std::vector<degenerate_case>{{0, 10, 50}, {-5, 10, 50}, {1024, 0, 50},
                                                    {1024, 10, 0}, {1024, -3, -3}}) {
    opt.dotbytes = c.dotbytes;
    opt.dotspacing = c.spacing;
    opt.dotsinline = c.in_line;
    progress_dots(ctx, 200000, 400000, true);
    progress_dots(ctx, 200000, 400000, false);
  }
  EXPECT_FALSE(log_flush_is_held());
}

// The display as copy_body drives it, with the bar asked for.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt.verbose = 1;
    opt.progress = 1;
  }
  // The terminal width belongs to the log and not to the fixture; left set, it would make later
  // tests draw a bar.
  void TearDown() override { log_set_terminal(0); }
  // One body of `length` bytes in pieces of `piece`, resumed at `offset`.
  void run_body(std::int64_t offset, std::int64_t length, std::int64_t piece) {
    progress_start(ctx, offset, length);
    // The last piece is cut to what is left, so the counts add up to length exactly. For 3,000 to
    // 307,200 in steps of 7,000 that is 43 whole pieces and one of 3,200.
    for (std::int64_t at = offset; at < length; at += piece) progress_add(ctx, std::min(piece, length - at), length);
    progress_end(ctx);
  }
  options opt;
  run_state run;
  transfer_context ctx{opt, run};
};

TEST_F(DisplayTest, OffATerminalTheBarIsTheDotDisplayByteForByte) {
  std::string dots, fallen_back;
  {
    test::log_capture log;
    opt.progress = 0;
    run_body(3000, 307200, 7000);
    dots = log.text();
  }
  {
    test::log_capture log;
    opt.progress = 1;
    run_body(3000, 307200, 7000);
    fallen_back = log.text();
  }
  // Shows that the display really ran to its end, since two empty logs would be equal too. 307,200
  // bytes are exactly six lines, which is why a 100 percent label is there to find.
  EXPECT_NE(dots.find("[100%]"), std::string::npos);
  EXPECT_EQ(fallen_back, dots);
}

// A line on a terminal of 60 columns takes at most 59. The first line is wiped by a carriage
// return, 59 spaces and another return before the final one is drawn in its place.
TEST_F(DisplayTest, OnATerminalOneLineIsRedrawnAndTheFinalOneKept) {
  test::log_capture log;
  log_set_terminal(60);
  // Faster than a redraw is due: only the first line and the final one.
  run_body(0, 1000, 100);
  const std::string blank = "\r" + std::string(59, ' ') + "\r";
  const std::string text = log.text();
  // The comparison stops before the final rate, which depends on the real clock. The first line
  // can be compared whole because it has no rate yet.
  const std::string drawn = "\n\r  0% [>                        ]     0   --.-KB/s eta --   " + blank +
                            "100% [=========================] 1,000 ";
  EXPECT_EQ(text.substr(0, drawn.size()), drawn);
  // The final line ends where its figures do, and the display with a blank line.
  EXPECT_EQ(text.substr(text.size() - 4), "0s\n\n");
  EXPECT_EQ(text.find(" ->"), std::string::npos);
}

TEST_F(DisplayTest, ALogMovedOffTheTerminalGoesOnWithDots) {
  test::log_capture log;
  log_set_terminal(60);
  progress_start(ctx, 0, 1000000);
  progress_add(ctx, 150000, 1000000);
  // As a log move does: the terminal is gone at the next piece, redraw due
  // or not.
  log_set_terminal(0);
  // True because this piece drew a dot. The 150,000 bytes from before the move are 100K skipped,
  // 46 commas and 496 bytes over, so this piece and the next complete one dot each.
  EXPECT_TRUE(progress_add(ctx, 1024, 1000000));
  EXPECT_FALSE(ctx.bar_shown);
  progress_add(ctx, 1024, 1000000);
  progress_end(ctx);
  const std::string text = log.text();
  // The bytes so far in commas, as for a resumed file; the new ones in dots.
  const std::string dots_from =
      "\n          [ skipping 100K ]\n  100K ->" + repeat(" ,,,,,,,,,,", 4) + " ,,,,,,..\n\n";
  ASSERT_GE(text.size(), dots_from.size());
  // Only the tail is compared, because the bar's own drawing comes before it in the same log.
  EXPECT_EQ(text.substr(text.size() - dots_from.size()), dots_from);
}

// A time of 0 ms counts as 1 ms, so one byte gives 1000.00 B/s and nothing is divided by zero. The
// unit changes at 1,024 and not at 1,000, and 5 GiB in a second is still given in MB.
TEST(RateText, Units) {
  struct rate_case {
    std::int64_t bytes;
    std::int64_t ms;
    const char* text;
  };
  const std::vector<rate_case> cases = {
      {500, 1000, "500.00 B/s"},
      {2048, 1000, "2.00 KB/s"},
      {1, 0, "1000.00 B/s"},
      {3 * 1048576, 1000, "3.00 MB/s"},
      {1023, 1000, "1023.00 B/s"},
      {5368709120LL, 1000, "5120.00 MB/s"},
      {0, 0, "0.00 B/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rate_text(c.bytes, c.ms), c.text);
  }
}

// A temporary output file, read back whole.
struct output_file {
  std::FILE* stream = std::tmpfile();
  ~output_file() {
    if (stream) std::fclose(stream);
  }
  // The flush brings out what stdio still holds, and the rewind is what C asks for between writing
  // a stream and reading it.
  std::string contents() {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
    return text;
  }
};

class CopyBodyTest : public ::testing::Test {
 protected:
  // Terse verbosity keeps the progress display out of these tests; the ones that want it turn it
  // on themselves. The timeout bounds a copy that would otherwise wait for bytes that do not come.
  void SetUp() override {
    opt.timeout = 5;
    log_set_verbosity(verbosity::terse);
  }
  void TearDown() override { log_set_verbosity(verbosity::verbose); }
  options opt;
  run_state run;
  transfer_context ctx{opt, run};
  test::socket_pair pair;
  output_file out;
};

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 7,936 + 1, whose low byte is 1. A block that is lost, doubled or out of place therefore shows in
// the comparison.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

TEST_F(CopyBodyTest, BufferedBytesComeFirstThenTheSocket) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string body = patterned(100000);
  test::fragment_writer writer(pair, {head + body.substr(0, 10), body.substr(10)});
  read_buffer rb;
  // Takes the head off one byte at a time, so that body bytes which arrived with it stay in the
  // buffer for copy_body.
  read_buffer_open(rb, pair.near, 5);
  char c = 0;
  for (std::size_t i = 0; i < head.size(); ++i) ASSERT_EQ(read_buffer_getc(rb, c), 1);

  // Starts at -1 to show that copy_body sets the count from the offset, here 7 + 100,000, and does
  // not add to what was there.
  std::int64_t bytes = -1;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 7, 0, &rb), copy_result::done);
  EXPECT_EQ(bytes, 7 + static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(out.contents() == body);
}

TEST_F(CopyBodyTest, ABoundedBodyLeavesWhatFollowsItForTheNextAnswer) {
  // The connection carries "head", the body, then the next answer; what the
  // read buffer took ahead ends before, at, or after the body's end.
  const std::string head = "HEAD\n";
  const std::string body = patterned(3000);
  const std::string next = "NEXT ANSWER";
  struct bound_case {
    std::size_t ahead;  // bytes of body and next answer the buffer read with the head
    std::int64_t offset;
  };
  for (const bound_case c : {bound_case{10, 0}, bound_case{body.size(), 0},
                             bound_case{body.size() + 4, 5}, bound_case{0, 0}}) {
    SCOPED_TRACE(c.ahead);
    test::socket_pair link;
    const std::string wire = body + next;
    const std::string first = head + wire.substr(0, c.ahead);
    ASSERT_EQ(write(link.far, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    read_buffer rb;
    read_buffer_open(rb, link.near, 5);
    for (char ch = 0; ch != '\n';) ASSERT_EQ(read_buffer_getc(rb, ch), 1);
    // The case depends on this: the buffer must hold exactly these bytes. The rest of the wire is
    // written only afterwards, so that the buffer cannot take more of it.
    ASSERT_EQ(rb.remaining, c.ahead);
    const std::string rest_of_wire = wire.substr(c.ahead);
    ASSERT_EQ(write(link.far, rest_of_wire.data(), rest_of_wire.size()), static_cast<ssize_t>(rest_of_wire.size()));
    output_file file;
    std::int64_t bytes = 0;
    // The stop is a position in the whole file, not a length: a resume at 5 with 3,000 bytes to
    // come stops at 3,005.
    const std::int64_t stop_at = c.offset + static_cast<std::int64_t>(body.size());
    EXPECT_EQ(copy_body(ctx, link.near, file.stream, bytes, c.offset, 0, &rb, stop_at), copy_result::done);
    EXPECT_EQ(bytes, stop_at);
    EXPECT_TRUE(file.contents() == body);
    std::string rest;
    // Reads through the same buffer, because with four bytes ahead "NEXT" is in the buffer and "
    // ANSWER" is still in the socket.
    for (char ch; rest.size() < next.size() && read_buffer_getc(rb, ch) == 1;) rest += ch;
    EXPECT_EQ(rest, next);
  }
}

// The offset already equals the stop, so the copy must finish without touching the socket: the
// plain read afterwards still finds the four bytes.
TEST_F(CopyBodyTest, ABodyOfNoBytesReadsNothing) {
  ASSERT_EQ(write(pair.far, "NEXT", 4), 4);
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 4, 0, nullptr, 4), copy_result::done);
  EXPECT_EQ(bytes, 4);
  EXPECT_EQ(out.contents(), "");
  char text[8];
  EXPECT_EQ(read(pair.near, text, sizeof text), 4);
}

// Upper-cases what it gets and notes that the chain was ended.
class upper_row final : public body_decoder {
 public:
  explicit upper_row(bool& finished) : finished_(finished) {}
  bool decode(std::string_view piece, body_writer& next) override {
    std::string out(piece);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return next.write(out);
  }
  bool finish(body_writer&) override {
    finished_ = true;
    return true;
  }

 private:
  bool& finished_;
};

// The sinks stand behind the decoder, so the count is of decoded bytes: 6 from the read buffer and
// 15 from the socket make 21. The finish call must reach the decoder once the source has ended.
TEST_F(CopyBodyTest, TheReadAheadAndTheSocketBothGoThroughTheDecoders) {
  test::fragment_writer writer(pair, {"head\nahead ", "from the socket"});
  read_buffer rb;
  read_buffer_open(rb, pair.near, 5);
  for (char ch = 0; ch != '\n';) ASSERT_EQ(read_buffer_getc(rb, ch), 1);
  std::int64_t bytes = 0;
  file_sink file(out.stream);
  count_sink count(bytes);
  sink_set sinks;
  sinks.add(file);
  sinks.add(count);
  decoder_chain chain(sinks);
  bool finished = false;
  chain.add(std::make_unique<upper_row>(finished));
  body_source source = body_source_open(pair.near, &rb, -1, 5);
  EXPECT_EQ(pump_body(ctx, source, chain), copy_result::done);
  EXPECT_EQ(out.contents(), "AHEAD FROM THE SOCKET");
  EXPECT_EQ(bytes, 21);
  EXPECT_TRUE(finished);
}

// Passes bytes on up to a '.', which ends its body; a '!' it cannot decode.
class dot_ended_row final : public body_decoder {
 public:
  bool decode(std::string_view piece, body_writer& next) override {
    // What follows the '.' is accepted and dropped, so later pieces are no error.
    if (ended_) return true;
    const std::size_t dot = piece.find('.');
    // Without a dot the position is npos and substr gives the whole piece. The search for '!'
    // looks only at this part, so one after the '.' does no harm, while one before it fails the
    // piece before a byte is passed on.
    const std::string_view mine = piece.substr(0, dot);
    if (mine.find('!') != std::string_view::npos) return false;
    ended_ = dot != std::string_view::npos;
    return next.write(mine);
  }
  // A body that stops before its '.' is incomplete, and finish reports that as a failure.
  bool finish(body_writer&) override { return ended_; }
  bool complete() const override { return ended_; }

 private:
  bool ended_ = false;
};

TEST_F(CopyBodyTest, ABodyThatEndsByItsFramingIsNotWaitedPastAndRowFaultsAreTheirOwn) {
  // The far end stays open: a pump that waited past the end would time out
  // and say read_error.
  struct row_case {
    std::vector<std::string> pieces;  // the first comes read ahead with "head\n"
    copy_result result;
    std::string stored;
    std::int64_t taken;  // bytes the source handed out
  };
  // Taken counts what left the source, not what was stored: "all.after" hands out 9 bytes though
  // only 3 are kept, and "x!y" hands out 3 and stores none.
  const std::vector<row_case> cases = {
      {{"head\nab", "cd."}, copy_result::done, "abcd", 5},
      {{"head\nall.after"}, copy_result::done, "all", 9},
      {{"head\n", "x!y"}, copy_result::decode_error, "", 3},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.stored);
    test::socket_pair link;
    opt.timeout = 2;
    ASSERT_EQ(write(link.far, c.pieces[0].data(), c.pieces[0].size()), static_cast<ssize_t>(c.pieces[0].size()));
    read_buffer rb;
    read_buffer_open(rb, link.near, 2);
    for (char ch = 0; ch != '\n';) ASSERT_EQ(read_buffer_getc(rb, ch), 1);
    for (std::size_t i = 1; i < c.pieces.size(); ++i)
      ASSERT_EQ(write(link.far, c.pieces[i].data(), c.pieces[i].size()), static_cast<ssize_t>(c.pieces[i].size()));
    output_file file;
    std::int64_t bytes = 0;
    file_sink sink(file.stream);
    count_sink count(bytes);
    sink_set sinks;
    sinks.add(sink);
    sinks.add(count);
    decoder_chain chain(sinks);
    chain.add(std::make_unique<dot_ended_row>());
    body_source source = body_source_open(link.near, &rb, -1, 2);
    EXPECT_EQ(pump_body(ctx, source, chain), c.result);
    EXPECT_EQ(file.contents(), c.stored);
    EXPECT_EQ(source.taken, c.taken);
    EXPECT_EQ(chain.complete(), c.result == copy_result::done);
  }
}

TEST_F(CopyBodyTest, ABodyOfManyBuffersArrivesWholeAndInOrder) {
  // Bursts and pauses: some pieces fill the buffer, some leave it part full.
  const std::string body = patterned(5 * TRANSFER_BUFFER_SIZE / 2 + 12345);
  std::vector<std::string> pieces;
  // Lengths run 1, 7, 49 and so on, reduced modulo the buffer size plus 3. A length of 0 would
  // keep the loop from ending; powers of 7 reach 0 only when that modulus is itself a power of 7,
  // which matters if the buffer size changes. The last substr is cut at the body's end.
  for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 7 % (TRANSFER_BUFFER_SIZE + 3))
    pieces.push_back(body.substr(at, n));
  test::fragment_writer writer(pair, pieces);
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 0, 0, nullptr), copy_result::done);
  EXPECT_EQ(bytes, static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(out.contents() == body);
}

TEST_F(CopyBodyTest, UnderARateLimitEveryByteIsPaidForAndTheBodyArrivesWhole) {
  // The limiter's clock moves only by its sleeps: their sum is the time the
  // body took at the limit, read ahead with the head or from the socket.
  std::int64_t now = 0;
  // The clock refers to a local, while the limiter lives on in the fixture's run, so nothing may
  // use the limiter once this test body has returned.
  run.rate = std::make_unique<rate_limiter>(
      100'000, rate_clock{[&now] { return now; }, [&now](std::int64_t ns) { now += ns; }});
  const std::string body = patterned(300'000);
  test::fragment_writer writer(pair, {"HEAD" + body.substr(0, 3000), body.substr(3000)});
  read_buffer rb;
  read_buffer_open(rb, pair.near, 5);
  char c = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(read_buffer_getc(rb, c), 1);
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 0, 0, &rb), copy_result::done);
  EXPECT_TRUE(out.contents() == body);
  // The bucket starts full, so its bytes cost no time and only the rest is owed. The upper limit
  // allows 32 KiB more, which is 327,680,000 ns at this rate.
  const std::int64_t owed = static_cast<std::int64_t>(body.size()) - run.rate->burst();
  EXPECT_GE(now, owed * 10'000);  // ns a byte at 100,000 a second
  EXPECT_LE(now, (owed + 32 * 1024) * 10'000);
}

TEST_F(CopyBodyTest, UnderARateLimitABodyReadAheadWholeWaitsToo) {
  // No read of the socket is left to wait: the bytes that came with the
  // head wait for themselves.
  std::int64_t now = 0;
  run.rate = std::make_unique<rate_limiter>(
      1000, rate_clock{[&now] { return now; }, [&now](std::int64_t ns) { now += ns; }});
  const std::string body = patterned(3000);
  test::fragment_writer writer(pair, {"HEAD" + body});
  read_buffer rb;
  read_buffer_open(rb, pair.near, 5);
  char c = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(read_buffer_getc(rb, c), 1);
  ASSERT_EQ(rb.remaining, body.size());
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 0, 0, &rb, 3000), copy_result::done);
  EXPECT_TRUE(out.contents() == body);
  // Exact, unlike the test above: at 1,000 bytes a second the bucket holds 125, so 2,875 bytes
  // wait 1,000,000 ns each, 2.875 seconds in all. The stop at 3,000 keeps the copy from asking the
  // socket for more.
  EXPECT_EQ(now, (3000 - run.rate->burst()) * 1'000'000);
}

// The header may still sit in the stdio buffer when the copy starts, so a copy that writes to the
// descriptor has to flush first, and what is written through the stream afterwards must land
// behind the body.
TEST_F(CopyBodyTest, WhatTheStreamHoldsAlreadyStaysAheadOfTheBody) {
  // Saved headers are written through the stream just before the body.
  ASSERT_GE(std::fputs("HTTP/1.0 200 OK\n\n", out.stream), 0);
  test::fragment_writer writer(pair, {"body"});
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 0, 0, nullptr), copy_result::done);
  ASSERT_GE(std::fputs("next", out.stream), 0);
  EXPECT_EQ(out.contents(), "HTTP/1.0 200 OK\n\nbodynext");
}

TEST_F(CopyBodyTest, AStreamWithoutADescriptorGetsTheBodyThroughStdio) {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* memory = open_memstream(&text, &length);
  ASSERT_NE(memory, nullptr);
  const std::string body = patterned(3 * TRANSFER_BUFFER_SIZE / 2);
  test::fragment_writer writer(pair, {body});
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, memory, bytes, 0, 0, nullptr), copy_result::done);
  // The text and length of a memory stream are valid only after a flush or a close, and the memory
  // must be freed by the caller.
  std::fclose(memory);
  EXPECT_TRUE(std::string(text, length) == body);
  std::free(text);
}

// The buffer belongs to a control connection while the body comes over another socket. The peek
// fills it with 8 bytes without using them up; copy_body must see that the sockets differ and
// neither store nor drop those bytes.
TEST_F(CopyBodyTest, ABufferOfAnotherSocketIsLeftAlone) {
  test::socket_pair control;
  ASSERT_EQ(write(control.far, "226 ok\r\n", 8), 8);
  read_buffer rb;
  read_buffer_open(rb, control.near, 5);
  char c = 0;
  ASSERT_EQ(read_buffer_peek(rb, c), 1);

  test::fragment_writer writer(pair, {"data"});
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 0, 0, &rb), copy_result::done);
  EXPECT_EQ(bytes, 4);
  EXPECT_EQ(out.contents(), "data");
  EXPECT_EQ(rb.remaining, 8u);
}

TEST_F(CopyBodyTest, AShortWriteStopsTheCopy) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  // Without buffering a failed write shows at once; buffered, the bytes could seem stored until
  // the stream is flushed or closed.
  std::setvbuf(full, nullptr, _IONBF, 0);
  test::fragment_writer writer(pair, {patterned(20000)});
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, full, bytes, 0, 0, nullptr), copy_result::write_error);
  EXPECT_EQ(bytes, 0);
  std::fclose(full);
  // The writer is destroyed before the fixture's pair, so the reading end is closed here: a write
  // still waiting for room in the socket then ends.
  pair.close_near();
}

TEST_F(CopyBodyTest, ATimeOutKeepsTheCountOfWhatWasStored) {
  opt.timeout = 1;
  // The false keeps the far end open after the piece, so the copy runs into its timeout and does
  // not see an end of the body.
  test::fragment_writer writer(pair, {"partial"}, false);
  std::int64_t bytes = 0;
  errno = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 100, 0, nullptr), copy_result::read_error);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(bytes, 107);
  EXPECT_EQ(out.contents(), "partial");
}

TEST_F(CopyBodyTest, TheClosingLinesKeepTheReadErrorOfTheCopy) {
  opt.timeout = 1;
  log_set_verbosity(verbosity::verbose);
  // A log that cannot be written sets errno of its own.
  ASSERT_TRUE(log_open("/dev/full", false));
  test::fragment_writer writer(pair, {"partial"}, false);
  std::int64_t bytes = 0;
  errno = 0;
  copy_result result = copy_body(ctx, pair.near, out.stream, bytes, 0, 0, nullptr);
  // Saved before log_finish, which may change errno itself.
  int error = errno;
  log_finish();
  EXPECT_EQ(result, copy_result::read_error);
  EXPECT_EQ(error, ETIMEDOUT);
}

// The old 1,000 bytes are less than a dot, so no comma is drawn. With the 2,148 new ones the total
// is 3,148: three dots, 76 bytes over, and then the two newlines that close the display.
TEST_F(CopyBodyTest, VerboseCopyDrawsTheDisplay) {
  log_set_verbosity(verbosity::verbose);
  test::log_capture log;
  test::fragment_writer writer(pair, {patterned(2048 + 100)});
  std::int64_t bytes = 0;
  EXPECT_EQ(copy_body(ctx, pair.near, out.stream, bytes, 1000, 0, nullptr), copy_result::done);
  EXPECT_EQ(bytes, 3148);
  EXPECT_EQ(log.text(), "\n    0K -> ...\n\n");
}

}  // namespace
}  // namespace voln
