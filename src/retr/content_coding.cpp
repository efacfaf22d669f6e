/*
 * Undoes the compressions of a body in a chain of rows, each taking a piece and writing what it
 * makes to the next. add_content_rows sets the order: a meter of the encoded bytes, the decoders,
 * then the bound on the decoded bytes, which compares against what the meter has already counted.
 * The rows hold one decoding_guard by reference, so it must outlive them. A row that returns false
 * ends the body, and the guard keeps the first reason given. At the end, finish tells a body that
 * stopped inside its stream from a complete one.
 */
#include "retr/content_coding.h"

#include <algorithm>
#include <cstring>
#include <utility>

#ifdef VOLN_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef VOLN_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef VOLN_HAVE_ZSTD
#include <zstd.h>
#endif

namespace voln {
namespace {

// What one call of a decoder may make before it hands it on: a row never
// holds more than this of decoded bytes, however far a piece expands.
constexpr std::size_t out_size = 64 * 1024;

// Folds A to Z only, without the locale: tolower under some locales would change how a header
// token compares.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Keeps the first reason, so that a later failure does not hide the cause. The result is false
// whatever was stored, which lets a row return this call directly.
bool fail(decoding_guard& guard, std::string text) {
  if (guard.failure.empty()) guard.failure = std::move(text);
  return false;
}

bool cut_short(decoding_guard& guard, const char* coding) {
  // Tested before fail() fills in the text, or the flag would never be set. A body already refused
  // for another reason is not marked as cut, since more bytes would not mend it.
  if (guard.failure.empty()) guard.cut = true;
  return fail(guard, std::string("the ") + coding + " body ended early");
}

// The first row: the encoded bytes, as they came off the wire.
class encoded_meter final : public body_decoder {
 public:
  explicit encoded_meter(decoding_guard& guard) : guard_(guard) {}
  bool decode(std::string_view piece, body_writer& next) override {
    // Counted before the piece moves on: the bound further down is asked within this same call,
    // and a count that lags would refuse the first large piece.
    guard_.encoded += static_cast<std::int64_t>(piece.size());
    return next.write(piece);
  }
  bool finish(body_writer&) override { return true; }

 private:
  decoding_guard& guard_;
};

// The last row: the decoded bytes, held to the bound as they come, so that
// a bomb stops after one output buffer past it.
class decoded_bound final : public body_decoder {
 public:
  explicit decoded_bound(decoding_guard& guard) : guard_(guard) {}
  bool decode(std::string_view piece, body_writer& next) override {
    guard_.decoded += static_cast<std::int64_t>(piece.size());
    // Below the allowance this is negative and the ratio is not asked. Past it, the division
    // rounds up: with ratio 100 and 1000 encoded bytes, 100000 over gives 1000 and passes, while
    // 100001 over gives 1001 and fails.
    const std::int64_t over = guard_.decoded - guard_.allowance;
    // over > ratio × encoded, without the product's overflow.
    if (guard_.ratio > 0 && over > 0 && (over + guard_.ratio - 1) / guard_.ratio > guard_.encoded)
      return fail(guard_, "the body decodes to more than " + std::to_string(guard_.ratio) + " times its " +
                              std::to_string(guard_.encoded) +
                              " encoded bytes plus 100 MiB, taken for a decompression bomb "
                              "(--decompression-limit, command decompressionlimit)");
    // Reached only by pieces within the bound; the one that crosses it is counted but not written.
    return next.write(piece);
  }
  bool finish(body_writer&) override { return true; }

 private:
  decoding_guard& guard_;
};

#ifdef VOLN_HAVE_ZLIB
// gzip (members one after another, as the format allows) and deflate, in
// its zlib wrapping or raw as some servers send it.
class zlib_decoder final : public body_decoder {
 public:
  zlib_decoder(content_coding coding, decoding_guard& guard)
      : coding_(coding), guard_(guard), out_(new char[out_size]) {}
  ~zlib_decoder() override {
    // Only a stream that inflateInit2 set up has anything to release.
    if (open_) inflateEnd(&stream_);
  }
  // zlib's inner state points back at the z_stream it was made for, so a copy of this object could
  // neither decode nor be released properly.
  zlib_decoder(const zlib_decoder&) = delete;
  zlib_decoder& operator=(const zlib_decoder&) = delete;

