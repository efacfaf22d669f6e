// Where the bytes of a body go once decoded: the file or output document,
// the progress display, the count of bytes stored. A sink set hands every
// piece to its sinks in order and stops at the first that fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "retr/context.h"

namespace voln {

// One step a piece of a body goes through; false when it failed (errno
// says why) and the body is to end.
class body_writer {
 public:
  virtual bool write(std::string_view piece) = 0;

 protected:
  ~body_writer() = default;
};

// The file or output document. Large pieces go to the stream's descriptor
// in one write() rather than through stdio's small buffer; a stream without
// a descriptor of its own (one in memory) keeps stdio.
class file_sink final : public body_writer {
 public:
  explicit file_sink(std::FILE* out);
  bool write(std::string_view piece) override;
  // Sends what stdio still buffers, so that a display drawn after a piece
  // never comes before it.
  bool flush();

 private:
  std::FILE* out_;
  int fd_;
};

// The progress display of a verbose run; what it draws follows the bytes
// the file holds.
class progress_sink final : public body_writer {
 public:
  progress_sink(transfer_context& ctx, file_sink& file, std::int64_t expected);
  bool write(std::string_view piece) override;

 private:
  transfer_context& ctx_;
  file_sink& file_;
  std::int64_t expected_;
};

// The bytes stored so far, offset included.
class count_sink final : public body_writer {
 public:
  explicit count_sink(std::int64_t& bytes) : bytes_(bytes) {}
  bool write(std::string_view piece) override {
    bytes_ += static_cast<std::int64_t>(piece.size());
    return true;
  }

 private:
  std::int64_t& bytes_;
};

class sink_set final : public body_writer {
 public:
  void add(body_writer& sink) { sinks_.push_back(&sink); }
  bool write(std::string_view piece) override;

 private:
  std::vector<body_writer*> sinks_;
};

}  // namespace voln
