// The decoding a body goes through between its source and its sinks: an
// ordered chain of decoders (a transfer coding, then a compression), each
// handing what it makes of a piece to the next row, the last to the sinks.
// A chain without rows passes the bytes on as they came.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "retr/body_sink.h"

namespace voln {

class body_decoder {
 public:
  virtual ~body_decoder() = default;
  // Decodes `piece` and writes what it yields to `next`; false when the
  // piece cannot be decoded or `next` failed.
  virtual bool decode(std::string_view piece, body_writer& next) = 0;
  // At the end of the body: writes what is still held; false when the body
  // ended inside something it was decoding.
  virtual bool finish(body_writer& next) = 0;
  // Whether the body ended by its own framing: no more bytes of it are to
  // be read, and finish() will succeed.
  virtual bool complete() const { return false; }
  // Whether bytes came after the complete body: nothing asked for them.
  virtual bool overran() const { return false; }
  // Why the body could not be decoded, for the log; null while it can.
  virtual const char* fault() const { return nullptr; }
};

class decoder_chain final : public body_writer {
 public:
  explicit decoder_chain(body_writer& sinks) : sinks_(sinks) {}
  decoder_chain(const decoder_chain&) = delete;
  decoder_chain& operator=(const decoder_chain&) = delete;

  // A row after the present ones: it decodes what they make.
  void add(std::unique_ptr<body_decoder> row) { rows_.push_back(std::move(row)); }
  bool write(std::string_view piece) override;
  // Ends every row in order, each handing its rest to the rows after it.
  bool finish();
  // Whether the first row saw the end of the body: reading stops there.
  bool complete() const { return !rows_.empty() && rows_.front()->complete(); }
  bool overran() const { return !rows_.empty() && rows_.front()->overran(); }
  // The first row's fault, if one has one.
  const char* fault() const;
  // Whether the last write or finish failed in the sinks, not in a row.
  bool sink_failed() const { return sink_failed_; }

 private:
  // The chain from row `first` on, as the row before it writes to it.
  class tail final : public body_writer {
   public:
    tail(decoder_chain& chain, std::size_t first) : chain_(chain), first_(first) {}
    bool write(std::string_view piece) override;

   private:
    decoder_chain& chain_;
    std::size_t first_;
  };

  body_writer& sinks_;
  std::vector<std::unique_ptr<body_decoder>> rows_;
  bool sink_failed_ = false;
};

}  // namespace voln
