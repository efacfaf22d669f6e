#include "retr/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace voln {
namespace {

constexpr std::int64_t second = 1'000'000'000;

// Time moves only when a reader sleeps, or when the test moves it.
struct fake_clock {
  std::atomic<std::int64_t> now{5 * second};
  std::vector<std::int64_t> sleeps;
  bool frozen = false;  // sleeps leave the time as it was: readers that ask at one moment

  rate_clock clock() {
    return {[this] { return now.load(); },
            [this](std::int64_t ns) {
              sleeps.push_back(ns);
              if (!frozen) now += ns;
            }};
  }
};

TEST(RateLimit, AFullBucketGoesAtOnceThenTheRateHolds) {
  for (const std::int64_t rate : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{1 << 20},
                                  std::int64_t{3'000'000'007}}) {
    SCOPED_TRACE(rate);
    fake_clock fake;
    rate_limiter limit(rate, fake.clock());
    const std::int64_t start = fake.now;
    // The bucket starts full: its bytes come without a wait.
    std::int64_t first = 0;
    while (const std::size_t n = limit.take_now(std::size_t{1} << 40)) first += static_cast<std::int64_t>(n);
    EXPECT_EQ(first, limit.burst());
    EXPECT_EQ(fake.now, start);
    EXPECT_TRUE(fake.sleeps.empty());

    // Then every read waits for its bytes: over many reads, no more than
    // the rate, and no less (a byte and a nanosecond's worth aside).
    std::int64_t total = 0;
    for (int i = 0; i < 200; ++i) total += static_cast<std::int64_t>(limit.take(32 * 1024));
    const auto paid = static_cast<__int128>(fake.now - start) * rate;
    EXPECT_LE(static_cast<__int128>(total) * second, paid);
    EXPECT_GE(static_cast<__int128>(total) * second + second + rate, paid);
  }
}

TEST(RateLimit, AReadAsksForNoMoreThanABucketAndAtLeastOneByte) {
  fake_clock fake;
  rate_limiter slow(10, fake.clock());
  EXPECT_EQ(slow.burst(), 1);
  EXPECT_EQ(slow.take(4096), 1u);
  EXPECT_EQ(slow.take(4096), 1u);
  EXPECT_EQ(fake.sleeps, std::vector<std::int64_t>{second / 10});
  EXPECT_EQ(slow.take(0), 0u);

  rate_limiter fast(80 << 20, fake.clock());
  EXPECT_EQ(fast.burst(), 10 << 20);
  EXPECT_EQ(fast.take(std::numeric_limits<std::size_t>::max()), std::size_t{10} << 20);
}

TEST(RateLimit, AnAlmostEmptyBucketIsNoReadWithoutWaiting) {
  // Without this a reader would go on taking the few bytes each moment
  // adds, spinning instead of sleeping.
  fake_clock fake;
  rate_limiter limit(1 << 20, fake.clock());
  EXPECT_EQ(limit.take_now(limit.burst()), static_cast<std::size_t>(limit.burst()));
  fake.now += 1000;  // a microsecond: about one byte
  EXPECT_EQ(limit.take_now(32 * 1024), 0u);
  EXPECT_EQ(limit.take_now(1), 1u);  // a read that wants that little gets it
  fake.now += second / 64;           // 16 KiB
  EXPECT_EQ(limit.take_now(32 * 1024), 16u * 1024);
}

TEST(RateLimit, BytesGivenBackAndBytesReadAheadMoveTheWait) {
  fake_clock fake;
  rate_limiter limit(1000, fake.clock());
  ASSERT_EQ(limit.take_now(1000), 125u);
  limit.give_back(100);  // the stream held less than was asked
  EXPECT_EQ(limit.take_now(100), 100u);
  // What came in with a head waits as a read of it would have.
  limit.pay(500);
  EXPECT_EQ(fake.sleeps, std::vector<std::int64_t>{second / 2});
  EXPECT_EQ(limit.take_now(1000), 0u);
  EXPECT_EQ(limit.take(100), 100u);
  EXPECT_EQ(fake.sleeps, (std::vector<std::int64_t>{second / 2, second / 10}));
  // Nothing given back fills the bucket beyond its size.
  fake.now += 10 * second;
  limit.give_back(1 << 20);
  EXPECT_EQ(limit.take_now(1 << 20), 125u);
}

TEST(RateLimit, ReadersSideBySideShareTheRateInTurn) {
  fake_clock fake;
  rate_limiter limit(1 << 20, fake.clock());
  (void)limit.take_now(limit.burst());
  // Each books behind the one before: of readers that ask at one moment,
  // the second waits for both reads, the third for three.
  fake.frozen = true;
  for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(limit.take(32 * 1024), 32u * 1024);
  EXPECT_EQ(fake.sleeps, (std::vector<std::int64_t>{second / 32, 2 * second / 32, 3 * second / 32}));
  EXPECT_EQ(limit.take_now(1), 0u);  // nothing jumps the line

  // Taking turns, two readers get the same share, at the rate together.
  fake.frozen = false;
  fake.now += 3 * second / 32;
  fake.sleeps.clear();
  const std::int64_t start = fake.now;
  std::int64_t got[2] = {0, 0};
  for (int round = 0; round < 64; ++round) {
    for (int reader = 0; reader < 2; ++reader) got[reader] += static_cast<std::int64_t>(limit.take(32 * 1024));
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(fake.now - start, 4 * second);
}

TEST(ParallelRateLimit, ASleepingReaderHoldsNoLock) {
  // The first reader's sleep ends only once a second reader has been
  // served; were the lock held, it would not be (each wait is bounded).
  std::mutex m;
  std::condition_variable cv;
  bool served = false;
  bool asleep = false;
  bool woken_by_the_other = false;
  std::atomic<std::int64_t> now{0};
  rate_clock clock{[&now] { return now.load(); },
                   [&](std::int64_t ns) {
                     std::unique_lock hold(m);
                     asleep = true;
                     cv.notify_all();
                     woken_by_the_other = cv.wait_for(hold, std::chrono::seconds(10), [&] { return served; });
                     now += ns;
                   }};
  rate_limiter limit(1000, clock);
  (void)limit.take_now(limit.burst());
  std::thread first([&] { (void)limit.take(100); });
  {
    std::unique_lock hold(m);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return asleep; }));
  }
  EXPECT_EQ(limit.take_now(100), 0u);  // the sleeper's bytes are booked
  limit.give_back(5);
  {
    std::lock_guard hold(m);
    served = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(woken_by_the_other);
}

TEST(RateLimit, HugeRatesNeitherWaitNorOverflow) {
  fake_clock fake;
  rate_limiter limit(std::numeric_limits<std::int64_t>::max(), fake.clock());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(limit.take(512 * 1024), 512u * 1024);
    ASSERT_EQ(limit.take_now(512 * 1024), 512u * 1024);
    limit.give_back(512 * 1024);
    fake.now += 1;
  }
  EXPECT_TRUE(fake.sleeps.empty());
  fake.now += 1000 * second;  // a long idle spell fills the bucket no more than full
  EXPECT_EQ(limit.take_now(std::numeric_limits<std::size_t>::max()),
            static_cast<std::size_t>(limit.burst()));
}

}  // namespace
}  // namespace voln