  bool decode(std::string_view piece, body_writer& next) override {
    if (piece.empty()) return true;
    // Lets finish() accept a body with no bytes at all, which never reaches the end of a stream.
    seen_ = true;
    if (!open_) {
      // deflate's two forms differ in their first two bytes.
      held_.append(piece);
      if (coding_ == content_coding::deflate && held_.size() < 2) return true;
      if (!open()) return false;
      // Takes the bytes out of held_ and keeps them alive in `first` while inflate reads them in
      // place.
      const std::string first = std::exchange(held_, {});
      return inflate_piece(first, next);
    }
    return inflate_piece(piece, next);
  }

  bool finish(body_writer& next) override {
    // A deflate body of a single byte is still held here, as no second one came to tell its form.
    // It goes through the decoder now, so that it is judged like any other instead of passing for
    // an empty body.
    if (!open_ && !held_.empty()) {
      if (!open()) return false;
      const std::string first = std::exchange(held_, {});
      if (!inflate_piece(first, next)) return false;
    }
    // Between two gzip members ended_ is true, so a body may stop after any of them; once a byte
    // of a further member has come it is false again, and stopping there is a cut.
    if (seen_ && !ended_) return cut_short(guard_, coding_name(coding_));
    return true;
  }

 private:
  bool open() {
    int window = 15 + 16;  // gzip only
    if (coding_ == content_coding::deflate) {
      const auto b0 = static_cast<unsigned char>(held_[0]);
      const auto b1 = static_cast<unsigned char>(held_.size() > 1 ? held_[1] : 0);
      // The test of a zlib header: method 8, a window size of at most 7, and both bytes as one
      // number divisible by 31. 0x78 0x9c passes, as 0x789c is 30876 = 31 × 996; a raw stream
      // starting with 0x4b fails on the low four bits. A negative window tells zlib to expect no
      // header.
      const bool wrapped = (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
      window = wrapped ? 15 : -15;
    }
    std::memset(&stream_, 0, sizeof stream_);
    if (inflateInit2(&stream_, window) != Z_OK) return fail(guard_, "out of memory for decoding the body");
    open_ = true;
    return true;
  }

  // Runs a piece through inflate one output buffer at a time, handing each on before the next call
  // overwrites it. zlib only reads through next_in, so the const cast leads to no write into the
  // piece.
  bool inflate_piece(std::string_view piece, body_writer& next) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
      // Looked at here and not where the stream ends, so that a piece stopping exactly at a
      // member's end leaves ended_ true for finish().
      if (ended_) {
        if (stream_.avail_in == 0) return true;
        // Another gzip member may follow; deflate has one stream only.
        if (coding_ != content_coding::gzip)
          return fail(guard_, "data after the end of the deflate body");
        // Keeps the window setting and the input position: decoding goes on at the byte after the
        // finished member.
        inflateReset(&stream_);
        ended_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(out_.get());
      stream_.avail_out = static_cast<uInt>(out_size);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t made = out_size - stream_.avail_out;
      // Z_BUF_ERROR only says that this call could make no progress, which is no fault of the
      // body. A stream that asks for a preset dictionary ends here as corrupt.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return fail(guard_, std::string("the ") + coding_name(coding_) + " body is corrupt (" +
                                (stream_.msg != nullptr ? stream_.msg : "unreadable") + ")");
      }
      // Written before the end of the stream is acted on, because the call that reports the end
      // may also have made the last bytes.
      if (made > 0 && !next.write(std::string_view(out_.get(), made))) return false;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // All taken and nothing more to hand out: wait for the next piece.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
      // Met when the output exactly filled the buffer. A piece decoding to 65536 bytes leaves
      // avail_out at 0, so the loop asks once more, and the answer is this error with nothing
      // made.
      if (rc == Z_BUF_ERROR && made == 0) return true;
    }
  }

