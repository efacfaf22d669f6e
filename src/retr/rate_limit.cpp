#include "retr/rate_limit.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace voln {

namespace {

constexpr std::int64_t nano = 1'000'000'000;

// An eighth of a second's worth: the rate holds within that span, and a
// bucket that fills while a transfer starts does not let a large part of a
// small file through at once.
std::int64_t burst_of(std::int64_t rate) { return std::max<std::int64_t>(1, rate / 8); }

// Less than this is not handed out without waiting: a reader that found the
// bucket nearly empty would otherwise go on reading the few bytes each
// microsecond adds, spinning instead of sleeping.
constexpr std::int64_t least_step = 16 * 1024;

}  // namespace

rate_clock steady_rate_clock() {
  rate_clock clock;
  clock.now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  clock.sleep_ns = [](std::int64_t ns) {
    timespec left{static_cast<time_t>(ns / nano), static_cast<long>(ns % nano)};
    // A signal (a resize, a log move) cuts the sleep short; the rest is slept.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  };
  return clock;
}

rate_limiter::rate_limiter(std::int64_t rate, rate_clock clock)
    : rate_(std::max<std::int64_t>(rate, 1)), burst_(burst_of(rate_)), clock_(std::move(clock)),
      tokens_(static_cast<__int128>(burst_) * nano), last_ns_(clock_.now_ns()) {}

void rate_limiter::refill(std::int64_t now) {
  if (now > last_ns_) {
    tokens_ = std::min<__int128>(tokens_ + static_cast<__int128>(rate_) * (now - last_ns_),
                                 static_cast<__int128>(burst_) * nano);
    last_ns_ = now;
  }
}

std::size_t rate_limiter::take_now(std::size_t most) {
  std::lock_guard hold(lock_);
  refill(clock_.now_ns());
  const __int128 whole = tokens_ / nano;
  if (whole <= 0 || whole < std::min<__int128>({static_cast<__int128>(most), burst_, least_step})) return 0;
  const auto n = static_cast<std::size_t>(std::min<__int128>(whole, most));
  tokens_ -= static_cast<__int128>(n) * nano;
  return n;
}

std::size_t rate_limiter::take(std::size_t most) {
  // A reader books its bytes at once, the bucket going below zero when they
  // are not there yet, and sleeps until the rate has paid for them: the
  // next reader books behind it and sleeps longer.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(burst_, static_cast<std::int64_t>(
                                                                             std::min<std::size_t>(most, INT64_MAX))));
  if (n == 0) return 0;
  pay(n);
  return n;
}

void rate_limiter::pay(std::size_t bytes) {
  if (bytes == 0) return;
  std::int64_t wait = 0;
  {
    std::lock_guard hold(lock_);
    refill(clock_.now_ns());
    tokens_ -= static_cast<__int128>(bytes) * nano;
    if (tokens_ < 0) wait = static_cast<std::int64_t>((-tokens_ + rate_ - 1) / rate_);
  }
  if (wait > 0) clock_.sleep_ns(wait);
}

void rate_limiter::give_back(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard hold(lock_);
  refill(clock_.now_ns());
  tokens_ = std::min<__int128>(tokens_ + static_cast<__int128>(bytes) * nano, static_cast<__int128>(burst_) * nano);
}

}  // namespace voln
