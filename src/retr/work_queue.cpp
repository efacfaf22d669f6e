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

std::size_t work_queue::cap_of(const std::string& server) const {
  const auto learned = learned_.find(server);
  if (learned == learned_.end()) return per_server_;
  return per_server_ == 0 ? learned->second : std::min(per_server_, learned->second);
}

bool work_queue::has_room(const std::string& server) const {
  if (server.empty()) return true;
  const std::size_t cap = cap_of(server);
  if (cap == 0) return true;
  const auto found = out_.find(server);
  return found == out_.end() || found->second < cap;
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
  const std::size_t cap = cap_of(server);
  const bool was_full = cap != 0 && found->second >= cap;
  if (--found->second == 0) out_.erase(found);
  if (was_full) changed_.notify_all();
}

void work_queue::give_back(std::size_t item) {
  std::lock_guard lock(mutex_);
  const std::string& server = servers_[item];
  if (!server.empty()) {
    auto found = out_.find(server);
    std::size_t others = 0;
    if (found != out_.end()) {
      others = found->second - 1;
      if (others == 0) out_.erase(found);
      else found->second = others;
    }
    learned_[server] = std::max<std::size_t>(others, 1);
  }
  waiting_.push_front(item);
  changed_.notify_all();
}

}  // namespace voln
