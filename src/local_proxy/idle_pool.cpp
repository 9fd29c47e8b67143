#include "local_proxy/idle_pool.hpp"

#include "local_proxy/outbound_health.hpp"

namespace proxy {

std::optional<tcp::socket> IdlePool::take(const std::string& key, uint64_t generation) {
  if (generation < newestGeneration_) return std::nullopt;
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    auto found = it;
    error_code ignored;
    found->socket.cancel(ignored);  // its watch ends without touching the entry
    if (idleConnectionBroken(found->socket.native_handle())) {
      drop(found);
      // Restart from the end: the erased entry's neighbours are still valid, but simpler this way.
      it = idle_.end();
      continue;
    }
    tcp::socket socket = std::move(found->socket);
    idle_.erase(found);
    return socket;
  }
  return std::nullopt;
}

void IdlePool::put(std::string key, uint64_t generation, tcp::socket socket) {
  newestGeneration_ = std::max(newestGeneration_, generation);
  // The caller has read its answer whole with nothing behind it; a close by the peer after that
  // shows in the watch or at the next take.
  if (generation < newestGeneration_ || !socket.is_open()) {
    closeSocket(socket);
    return;
  }
  size_t sameKey = 0;
  for (const Idle& idle : idle_) sameKey += idle.key == key;
  // Full: the oldest connection of the same destination (or of all) makes room.
  if (sameKey >= limits_.perDestination || idle_.size() >= limits_.total) {
    auto oldest = idle_.begin();
    if (sameKey >= limits_.perDestination) {
      while (oldest->key != key) ++oldest;
    }
    drop(oldest);
  }
  Idle& idle = idle_.emplace_back(Idle{std::move(key), generation, std::move(socket), Clock::now(), nextId_++});
  watch(idle);
  armSweep();
}

// A peer closing an idle connection (servers time idle ones out) releases it at once.
void IdlePool::watch(Idle& idle) {
  idle.socket.async_wait(tcp::socket::wait_read, [this, id = idle.id](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->id != id) continue;
      if (idleConnectionBroken(it->socket.native_handle())) {
        drop(it);
      } else {
        watch(*it);  // woken without cause
      }
      return;
    }
  });
}

void IdlePool::drop(List::iterator it) {
  closeSocket(it->socket);  // its pending watch completes aborted and touches nothing
  idle_.erase(it);
}

void IdlePool::dropOlderThan(uint64_t generation) {
  newestGeneration_ = std::max(newestGeneration_, generation);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto next = std::next(it);
    if (it->generation < generation) drop(it);
    it = next;
  }
}

void IdlePool::clear() {
  while (!idle_.empty()) drop(idle_.begin());
  sweep_.cancel();
}

// One timer for the whole pool, due when the oldest connection has been idle long enough.
void IdlePool::armSweep() {
  if (sweepArmed_ || idle_.empty()) return;
  sweepArmed_ = true;
  sweep_.expires_at(idle_.front().since + limits_.idleTime);
  sweep_.async_wait([this](error_code ec) {
    sweepArmed_ = false;
    if (ec) return;
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= limits_.idleTime) drop(idle_.begin());
    armSweep();
  });
}

}  // namespace proxy
