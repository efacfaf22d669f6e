// The work of a run: items handed to whichever worker asks, in the order
// the run puts them (behind the others for breadth-first, a batch in front
// for depth-first), never more at once against one server than the run
// allows, and a level only once the levels above it are done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace voln {

// What the queue knows of an item.
struct queue_entry {
  std::string server;  // what the per-server cap counts (empty: none)
  // A worker may ask for the items of one group first, such as the
  // directory its connection is in (empty: none).
  std::string group;
  // Above 0, the item waits until no item of a lower level (0 counting as
  // the lowest) is waiting or out: a level is done before the next begins.
  int level = 0;
};

enum class queue_end { back, front };

class work_queue {
 public:
  // At most `per_server` items of one server are out at once (0: no cap).
  explicit work_queue(std::size_t per_server) : per_server_(per_server) {}

  // Adds an item behind the others, against `server` (empty: counted
  // against none); returns its number, counted from 0 in the order of adding.
  std::size_t push(std::string server);
  // Adds `entries` in their order, behind the others or all before them;
  // returns the number of the first, the rest numbered after it.
  std::size_t push(std::vector<queue_entry> entries, queue_end where = queue_end::back);
  // No more items will be added: once the last one is out, next() says so.
  void close();
  // Items are added only by workers holding one out: once nothing waits
  // and nothing is out, next() says there is no more.
  void close_when_idle();
  // Hands out nothing more; what is out finishes.
  void stop();

  // The earliest waiting item whose server has room (of `group` first,
  // when given), waiting while none has and items are still out; nullopt
  // once the queue is closed (or stopped) and nothing is left to hand out.
  std::optional<std::size_t> next(const std::string* group = nullptr);
  // Item `item` is finished; its server has room again.
  void done(std::size_t item);
  // Item `item` could not start: its server turned a connection away while
  // the other items out against it held theirs. The item goes back first in
  // line, and the server gets no more items at once than it has out now
  // (at least one).
  void give_back(std::size_t item);

 private:
  struct record {
    queue_entry entry;
    bool taken = false;
  };

  std::size_t cap_of(const std::string& server) const;  // 0: no cap
  bool has_room(const std::string& server) const;
  std::size_t add(queue_entry entry);
  void place(std::size_t item, queue_end where);
  // The first untaken item of `numbers` with room; taken ones at the front go.
  std::optional<std::size_t> take(std::deque<std::size_t>& numbers);
  void release_levels();
  bool finished() const;

  const std::size_t per_server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<record> items_;  // every item, by number
  // Item numbers not handed out yet, in order; mostly taken from the
  // front, which a crawl with thousands waiting does once per item. A
  // number taken from elsewhere stays until it reaches the front.
  std::deque<std::size_t> waiting_;
  std::unordered_map<std::string, std::deque<std::size_t>> by_group_;
  std::size_t waiting_count_ = 0;
  std::map<int, std::vector<std::size_t>> held_;  // by level, in order
  std::map<int, std::size_t> pending_;  // items waiting, held or out, by level
  std::map<std::string, std::size_t> out_;  // items out, by server
  std::map<std::string, std::size_t> learned_;  // caps give_back found, by server
  bool closed_ = false;
  bool idle_closes_ = false;
  bool stopped_ = false;
};

}  // namespace voln
