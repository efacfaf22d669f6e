// The progress bar: one line per transfer, redrawn in place on a terminal.
// Drawing is kept apart from where the line goes, so that several transfers
// could share a status line; the caller supplies the clock and the width.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace voln {

// What one line shows.
struct bar_figures {
  std::int64_t bytes = 0;         // so far, the resumed share included
  std::int64_t start_offset = 0;  // the resumed share, already in the file
  std::int64_t expected = 0;      // the whole length; 0 when unknown
  std::int64_t elapsed_ms = 0;    // since this transfer began
  double rate = -1;               // bytes per second; below 0 while unknown
  bool finished = false;
  std::int64_t tick = 0;          // moves the marker of an unknown length
  std::string_view label;         // shown first when there is room; may come from a peer
};

// One line of at most `columns` - 1 characters (the last column is left
// free, so that no terminal wraps the line), never a control byte.
std::string bar_line(const bar_figures& figures, int columns);

// One transfer of several running at once, as the status line shows it.
struct status_entry {
  std::string_view label;  // its file name; may come from a peer
  std::int64_t bytes = 0;  // moved by this transfer so far
  double rate = -1;        // bytes per second; below 0 while unknown
};

// The line of several running transfers, "name 12.3K 1.1MB/s" each, of at
// most `columns` - 1 characters and never a control byte: labels are cut to
// share the room, and dropped when even the figures do not fit; the
// transfers that do not fit at all are counted at the end ("+3").
std::string status_line(const std::vector<status_entry>& running, int columns);

// "12s", "1m05s", "2h03m", "3d04h".
std::string duration_text(std::int64_t seconds);

// The running state of one transfer's bar: what it moved, when it was drawn,
// and the recent samples the rate is judged on.
class bar_display {
 public:
  // At most this often a line is drawn, whatever the speed.
  static constexpr std::int64_t redraw_ms = 200;
  // The rate shown covers about this much of the recent past.
  static constexpr std::int64_t rate_window_ms = 5000;

  void start(std::int64_t start_offset, std::int64_t expected, std::int64_t now_ms);
  // Counts `bytes` more; true when a redraw is due.
  bool add(std::int64_t bytes, std::int64_t now_ms);
  // The line to draw now, for a redraw that is due (or the first one).
  std::string line(int columns, std::int64_t now_ms);
  // The line left standing at the end: the rate is the whole transfer's.
  std::string final_line(int columns, std::int64_t now_ms) const;

  std::int64_t bytes() const { return bytes_; }
  std::int64_t expected() const { return expected_; }
  // Bytes per second over the last few seconds; below 0 while unknown.
  double recent_rate(std::int64_t now_ms) const;

 private:
  struct sample {
    std::int64_t ms;
    std::int64_t bytes;
  };
  void keep_sample(std::int64_t now_ms);

  std::int64_t start_offset_ = 0;
  std::int64_t expected_ = 0;
  std::int64_t bytes_ = 0;
  std::int64_t started_ms_ = 0;
  std::int64_t drawn_ms_ = 0;
  std::int64_t tick_ = 0;
  // One sample per redraw; enough to span the rate window.
  std::array<sample, 2 * rate_window_ms / redraw_ms + 2> samples_{};
  std::size_t sample_count_ = 0;
  std::size_t sample_next_ = 0;
};

}  // namespace voln
