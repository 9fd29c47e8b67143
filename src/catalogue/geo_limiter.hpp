#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

// The geolocation service's rate limit as its answers state it: "X-Rl" requests left in the
// current window and "X-Ttl" seconds until the window resets. When no request is left, or the
// service answers 429, nothing more may be sent until the window has reset (X-Ttl missing: 60 s);
// a caller that keeps going gets banned. Shared by every user of the service; safe from any thread.
class GeoLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultPause{60};
  // A longer X-Ttl is taken as this: the service's windows are a minute.
  static constexpr std::chrono::seconds kLongestPause{3600};

  // Takes in an answer of the service: its status and its X-Rl and X-Ttl fields, when present.
  void observe(long status, std::optional<std::string_view> requestsLeft, std::optional<std::string_view> secondsLeft);

  // How long until a request may be sent; zero when it may be sent now.
  Clock::duration pause() const;

  // Waits out the pause when it ends within `longestWait`. False without waiting when it ends later,
  // and false as soon as `stop` is requested.
  bool waitTurn(Clock::duration longestWait, std::stop_token stop = {});

 private:
  mutable std::mutex mu_;  // guards pausedUntil_
  std::condition_variable_any changed_;
  Clock::time_point pausedUntil_{};
};
