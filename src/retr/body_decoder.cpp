/*
 * Passes body pieces down a chain of decoders through short-lived tail objects, each standing for
 * the rows from one index on, and past the last row for the sinks.
 */
#include "retr/body_decoder.h"

namespace voln {

bool decoder_chain::tail::write(std::string_view piece) {
  if (first_ == chain_.rows_.size()) {
    const bool written = chain_.sinks_.write(piece);
    if (!written) chain_.sink_failed_ = true;
    return written;
  }
  tail next(chain_, first_ + 1);
  return chain_.rows_[first_]->decode(piece, next);
}

bool decoder_chain::write(std::string_view piece) { return tail(*this, 0).write(piece); }

const char* decoder_chain::fault() const {
  for (const auto& row : rows_)
    if (const char* why = row->fault()) return why;
  return nullptr;
}

bool decoder_chain::finish() {
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    // With two rows, row 0's rest is decoded by row 1 before row 1 itself finishes.
    tail next(*this, row + 1);
    if (!rows_[row]->finish(next)) return false;
  }
  return true;
}

}  // namespace voln
