// The status line of transfers running side by side, redrawn in place on a
// terminal in place of each transfer's own progress display.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace voln {

class transfer_board {
 public:
  // At most this often the line is drawn, whatever the number of transfers.
  static constexpr std::int64_t redraw_ms = 200;

  // A body starts moving under `label`; the slot names it to the calls below.
  int join(std::string label, std::int64_t now_ms);
  // `bytes` more moved; draws the line when a redraw is due.
  void add(int slot, std::int64_t bytes, std::int64_t now_ms);
  // The body ended; it leaves the line at the next redraw.
  void leave(int slot);
  // Draws the line again when a redraw is due: figures age, and a block
  // written meanwhile wiped the line.
  void refresh(std::int64_t now_ms);

 private:
  struct entry {
    int slot;
    std::string label;
    std::int64_t bytes = 0;
    std::int64_t started_ms = 0;
  };
  void draw(std::int64_t now_ms);

  std::mutex mutex_;
  std::vector<entry> running_;
  int next_slot_ = 0;
  std::int64_t drawn_ms_ = 0;
};

}  // namespace voln