  content_coding coding_;
  decoding_guard& guard_;
  std::unique_ptr<char[]> out_;
  z_stream stream_{};
  std::string held_;  // deflate's first byte, until the second tells its form
  bool open_ = false;
  bool seen_ = false;
  bool ended_ = false;
};
#endif

#ifdef VOLN_HAVE_BROTLI
// br has one stream to a body: bytes after its end are a failure, whether they come in the same
// piece or a later one. The constructor cannot report that no decoder state could be made, so
// decode() does at the first bytes.
class brotli_decoder final : public body_decoder {
 public:
  explicit brotli_decoder(decoding_guard& guard)
      : guard_(guard), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), out_(new char[out_size]) {}
  ~brotli_decoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  brotli_decoder(const brotli_decoder&) = delete;
  brotli_decoder& operator=(const brotli_decoder&) = delete;

  bool decode(std::string_view piece, body_writer& next) override {
    if (piece.empty()) return true;
    if (state_ == nullptr) return fail(guard_, "out of memory for decoding the body");
    seen_ = true;
    if (ended_) return fail(guard_, "data after the end of the br body");
    std::size_t in_left = piece.size();
    auto in = reinterpret_cast<const std::uint8_t*>(piece.data());
    for (;;) {
      std::size_t out_left = out_size;
      auto out = reinterpret_cast<std::uint8_t*>(out_.get());
      // Moves `in` and in_left along, so that another round with a fresh buffer goes on where this
      // one stopped. That round comes when the decoder still has output to give.
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        return fail(guard_, std::string("the br body is corrupt (") +
                                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)) + ")");
      }
      const std::size_t made = out_size - out_left;
      if (made > 0 && !next.write(std::string_view(out_.get(), made))) return false;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        // What the stream decoded to has been written by now, even when stray bytes then fail the
        // body.
        return in_left == 0 || fail(guard_, "data after the end of the br body");
      }
      // The decoder has taken the whole piece when it says this, keeping what it could not use
      // yet, so nothing must be carried over here.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }

  bool finish(body_writer&) override {
    // An empty body is fine; one that began must have reached the end of its stream.
    return !seen_ || ended_ || cut_short(guard_, "br");
  }

 private:
  decoding_guard& guard_;
  BrotliDecoderState* state_;
  std::unique_ptr<char[]> out_;
  bool seen_ = false;
  bool ended_ = false;
};
#endif

#ifdef VOLN_HAVE_ZSTD
// One decoder stream takes frame after frame without a reset. frame_open_ holds the outcome of the
// last call, so finish() refuses only a body that stops inside a frame; a body without bytes
// leaves it false and passes.
class zstd_decoder final : public body_decoder {
 public:
  explicit zstd_decoder(decoding_guard& guard)
      : guard_(guard), stream_(ZSTD_createDStream()), out_(new char[out_size]) {
    // The window a frame may ask for is what HTTP's use of the format
    // allows (8 MiB), not the library's 128 MiB: memory stays small.
    if (stream_ != nullptr) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
  }
  ~zstd_decoder() override {
    if (stream_ != nullptr) ZSTD_freeDStream(stream_);
  }
  zstd_decoder(const zstd_decoder&) = delete;
  zstd_decoder& operator=(const zstd_decoder&) = delete;

  bool decode(std::string_view piece, body_writer& next) override {
    if (piece.empty()) return true;
    if (stream_ == nullptr) return fail(guard_, "out of memory for decoding the body");
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.get(), out_size, 0};
      // 0 means a frame is decoded and handed out in full, another value that more is to come.
      // Errors come in the same number, so they are sorted out before it is compared with 0.
      const std::size_t rc = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(rc)) return fail(guard_, std::string("the zstd body is corrupt (") + ZSTD_getErrorName(rc) + ")");
      // Frames may follow one another; the body may end after any of them.
      frame_open_ = rc != 0;
      if (out.pos > 0 && !next.write(std::string_view(out_.get(), out.pos))) return false;
      // A frame's end has handed out all of it: another call would read
      // the start of the next frame into a body that has none.
      if (in.pos == in.size && (rc == 0 || out.pos < out.size)) return true;
    }
  }

  bool finish(body_writer&) override { return !frame_open_ || cut_short(guard_, "zstd"); }

 private:
  decoding_guard& guard_;
  ZSTD_DStream* stream_;
  std::unique_ptr<char[]> out_;
  bool frame_open_ = false;
};
#endif

}  // namespace

