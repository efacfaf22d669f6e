#include "retr/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voln {
namespace {

// Handed out in order, except that a full server lets the others' items by.
TEST(ParallelWorkQueue, HandsOutInOrderSkippingAFullServer) {
  work_queue q(2);
  for (const char* server : {"a", "a", "a", "b", "", "a"}) (void)q.push(server);
  q.close();
  EXPECT_EQ(q.next(), 0u);
  EXPECT_EQ(q.next(), 1u);
  EXPECT_EQ(q.next(), 3u);  // "a" is full
  EXPECT_EQ(q.next(), 4u);  // no server, no cap
  q.done(0);
  EXPECT_EQ(q.next(), 2u);
  q.done(1);
  q.done(2);
  EXPECT_EQ(q.next(), 5u);
  for (std::size_t item : {3u, 4u, 5u}) q.done(item);
  EXPECT_EQ(q.next(), std::nullopt);
}

TEST(ParallelWorkQueue, StopHandsOutNothingMore) {
  work_queue q(0);
  for (int i = 0; i < 3; ++i) (void)q.push("a");
  EXPECT_EQ(q.next(), 0u);
  q.stop();
  EXPECT_EQ(q.next(), std::nullopt);
  q.done(0);
  EXPECT_EQ(q.next(), std::nullopt);
}

// An item given back comes next, and its server then gets no more at once
// than it had out besides (at least one); the other servers keep their cap.
TEST(ParallelWorkQueue, GivenBackItemComesFirstUnderTheServersLowerCap) {
  work_queue q(0);
  for (const char* server : {"a", "a", "a", "a", "b", "b"}) (void)q.push(server);
  q.close();
  for (std::size_t item : {0u, 1u, 2u}) EXPECT_EQ(q.next(), item);
  q.give_back(2);  // two of "a" still out: "a" takes two at once from now
  EXPECT_EQ(q.next(), 4u);
  EXPECT_EQ(q.next(), 5u);
  q.done(0);
  EXPECT_EQ(q.next(), 2u);
  q.give_back(1);  // one other out: the cap stays at least one
  q.done(2);
  EXPECT_EQ(q.next(), 1u);
  for (std::size_t item : {4u, 5u, 1u}) q.done(item);
  EXPECT_EQ(q.next(), 3u);
  q.done(3);
  EXPECT_EQ(q.next(), std::nullopt);
}

// Many workers at once: every item once, never more than the cap out
// against one server.
TEST(ParallelWorkQueue, WorkersNeverPassThePerServerCap) {
  for (std::size_t cap : {1u, 3u}) {
    work_queue q(cap);
    const std::vector<std::string> servers = {"a", "b", "c"};
    for (int i = 0; i < 300; ++i) (void)q.push(servers[static_cast<std::size_t>(i) % servers.size()]);
    q.close();
    std::mutex m;
    std::map<std::string, std::size_t> out, most;
    std::vector<int> taken(300, 0);
    auto work = [&] {
      while (std::optional<std::size_t> item = q.next()) {
        const std::string& server = servers[*item % servers.size()];
        {
          std::lock_guard lock(m);
          ++taken[*item];
          most[server] = std::max(most[server], ++out[server]);
        }
        std::this_thread::yield();
        {
          std::lock_guard lock(m);
          --out[server];
        }
        q.done(*item);
      }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) workers.emplace_back(work);
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), 300);
    for (const auto& [server, n] : most) EXPECT_LE(n, cap) << server;
  }
}

// A worker waiting for room wakes when an item of that server ends.
TEST(ParallelWorkQueue, AWaitingWorkerWakesWhenRoomComes) {
  work_queue q(1);
  (void)q.push("a");
  (void)q.push("a");
  q.close();
  ASSERT_EQ(q.next(), 0u);
  std::optional<std::size_t> got;
  std::thread waiter([&] { got = q.next(); });
  q.done(0);
  waiter.join();
  EXPECT_EQ(got, 1u);
}

