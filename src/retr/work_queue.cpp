#include "retr/work_queue.h"

#include <algorithm>
#include <utility>

namespace voln {

std::size_t work_queue::push(std::string server) {
  std::lock_guard lock(mutex_);
  const std::size_t item = servers_.size();
  servers_.push_back(std::move(server));
  waiting_.push_back(item);
  changed_.notify_one();
  return item;
}

void work_queue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void work_queue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  waiting_.clear();
  changed_.notify_all();
}

bool work_queue::has_room(const std::string& server) const {
  if (per_server_ == 0 || server.empty()) return true;
  const auto found = out_.find(server);
  return found == out_.end() || found->second < per_server_;
}

std::optional<std::size_t> work_queue::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return std::nullopt;
    // A full server does not hold back the items of the others behind it.
    const auto ready = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](std::size_t item) { return has_room(servers_[item]); });
    if (ready != waiting_.end()) {
      const std::size_t item = *ready;
      waiting_.erase(ready);
      if (!servers_[item].empty()) ++out_[servers_[item]];
      return item;
    }
    if (closed_ && waiting_.empty()) return std::nullopt;
    changed_.wait(lock);
  }
}

void work_queue::done(std::size_t item) {
  std::lock_guard lock(mutex_);
  const std::string& server = servers_[item];
  if (server.empty()) return;
  auto found = out_.find(server);
  if (found == out_.end()) return;
  // Only a server at its share holds anyone back; waking every idle worker
  // after each transfer would cost them all a futile look.
  const bool was_full = per_server_ != 0 && found->second >= per_server_;
  if (--found->second == 0) out_.erase(found);
  if (was_full) changed_.notify_all();
}

}  // namespace voln