// Knows a name even when the build cannot decode it; coding_available answers that separately.
std::optional<content_coding> coding_from_name(std::string_view token) {
  if (equal_ignoring_case(token, "identity")) return content_coding::identity;
  if (equal_ignoring_case(token, "gzip") || equal_ignoring_case(token, "x-gzip")) return content_coding::gzip;
  if (equal_ignoring_case(token, "deflate")) return content_coding::deflate;
  if (equal_ignoring_case(token, "br")) return content_coding::br;
  if (equal_ignoring_case(token, "zstd")) return content_coding::zstd;
  return std::nullopt;
}

const char* coding_name(content_coding coding) {
  switch (coding) {
    case content_coding::identity: return "identity";
    case content_coding::gzip: return "gzip";
    case content_coding::deflate: return "deflate";
    case content_coding::br: return "br";
    case content_coding::zstd: return "zstd";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so that a compiler
  // can warn when a coding is added without a name.
  return "identity";
}

bool coding_available(content_coding coding) {
  switch (coding) {
    case content_coding::identity: return true;
#ifdef VOLN_HAVE_ZLIB
    case content_coding::gzip:
    case content_coding::deflate: return true;
#endif
#ifdef VOLN_HAVE_BROTLI
    case content_coding::br: return true;
#endif
#ifdef VOLN_HAVE_ZSTD
    case content_coding::zstd: return true;
#endif
    // Takes the codings whose library was left out of the build.
    default: return false;
  }
}

std::string accepted_codings() {
  std::string list;
  // The order here is the order of the header value. A build with zlib alone gives "gzip,
  // deflate", one without any of the libraries an empty string.
  for (content_coding coding : {content_coding::gzip, content_coding::deflate, content_coding::br,
                                content_coding::zstd}) {
    if (!coding_available(coding)) continue;
    if (!list.empty()) list += ", ";
    list += coding_name(coding);
  }
  return list;
}

// Null for identity and for a coding the build lacks, so the result must be tested before use.
std::unique_ptr<body_decoder> make_content_decoder(content_coding coding, decoding_guard& guard) {
  switch (coding) {
#ifdef VOLN_HAVE_ZLIB
    case content_coding::gzip:
    case content_coding::deflate: return std::make_unique<zlib_decoder>(coding, guard);
#endif
#ifdef VOLN_HAVE_BROTLI
    case content_coding::br: return std::make_unique<brotli_decoder>(guard);
#endif
#ifdef VOLN_HAVE_ZSTD
    case content_coding::zstd: return std::make_unique<zstd_decoder>(guard);
#endif
    default: return nullptr;
  }
}

void add_content_rows(decoder_chain& chain, const std::vector<content_coding>& codings, decoding_guard& guard) {
  std::vector<std::unique_ptr<body_decoder>> decoders;
  // The coding applied last is the outermost and comes off first: for "gzip, br" the br decoder
  // goes in before the gzip one.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it == content_coding::identity) continue;
    auto row = make_content_decoder(*it, guard);
    // A coding the build lacks adds no row and sets no failure; coding_available tells of it
    // beforehand.
    if (row != nullptr) decoders.push_back(std::move(row));
  }
  // Without a decoder there is no meter and no bound either, and the guard's counts stay at 0: a
  // plain body is not held to the ratio.
  if (decoders.empty()) return;
  chain.add(std::make_unique<encoded_meter>(guard));
  for (auto& row : decoders) chain.add(std::move(row));
  chain.add(std::make_unique<decoded_bound>(guard));
}

}  // namespace voln
