#include "catalogue/geo_limiter.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace {

// A decimal number, at most `cap` (larger ones are taken as `cap`); absent when not a number.
std::optional<long long> decimal(std::string_view text, long long cap) {
  text = trimUnicodeSpace(text);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), cap);
  }
  return value;
}

}  // namespace

void GeoLimiter::observe(long status, std::optional<std::string_view> requestsLeft,
                         std::optional<std::string_view> secondsLeft) {
  auto left = requestsLeft ? decimal(*requestsLeft, 1) : std::nullopt;
  bool exhausted = status == 429 || left == 0;
  if (!exhausted) return;
  auto ttl = secondsLeft ? decimal(*secondsLeft, kLongestPause.count()) : std::nullopt;
  auto until = Clock::now() + (ttl ? std::chrono::seconds(*ttl) : kDefaultPause);
  std::lock_guard lock(mu_);
  pausedUntil_ = std::max(pausedUntil_, until);
  changed_.notify_all();
}

GeoLimiter::Clock::duration GeoLimiter::pause() const {
  std::lock_guard lock(mu_);
  return std::max(pausedUntil_ - Clock::now(), Clock::duration::zero());
}

bool GeoLimiter::waitTurn(Clock::duration longestWait, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto until = pausedUntil_;
    if (until <= Clock::now()) return true;
    if (until - Clock::now() > longestWait) return false;
    // Wakes early when a stop is requested or another answer moves the end of the pause.
    changed_.wait_until(lock, stop, until, [&] { return pausedUntil_ != until; });
    if (stop.stop_requested()) return false;
  }
}
