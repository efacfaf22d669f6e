#include "http/chunked.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace voln {
namespace {

class collected final : public body_writer {
 public:
  bool write(std::string_view piece) override {
    text += piece;
    return true;
  }
  std::string text;
};

struct run_result {
  bool ok;         // every piece decoded and the body finished
  bool complete;   // the decoder saw the end before finish()
  bool overran;
  std::string body;
};

// Feeds `wire` in pieces of `step` bytes (0: whole), then finishes.
run_result run(const std::string& wire, std::size_t step) {
  chunked_decoder chunks;
  collected out;
  bool ok = true;
  if (step == 0) step = wire.size() + 1;
  for (std::size_t i = 0; ok && i < wire.size(); i += step) ok = chunks.decode(wire.substr(i, step), out);
  const bool complete = chunks.complete();
  if (ok) ok = chunks.finish(out);
  if (!ok) {
    EXPECT_EQ(errno, EPROTO);
    EXPECT_NE(chunks.fault(), nullptr);
  }
  return {ok, complete, chunks.overran(), out.text};
}

TEST(ChunkedDecoder, WellFormedAndBrokenBodiesAtEveryPieceBoundary) {
  struct chunk_case {
    const char* what;
    std::string wire;
    bool ok;
    std::string body;  // what is handed on, also before a fault
    bool overran = false;
  };
  const std::string long_size_line = "1;" + std::string(MAX_CHUNK_LINE, 'x') + "\r\na\r\n0\r\n\r\n";
  const std::string long_trailers = "0\r\nX: " + std::string(MAX_CHUNK_TRAILERS, 'y') + "\r\n\r\n";
  const chunk_case cases[] = {
      {"lower case", "a\r\n0123456789\r\n1f\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n", true,
       "0123456789" + std::string(31, 'z')},
      {"upper case and leading zeros", "0A\r\n0123456789\r\n000\r\n\r\n", true, "0123456789"},
      {"extensions", "3;name=value;x=\"q;\\r\"\r\nabc\r\n3 ; ext\r\ndef\r\n0;last\r\n\r\n", true, "abcdef"},
      {"trailers dropped", "2\r\nhi\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", true, "hi"},
      {"empty body", "0\r\n\r\n", true, ""},
      {"bytes after the end", "2\r\nhi\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", true, "hi", true},
      {"largest size taken", "7fffffffffffffff\r\nab", false, "ab"},
      {"2^64", "10000000000000000\r\nab\r\n0\r\n\r\n", false, ""},
      {"2^63", "8000000000000000\r\nab\r\n0\r\n\r\n", false, ""},
      {"2^64 + 1 with zeros", "0010000000000000001\r\n", false, ""},
      {"cut inside a chunk", "a\r\n01234", false, "01234"},
      {"cut before the last chunk", "2\r\nhi\r\n", false, "hi"},
      {"cut inside the trailers", "2\r\nhi\r\n0\r\nX: 1\r\n", false, "hi"},
      {"CRLF missing after a chunk", "2\r\nhiX\r\n0\r\n\r\n", false, "hi"},
      {"LF alone after a chunk", "2\r\nhi\n0\r\n\r\n", false, "hi"},
      {"LF alone after a size", "2\nhi\r\n0\r\n\r\n", false, ""},
      {"CR without LF after a size", "2\rhi\r\n0\r\n\r\n", false, ""},
      {"LF alone after a trailer", "0\r\nX: 1\n\r\n", false, ""},
      {"no size", "\r\nhi\r\n", false, ""},
      {"extension without a size", ";x\r\n", false, ""},
      {"not hex", "2g\r\nhi\r\n0\r\n\r\n", false, ""},
      {"negative", "-2\r\nhi\r\n0\r\n\r\n", false, ""},
      {"hex prefix", "0x2\r\nhi\r\n0\r\n\r\n", false, ""},
      {"digits after a blank", "1 2\r\nhi\r\n0\r\n\r\n", false, ""},
      {"size line too long", long_size_line, false, ""},
      {"trailers too long", long_trailers, false, ""},
      {"nothing", "", false, ""},
  };
  for (const chunk_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(step);
      const run_result r = run(c.wire, step);
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.complete, c.ok);
      EXPECT_EQ(r.overran, c.overran);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(ChunkedDecoder, EveryTwoPieceSplitOfABodyDecodesTheSame) {
  const std::string wire = "5;e=1\r\nhello\r\nB\r\n, big world\r\n0\r\nT: v\r\n\r\n";
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    chunked_decoder chunks;
    collected out;
    EXPECT_TRUE(chunks.decode(wire.substr(0, cut), out));
    EXPECT_TRUE(chunks.decode(wire.substr(cut), out));
    EXPECT_TRUE(chunks.complete());
    EXPECT_TRUE(chunks.finish(out));
    EXPECT_EQ(out.text, "hello, big world");
  }
}

TEST(ChunkedDecoder, ASinkThatFailsIsNoFaultOfTheBody) {
  class refusing final : public body_writer {
   public:
    bool write(std::string_view) override { return false; }
  } out;
  chunked_decoder chunks;
  EXPECT_FALSE(chunks.decode("2\r\nhi\r\n0\r\n\r\n", out));
  EXPECT_EQ(chunks.fault(), nullptr);
}

}  // namespace
}  // namespace voln
