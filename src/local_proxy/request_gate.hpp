#pragma once
// Where every request and tunnel of every worker enters: it counts them, so the program can tell
// whether traffic flows, and refuses them while held.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace proxy {

// Safe from any thread; the open gate costs one atomic load and one relaxed increment.
class RequestGate {
 public:
  // Absent, and the request counted, while open; the reason for refusing it while held.
  std::optional<std::string> admit() {
    if (held_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (held_.load(std::memory_order_relaxed)) return reason_;
    }
    taken_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  void hold(std::string reason) {
    std::lock_guard lock(mu_);
    reason_ = std::move(reason);
    held_.store(true, std::memory_order_release);
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.store(false, std::memory_order_release);
  }
  bool held() const { return held_.load(std::memory_order_acquire); }
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<uint64_t> taken_{0};
  std::mutex mu_;  // guards reason_
  std::string reason_;
};

}  // namespace proxy
