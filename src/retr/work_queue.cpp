#include "retr/work_queue.h"

#include <utility>

namespace voln {

std::size_t work_queue::add(queue_entry entry) {
  const std::size_t item = items_.size();
  ++pending_[entry.level];
  items_.push_back(record{std::move(entry), false});
  return item;
}

void work_queue::place(std::size_t item, queue_end where) {
  const std::string& group = items_[item].entry.group;
  if (where == queue_end::front) {
    waiting_.push_front(item);
    if (!group.empty()) by_group_[group].push_front(item);
  } else {
    waiting_.push_back(item);
    if (!group.empty()) by_group_[group].push_back(item);
  }
  ++waiting_count_;
}

std::size_t work_queue::push(std::string server) {
  std::lock_guard lock(mutex_);
  const std::size_t item = add(queue_entry{std::move(server), {}, 0});
  place(item, queue_end::back);
  changed_.notify_one();
  return item;
}

std::size_t work_queue::push(std::vector<queue_entry> entries, queue_end where) {
  std::lock_guard lock(mutex_);
  const std::size_t first = items_.size();
  // Whether a level is held is decided before the batch counts: a batch
  // never holds itself back.
  const int lowest = pending_.empty() ? 0 : pending_.begin()->first;
  const bool any_pending = !pending_.empty();
  std::vector<std::size_t> placed;
  placed.reserve(entries.size());
  for (queue_entry& entry : entries) {
    const int level = entry.level;
    const std::size_t item = add(std::move(entry));
    if (level > 0 && any_pending && lowest < level)
      held_[level].push_back(item);
    else
      placed.push_back(item);
  }
  if (where == queue_end::front)
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) place(*it, where);
  else
    for (std::size_t item : placed) place(item, where);
  if (placed.size() == 1)
    changed_.notify_one();
  else if (!placed.empty())
    changed_.notify_all();
  return first;
}

void work_queue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void work_queue::close_when_idle() {
  std::lock_guard lock(mutex_);
  idle_closes_ = true;
  changed_.notify_all();
}

void work_queue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  waiting_.clear();
  by_group_.clear();
  held_.clear();
  waiting_count_ = 0;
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

std::optional<std::size_t> work_queue::take(std::deque<std::size_t>& numbers) {
  while (!numbers.empty() && items_[numbers.front()].taken) numbers.pop_front();
  // A full server does not hold back the items of the others behind it.
  for (std::size_t item : numbers)
    if (!items_[item].taken && has_room(items_[item].entry.server)) return item;
  return std::nullopt;
}

bool work_queue::finished() const {
  if (waiting_count_ != 0) return false;
  if (idle_closes_) return pending_.empty();
  return closed_;
}

std::optional<std::size_t> work_queue::next(const std::string* group) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return std::nullopt;
    std::optional<std::size_t> found;
    if (group && !group->empty())
      if (auto here = by_group_.find(*group); here != by_group_.end()) {
        found = take(here->second);
        if (here->second.empty()) by_group_.erase(here);
      }
    if (!found) found = take(waiting_);
    if (found) {
      record& r = items_[*found];
      r.taken = true;
      --waiting_count_;
      if (!r.entry.server.empty()) ++out_[r.entry.server];
      return found;
    }
    if (finished()) return std::nullopt;
    changed_.wait(lock);
  }
}

// Held levels whose turn has come join the waiting items, in their order.
void work_queue::release_levels() {
  while (!held_.empty() && (pending_.empty() || held_.begin()->first <= pending_.begin()->first)) {
    std::vector<std::size_t> level = std::move(held_.begin()->second);
    held_.erase(held_.begin());
    for (std::size_t item : level) place(item, queue_end::back);
    changed_.notify_all();
  }
}

void work_queue::done(std::size_t item) {
  std::lock_guard lock(mutex_);
  const record& r = items_[item];
  if (auto level = pending_.find(r.entry.level); level != pending_.end() && --level->second == 0) {
    pending_.erase(level);
    release_levels();
  }
  if (idle_closes_ && pending_.empty()) changed_.notify_all();
  const std::string& server = r.entry.server;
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
  record& r = items_[item];
  const std::string& server = r.entry.server;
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
  // Still pending at its level: only its place in line changes.
  r.taken = false;
  place(item, queue_end::front);
  changed_.notify_all();
}

}  // namespace voln
