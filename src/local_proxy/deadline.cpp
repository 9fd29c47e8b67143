/*
 * Deadline's timer handler holds a shared State, so destroying the Deadline disarms an expiry
 * whose completion is already queued; durationText prints 2000 ms as "2s" and 1500 ms as "1500ms".
 */
#include "local_proxy/deadline.hpp"

namespace proxy {

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> onExpire)
    : state_(std::make_shared<State>()), timer_(ex, after) {
  state_->onExpire = std::move(onExpire);
  timer_.async_wait([state = state_](error_code ec) {
    if (ec || !state->armed) return;
    state->expired = true;
    state->onExpire();
  });
}

Deadline::~Deadline() {
  // Cleared before the cancel: a completion already queued as a success would otherwise still call
  // onExpire.
  state_->armed = false;
  timer_.cancel();
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace proxy
