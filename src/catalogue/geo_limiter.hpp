#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

// The geolocation service's rate limit as its answers state it: "X-Rl" requests left in the
// current window and "X-Ttl" seconds until the window resets. Every request is counted against the
// last X-Rl before it is sent, so callers on several threads together never send more than the
// service allows; a caller that keeps going gets banned. When none is left, or the service answers
// 429, nothing more is sent until the window has reset (X-Ttl missing: 60 s). Until the service
// has told its limit, one request at a time. Shared by every user of the service; safe from any
// thread.
class GeoLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultPause{60};
  // A longer X-Ttl is taken as this: the service's windows are a minute.
  static constexpr std::chrono::seconds kLongestPause{3600};

  // The right to send one request. Dropping it, answered or not, lets the next one go.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Takes in the service's answer to this request: its status and its X-Rl and X-Ttl fields,
    // when present.
    void answered(long status, std::optional<std::string_view> requestsLeft,
                  std::optional<std::string_view> secondsLeft);

   private:
    friend class GeoLimiter;
    explicit Turn(GeoLimiter* limiter) : limiter_(limiter) {}
    GeoLimiter* limiter_;
  };

  // A turn, counted against what the service's last answer left: at once while a request is left
  // (or, with the limit not told yet, while no other request is under way); else after the window
  // has reset or the request under way has ended, when that is within `longestWait`. Absent when it
  // is not, and as soon as `stop` is requested.
  std::optional<Turn> take(Clock::duration longestWait, std::stop_token stop = {});

  // How long until the window resets when no request is left in it; zero otherwise.
  Clock::duration pause() const;

 private:
  void ended(bool answered, long status, std::optional<std::string_view> requestsLeft,
             std::optional<std::string_view> secondsLeft);
  // Forgets a told count once its window has reset. Call under mu_.
  void forgetEndedWindow(Clock::time_point now);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any changed_;
  std::optional<long long> left_;  // requests left in the window; absent while not told
  Clock::time_point windowEnd_{};
  int underWay_ = 0;
  uint64_t version_ = 0;  // grows with every change a waiting caller may care about
};