// Every way of adding keeps one numbering; a batch in front goes before
// everything waiting, in its own order (a depth-first walk), and a worker
// asking for a group gets its items first.
TEST(ParallelWorkQueue, FrontBatchesAndGroupsChooseTheOrder) {
  work_queue q(0);
  EXPECT_EQ(q.push("a"), 0u);
  EXPECT_EQ(q.push({{"a", "", 0}, {"a", "", 0}}, queue_end::front), 1u);
  EXPECT_EQ(q.push({{"a", "/x", 0}, {"a", "/y", 0}, {"a", "/x", 0}}, queue_end::back), 3u);
  EXPECT_EQ(q.push({{"a", "/y", 0}}, queue_end::front), 6u);
  q.close();
  const std::string x = "/x", y = "/y", none = "/none";
  std::vector<std::size_t> order;
  for (const std::string* group : {&x, &none, static_cast<const std::string*>(nullptr), &x, &y, &y})
    if (std::optional<std::size_t> item = q.next(group)) order.push_back(*item);
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 6, 1, 5, 4, 2}));
  EXPECT_EQ(q.next(), 0u);
  EXPECT_EQ(q.next(), std::nullopt);
}

// A level waits until every item of the levels before it, and every item of
// level 0, is done; a queue closing when idle ends once nothing is out.
TEST(ParallelWorkQueue, ALevelWaitsForTheOnesBeforeIt) {
  work_queue q(0);
  q.close_when_idle();
  EXPECT_EQ(q.push({{"", "", 2}, {"", "", 2}}), 0u);
  ASSERT_EQ(q.next(), 0u);
  (void)q.push({{"", "", 3}, {"", "", 3}});  // 2, 3: held behind level 2
  (void)q.push({{"", "", 0}});               // 4: never held
  ASSERT_EQ(q.next(), 1u);
  ASSERT_EQ(q.next(), 4u);
  q.done(0);
  q.done(1);
  std::optional<std::size_t> got;
  std::thread waiter([&] { got = q.next(); });
  q.done(4);  // the last one before level 3: it goes
  waiter.join();
  EXPECT_EQ(got, 2u);
  (void)q.push({{"", "", 4}});  // 5: held behind level 3
  EXPECT_EQ(q.next(), 3u);
  q.done(2);
  q.done(3);
  EXPECT_EQ(q.next(), 5u);
  q.done(5);
  EXPECT_EQ(q.next(), std::nullopt);
}

// Workers adding while they hold an item: every item once, in levels, and
// each of them ends only when the last item is done.
TEST(ParallelWorkQueue, WorkersAddingToAQueueClosingWhenIdleSeeEveryItem) {
  for (const queue_end where : {queue_end::back, queue_end::front}) {
    work_queue q(2);
    q.close_when_idle();
    std::mutex m;
    std::vector<int> level_of;
    std::vector<int> taken;
    int highest_done = 0;
    bool level_broken = false;
    const auto add = [&](int level) {
      std::lock_guard lock(m);
      const std::string server(1, static_cast<char>('a' + level % 3));
      const std::size_t first = q.push({{server, "", level}, {"t", "", level}}, where);
      level_of.resize(first + 2, level);
      taken.resize(first + 2, 0);
    };
    add(1);
    auto work = [&] {
      while (std::optional<std::size_t> item = q.next()) {
        int level;
        {
          std::lock_guard lock(m);
          level = level_of[*item];
          ++taken[*item];
          if (level < highest_done) level_broken = true;
        }
        if (level < 8) add(level + 1);
        {
          std::lock_guard lock(m);
          highest_done = std::max(highest_done, level);
        }
        q.done(*item);
      }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) workers.emplace_back(work);
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(taken.size(), 2u * ((1u << 8) - 1));
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), static_cast<long>(taken.size()));
    EXPECT_FALSE(level_broken);
  }
}

}  // namespace
}  // namespace voln
