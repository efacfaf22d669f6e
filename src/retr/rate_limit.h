// One bucket of read allowance for a whole run: every body read of every
// transfer takes its bytes from it, so transfers side by side share the rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace voln {

// Where the limiter reads the time and how it waits; the unit tests pass a
// clock of their own, the run the steady clock and a sleep.
struct rate_clock {
  std::function<std::int64_t()> now_ns;
  std::function<void(std::int64_t)> sleep_ns;
};

rate_clock steady_rate_clock();

class rate_limiter {
 public:
  // `rate` bytes a second (above 0).
  explicit rate_limiter(std::int64_t rate, rate_clock clock = steady_rate_clock());

  // Up to `most` bytes that may be read now, without waiting; 0 when the
  // bucket holds too little for a worthwhile read or others wait for it.
  std::size_t take_now(std::size_t most);
  // Up to `most` bytes (at least one when `most` is), waiting first until
  // they may be read. Readers are served in the order they ask; the lock
  // is not held while one sleeps.
  std::size_t take(std::size_t most);
  // Bytes that came in without asking (read ahead with a head) are booked
  // like a read's and waited for: a body that fits in them would otherwise
  // never wait at all.
  void pay(std::size_t bytes);
  // Bytes taken but not read go back for the next reader.
  void give_back(std::size_t bytes);

  // What a full bucket holds: enough for a few reads at large rates, a
  // fraction of a second's worth at small ones.
  std::int64_t burst() const { return burst_; }

 private:
  void refill(std::int64_t now);

  const std::int64_t rate_;
  const std::int64_t burst_;
  rate_clock clock_;
  std::mutex lock_;
  // Allowance in billionths of a byte, so that no part of a nanosecond's
  // worth is lost; below zero it is owed by readers now asleep.
  __int128 tokens_;
  std::int64_t last_ns_;
};

}  // namespace voln
