// The work of a run with several transfers at once: items in the order they
// came, handed to whichever worker asks, never more at once against one
// server than the run allows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voln {

class work_queue {
 public:
  // At most `per_server` items of one server are out at once (0: no cap).
  explicit work_queue(std::size_t per_server) : per_server_(per_server) {}

  // Adds an item against `server` (empty: counted against none); returns
  // its number, counted from 0 in the order of adding.
  std::size_t push(std::string server);
  // No more items will be added: once the last one is out, next() says so.
  void close();
  // Hands out nothing more; what is out finishes.
  void stop();

  // The earliest waiting item whose server has room, waiting while none has
  // and items are still out; nullopt once the queue is closed (or stopped)
  // and nothing is left to hand out.
  std::optional<std::size_t> next();
  // Item `item` is finished; its server has room again.
  void done(std::size_t item);
  // Item `item` could not start: its server turned a connection away while
  // the other items out against it held theirs. The item goes back first in
  // line, and the server gets no more items at once than it has out now
  // (at least one).
  void give_back(std::size_t item);

 private:
  std::size_t cap_of(const std::string& server) const;  // 0: no cap
  bool has_room(const std::string& server) const;

  const std::size_t per_server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> servers_;  // of every item, by number
  // Item numbers not handed out yet, in order; mostly taken from the
  // front, which a crawl with thousands waiting does once per item.
  std::deque<std::size_t> waiting_;
  std::map<std::string, std::size_t> out_;  // items out, by server
  std::map<std::string, std::size_t> learned_;  // caps give_back found, by server
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace voln
