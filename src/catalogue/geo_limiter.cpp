#include "catalogue/geo_limiter.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace {

// Answers that reach the service out of order may state the same window's reset a little apart;
// a reset this much later than the known one starts a new window.
constexpr std::chrono::seconds kSameWindowSlack{2};
constexpr long long kMostRequestsLeft = 1'000'000;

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

GeoLimiter::Turn::~Turn() {
  if (limiter_) limiter_->ended(false, 0, std::nullopt, std::nullopt);
}

void GeoLimiter::Turn::answered(long status, std::optional<std::string_view> requestsLeft,
                                std::optional<std::string_view> secondsLeft) {
  if (auto* limiter = std::exchange(limiter_, nullptr)) limiter->ended(true, status, requestsLeft, secondsLeft);
}

void GeoLimiter::forgetEndedWindow(Clock::time_point now) {
  if (left_ && now >= windowEnd_) left_.reset();
}

std::optional<GeoLimiter::Turn> GeoLimiter::take(Clock::duration longestWait, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto deadline = Clock::now() + longestWait;
  for (;;) {
    auto now = Clock::now();
    forgetEndedWindow(now);
    Clock::time_point wakeAt;
    if (left_) {
      if (*left_ > 0) {
        --*left_;
        ++underWay_;
        return Turn(this);
      }
      if (windowEnd_ > deadline) return std::nullopt;
      wakeAt = windowEnd_;
    } else {
      if (underWay_ == 0) {
        ++underWay_;
        return Turn(this);
      }
      if (now >= deadline) return std::nullopt;
      wakeAt = deadline;
    }
    // Wakes early when a stop is requested or a request under way ends.
    uint64_t seen = version_;
    changed_.wait_until(lock, stop, wakeAt, [&] { return version_ != seen; });
    if (stop.stop_requested()) return std::nullopt;
  }
}

void GeoLimiter::ended(bool answered, long status, std::optional<std::string_view> requestsLeft,
                       std::optional<std::string_view> secondsLeft) {
  auto now = Clock::now();
  auto ttl = secondsLeft ? decimal(*secondsLeft, kLongestPause.count()) : std::nullopt;
  auto end = now + (ttl ? std::chrono::seconds(*ttl) : kDefaultPause);
  auto left = requestsLeft ? decimal(*requestsLeft, kMostRequestsLeft) : std::nullopt;
  std::lock_guard lock(mu_);
  --underWay_;
  forgetEndedWindow(now);
  if (answered && status == 429) {
    left_ = 0;
    windowEnd_ = std::max(windowEnd_, end);
  } else if (answered && left) {
    // The requests still under way may not be in the service's count yet.
    long long told = std::max(0LL, *left - underWay_);
    if (!left_ || end > windowEnd_ + kSameWindowSlack) {
      left_ = told;
      windowEnd_ = end;
    } else {
      // An answer overtaken by a later one must not give back what that one took.
      left_ = std::min(*left_, told);
      windowEnd_ = std::max(windowEnd_, end);
    }
  }
  ++version_;
  changed_.notify_all();
}

GeoLimiter::Clock::duration GeoLimiter::pause() const {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (!left_ || *left_ > 0 || windowEnd_ <= now) return Clock::duration::zero();
  return windowEnd_ - now;
}
