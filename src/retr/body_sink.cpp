/*
 * Writes body pieces to a file, reports progress on them, and hands one piece to several sinks in
 * turn; false means a write or flush failed.
 */
#include "retr/body_sink.h"

#include <unistd.h>

#include "log/log.h"
#include "retr/transfer.h"
#include "util/files.h"

namespace voln {

// fileno gives -1 for a stream without a descriptor, which sends write down the buffered fwrite
// path.
file_sink::file_sink(std::FILE* out) : out_(out), fd_(::fileno(out)) {}

bool file_sink::write(std::string_view piece) {
  // Whatever the stream still buffers goes out first, so the order of the
  // bytes is kept.
  if (fd_ >= 0) return std::fflush(out_) == 0 && write_fully(fd_, piece);
  return std::fwrite(piece.data(), 1, piece.size(), out_) == piece.size();
}

bool file_sink::flush() { return std::fflush(out_) == 0; }

progress_sink::progress_sink(transfer_context& ctx, file_sink& file, std::int64_t expected)
    : ctx_(ctx), file_(file), expected_(expected) {}

bool progress_sink::write(std::string_view piece) {
  if (!log_wants(log_kind::detail)) return true;
  if (!progress_add(ctx_, static_cast<std::int64_t>(piece.size()), expected_)) return true;
  return file_.flush();
}

bool sink_set::write(std::string_view piece) {
  // Stops at the first failure, so the sinks after it do not see the piece.
  for (body_writer* sink : sinks_)
    if (!sink->write(piece)) return false;
  return true;
}

}  // namespace voln
