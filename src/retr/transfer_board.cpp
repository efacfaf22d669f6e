/*
 * Keeps byte counts for transfers running at once and turns them into one terminal line. A
 * transfer joins for a slot, adds bytes under it and leaves. One mutex guards the entries and the
 * last draw time, so add and refresh share one redraw limit.
 */
#include "retr/transfer_board.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "retr/progress_bar.h"

namespace voln {

int transfer_board::join(std::string label, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const int slot = next_slot_++;
  running_.push_back(entry{slot, std::move(label), 0, now_ms});
  return slot;
}

void transfer_board::add(int slot, std::int64_t bytes, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(running_.begin(), running_.end(), [&](const entry& e) { return e.slot == slot; });
  // A slot that has left adds nothing, but the redraw check still runs.
  if (found != running_.end()) found->bytes += bytes;
  if (now_ms - drawn_ms_ >= redraw_ms) draw(now_ms);
}

void transfer_board::leave(int slot) {
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const entry& e) { return e.slot == slot; });
}

void transfer_board::refresh(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (now_ms - drawn_ms_ >= redraw_ms) draw(now_ms);
}

// The caller must hold mutex_; locking again here would deadlock.
void transfer_board::draw(std::int64_t now_ms) {
  drawn_ms_ = now_ms;
  // Into a file, or a log moved off the terminal, no status line goes.
  const int columns = log_terminal_columns();
  if (columns <= 0 || running_.empty()) return;
  std::vector<status_entry> shown;
  shown.reserve(running_.size());
  for (const entry& e : running_) {
    const std::int64_t elapsed = now_ms - e.started_ms;
    // 5000 bytes over 2000 ms give 2500 per second; -1 avoids dividing by zero.
    const double rate = elapsed > 0 ? static_cast<double>(e.bytes) * 1000.0 / static_cast<double>(elapsed) : -1;
    shown.push_back(status_entry{e.label, e.bytes, rate});
  }
  std::string text(1, '\r');
  text += status_line(shown, columns);
  // The '\r' counts too: at 80 columns, padding stops after 79 characters.
  const std::size_t width = static_cast<std::size_t>(columns);
  // Padding wipes what a longer line drawn before left behind.
  if (text.size() < width) text.append(width - text.size(), ' ');
  (void)log_draw_on_terminal(text);
}

}  // namespace voln
