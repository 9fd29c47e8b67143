#pragma once
// Time-outs for waits of one coroutine.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "local_proxy/net.hpp"

namespace proxy {

// Calls `onExpire` once `after` has passed, unless the Deadline was destroyed first. Expiry only
// ever happens while the owning coroutine is suspended, since both run on one thread.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> onExpire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> onExpire;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// "10s", or "250ms" for time-outs that are no whole seconds.
std::string durationText(std::chrono::milliseconds d);

}  // namespace proxy
