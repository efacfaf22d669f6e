/*
 * Encodes texts with the real compression libraries and checks that the content rows of a
 * decoder_chain restore them. The helper run feeds an encoded body piece by piece through the rows
 * into a string_sink, then reports the result together with what the rows left in the shared
 * decoding_guard. The tests cover whole, cut, damaged, joined, stacked and empty bodies, and
 * output that outgrows its bound. Which codings are exercised depends on the build: a form that
 * cannot be encoded or decoded is skipped.
 */
#include "retr/content_coding.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef VOLN_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef VOLN_HAVE_BROTLI_ENCODER
#include <brotli/encode.h>
#endif
#ifdef VOLN_HAVE_ZSTD
#include <zstd.h>
#endif

namespace voln {
namespace {

// Accepts every piece, so a chain that fails here was stopped by one of its rows and not by the
// sink.
class string_sink final : public body_writer {
 public:
  bool write(std::string_view piece) override {
    text += piece;
    return true;
  }
  std::string text;
};

// zlib and raw_deflate are separate forms of one coding: both are decoded as deflate, so the
// decoder has to tell from the bytes whether the zlib wrapper is there.
enum class form { gzip, zlib, raw_deflate, br, zstd };

content_coding coding_of(form f) {
  switch (f) {
    case form::gzip: return content_coding::gzip;
    case form::zlib:
    case form::raw_deflate: return content_coding::deflate;
    case form::br: return content_coding::br;
    case form::zstd: return content_coding::zstd;
  }
  return content_coding::identity;
}

// `text` encoded in `f`; empty when this build cannot make it.
std::string encode(form f, const std::string& text) {
  // Stays empty when the library for the form is not built in, because the switch then falls to
  // its default. Callers test for that before they use the result.
  std::string out;
  switch (f) {
#ifdef VOLN_HAVE_ZLIB
    case form::gzip:
    case form::zlib:
    case form::raw_deflate: {
      z_stream z{};
      // zlib picks the wrapper from the window bits: 15 gives a zlib header, 15 + 16 = 31 a gzip
      // one, and a negative value no wrapper at all.
      const int window = f == form::gzip ? 31 : f == form::zlib ? 15 : -15;
      deflateInit2(&z, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
      // The output must hold the whole stream, because deflate is called just once with Z_FINISH.
      // Afterwards total_out trims the string to what was written.
      out.resize(deflateBound(&z, text.size()) + 32);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = static_cast<uInt>(text.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
#endif
#ifdef VOLN_HAVE_BROTLI_ENCODER
    case form::br: {
      // Goes in as the capacity of the buffer and comes back as the number of bytes written.
      std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
      out.resize(size);
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                            &size, reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      return out;
    }
#endif
#ifdef VOLN_HAVE_ZSTD
    case form::zstd: {
      out.resize(ZSTD_compressBound(text.size()));
      // The compression runs first, into the buffer at its full bound; its return value then
      // becomes the new size.
      out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
      return out;
    }
#endif
    default: return out;
  }
}

const std::vector<form>& forms() {
  static const std::vector<form> all = {form::gzip, form::zlib, form::raw_deflate, form::br, form::zstd};
  return all;
}

// A page with some repetition and some noise: it shrinks, but not to nothing,
// and decodes to more than one output buffer.
std::string sample_page() {
  std::string text;
  unsigned seed = 7;
  for (int line = 0; line < 12000; ++line) {
    // Unsigned arithmetic wraps, so the fixed seed yields the same page on every run with no
    // overflow trouble.
    seed = seed * 1103515245 + 12345;
    text += "<p>line " + std::to_string(line) + " " + std::to_string(seed >> 16) + "</p>\n";
  }
  return text;
}

// The last two members are copied from the guard after the run: the reason for a failure, and
// whether the stream merely stopped short.
struct outcome {
  bool ok;
  std::string text;
  std::string failure;
  bool cut;
};

// Feeds `encoded` through the rows of `codings` in pieces of `piece` bytes.
outcome run(const std::vector<content_coding>& codings, const std::string& encoded, std::size_t piece,
            std::int64_t ratio = 100, std::int64_t allowance = std::int64_t{100} << 20) {
  string_sink sink;
  decoder_chain chain(sink);
  decoding_guard guard;
  guard.ratio = ratio;
  guard.allowance = allowance;
  add_content_rows(chain, codings, guard);
  bool ok = true;
  // Stops at the first refused piece, and finish is then skipped too. An empty body gets no write
  // at all, only finish. A piece of 0 would never advance, so callers must pass at least 1.
  for (std::size_t at = 0; ok && at < encoded.size(); at += piece)
    ok = chain.write(std::string_view(encoded).substr(at, piece));
  ok = ok && chain.finish();
  return {ok, sink.text, guard.failure, guard.cut};
}

TEST(ContentCoding, NamesAndTheAcceptedList) {
  EXPECT_EQ(coding_from_name("GZip"), content_coding::gzip);
  EXPECT_EQ(coding_from_name("x-gzip"), content_coding::gzip);
  EXPECT_EQ(coding_from_name("Identity"), content_coding::identity);
  EXPECT_EQ(coding_from_name("zstd"), content_coding::zstd);
  // The whole name has to match: gzip2 and br with a trailing blank are unknown, although they
  // begin with known names.
  for (const char* unknown : {"compress", "x-foo", "", "gzip2", "br "}) EXPECT_FALSE(coding_from_name(unknown)) << unknown;
  std::string expected;
  // The order of this list is part of the check, since accepted_codings must name the available
  // codings in the same sequence.
  for (auto c : {content_coding::gzip, content_coding::deflate, content_coding::br, content_coding::zstd})
    if (coding_available(c)) expected += std::string(expected.empty() ? "" : ", ") + coding_name(c);
  EXPECT_EQ(accepted_codings(), expected);
  EXPECT_FALSE(accepted_codings().empty());
}

TEST(ContentCoding, EveryFormDecodesWhateverThePieces) {
  const std::string page = sample_page();
  for (form f : forms()) {
    const std::string encoded = encode(f, page);
    if (encoded.empty() || !coding_available(coding_of(f))) continue;
    ASSERT_LT(encoded.size(), page.size() / 2);
    // One byte at a time splits every header and block across writes; the last size hands over the
    // body in a single write.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, encoded.size()}) {
      const outcome got = run({coding_of(f)}, encoded, piece);
      EXPECT_TRUE(got.ok) << static_cast<int>(f) << " " << piece << ": " << got.failure;
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pages.
      EXPECT_TRUE(got.text == page) << static_cast<int>(f) << " " << piece;
    }
  }
}

TEST(ContentCoding, CutOrDamagedBodiesFailWithAReason) {
  const std::string page = sample_page();
  for (form f : forms()) {
    const std::string encoded = encode(f, page);
    if (encoded.empty() || !coding_available(coding_of(f))) continue;
    const std::string name = coding_name(coding_of(f));
    struct damage {
      std::string body;
      const char* says;
    };
    std::string flipped = encoded;
    // The first bytes are the header (gzip, zlib, zstd) or the window and
    // first block (raw deflate, br): damage there is always seen.
    flipped[0] = static_cast<char>(flipped[0] ^ 0x5a);
    // With both changes gzip's opening bytes 1f 8b become 45 74, which no longer mark a gzip
    // stream.
    flipped[1] = static_cast<char>(flipped[1] ^ 0xff);
    // Bytes after a gzip or zstd stream are taken for the start of another member or frame and
    // fail as corrupt. The other forms hold a single stream, so there the complaint is about data
    // after its end.
    const std::vector<damage> cases = {
        {encoded.substr(0, encoded.size() - 1), "ended early"},
        {encoded.substr(0, encoded.size() / 2), "ended early"},
        {encoded.substr(0, 1), "ended early"},
        {encoded + "trailing garbage!", f == form::zstd ? "corrupt" : f == form::gzip ? "corrupt" : "after the end"},
    };
    for (const damage& d : cases) {
      const outcome got = run({coding_of(f)}, d.body, 1000);
      EXPECT_FALSE(got.ok) << name << " " << d.says;
      EXPECT_NE(got.failure.find(d.says), std::string::npos) << name << ": " << got.failure;
      EXPECT_NE(got.failure.find(name), std::string::npos) << got.failure;
      // Only a stream that stopped short may yet be continued.
      EXPECT_EQ(got.cut, std::string(d.says) == "ended early") << name << ": " << got.failure;
    }
    // Raw deflate has neither a magic number nor a check sum, so changed bytes are not certain to
    // be noticed.
    if (f != form::raw_deflate) {
      const outcome got = run({coding_of(f)}, flipped, 1000);
      EXPECT_FALSE(got.ok) << name;
      EXPECT_FALSE(got.failure.empty()) << name;
    }
  }
#ifdef VOLN_HAVE_ZLIB
  // gzip's check sum finds damage in the middle of a member.
  std::string gz = encode(form::gzip, page);
  // The member ends with four bytes of CRC-32 and four of length, so size - 6 is the third CRC
  // byte. The compressed data itself still decodes; only the final comparison can fail.
  gz[gz.size() - 6] = static_cast<char>(gz[gz.size() - 6] ^ 1);
  const outcome got = run({content_coding::gzip}, gz, 4096);
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.failure.find("corrupt"), std::string::npos) << got.failure;
#endif
}

TEST(ContentCoding, MembersAndFramesFollowingOneAnotherMakeOneBody) {
  for (form f : {form::gzip, form::zstd}) {
    const std::string one = encode(f, "first part, ");
    const std::string two = encode(f, "second part");
    if (one.empty() || !coding_available(coding_of(f))) continue;
    // Pieces of 3 bytes also cut the headers, so the second stream must be recognised from
    // fragments.
    const outcome got = run({coding_of(f)}, one + two, 3);
    EXPECT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.text, "first part, second part");
  }
}

TEST(ContentCoding, StackedCodingsAreUndoneLastFirstAndIdentityPasses) {
  const std::string page = sample_page();
  const std::string gz = encode(form::gzip, page);
  const std::string both = encode(form::zstd, gz);
  // Both need testing: without gzip, zstd would still wrap the empty string into a frame that is
  // not empty.
  if (both.empty() || gz.empty()) GTEST_SKIP() << "no gzip or zstd in this build";
  // The codings are listed in the order they were applied, gzip and then zstd, so zstd has to be
  // undone first.
  const outcome got = run({content_coding::gzip, content_coding::identity, content_coding::zstd}, both, 5000);
  EXPECT_TRUE(got.ok) << got.failure;
  EXPECT_TRUE(got.text == page);
  // identity alone adds no row: the bytes pass as they came.
  const outcome plain = run({content_coding::identity}, gz, 5000, 1, 0);
  EXPECT_TRUE(plain.ok);
  EXPECT_TRUE(plain.text == gz);
}

TEST(ContentCoding, AnEmptyEncodedBodyIsAnEmptyDocument) {
  for (form f : forms()) {
    if (!coding_available(coding_of(f))) continue;
    // No bytes at all count as an empty document, whereas a body cut after its first byte fails as
    // ended early.
    const outcome got = run({coding_of(f)}, "", 10);
    EXPECT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.text, "");
  }
}

TEST(ContentCoding, ABombStopsAtTheBoundWithItsSetting) {
  const std::string zeros(std::size_t{8} << 20, '\0');
  for (form f : forms()) {
    const std::string encoded = encode(f, zeros);
    if (encoded.empty() || !coding_available(coding_of(f))) continue;
    const std::string name = coding_name(coding_of(f));
    struct bound {
      std::int64_t ratio;
      std::int64_t allowance;
      bool passes;
    };
    // The bound is ratio times encoded size plus allowance. With 10 and 100000, the 8388608 zeros
    // pass it unless they encode to over 828860 bytes. An allowance of 9 MiB covers them alone,
    // ratio 0 switches the bound off, and the huge ratio must not overflow.
    for (const bound& b : {bound{10, 100000, false}, bound{10, std::int64_t{9} << 20, true}, bound{0, 0, true},
                           bound{1000000000, 0, true}}) {
      const outcome got = run({coding_of(f)}, encoded, 512, b.ratio, b.allowance);
      EXPECT_EQ(got.ok, b.passes) << name << " " << b.ratio << " " << b.allowance << ": " << got.failure;
      if (b.passes) {
        EXPECT_EQ(got.text.size(), zeros.size()) << name;
        continue;
      }
      EXPECT_NE(got.failure.find("decompression bomb"), std::string::npos) << got.failure;
      EXPECT_NE(got.failure.find("--decompression-limit"), std::string::npos) << got.failure;
      // What reached the sinks stays within the bound, give or take one
      // output buffer.
      EXPECT_LE(static_cast<std::int64_t>(got.text.size()),
                b.ratio * static_cast<std::int64_t>(encoded.size()) + b.allowance + 64 * 1024)
          << name;
    }
  }
}

}  // namespace
}  // namespace voln
