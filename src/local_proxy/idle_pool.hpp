#pragma once
// Outbound connections of one worker that finished an exchange with keep-alive on both sides,
// kept for the next request to the same destination: a round trip (the TCP handshake) saved per
// request through a distant upstream.
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "local_proxy/net.hpp"

namespace proxy {

// Not thread-safe: one per worker, touched only on its thread, so a connection never changes
// threads and the pool needs no lock.
class IdlePool {
 public:
  struct Limits {
    size_t perDestination = 6;  // a browser's own limit per host
    size_t total = 32;
    std::chrono::milliseconds idleTime{std::chrono::seconds(30)};
  };

  IdlePool(asio::io_context& io, Limits limits) : limits_(limits), sweep_(io) {}
  ~IdlePool() { clear(); }
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // A destination of a route: the same upstream (credentials included) or, direct, the same
  // origin, within one route generation, so nothing is shared across a switch.
  static std::string key(uint64_t generation, std::string_view destination) {
    return std::to_string(generation) + " " + std::string(destination);
  }

  // The most recently kept connection to `key` that is still open, or none. Connections found
  // closed by their peer are dropped on the way.
  std::optional<tcp::socket> take(const std::string& key, uint64_t generation);
  // Keeps `socket`, idle with nothing unread, for `key`; closes it instead when it belongs to a
  // route older than the newest seen, or when the pool is full.
  void put(std::string key, uint64_t generation, tcp::socket socket);
  // A switch of the route: every connection of an older generation is closed.
  void dropOlderThan(uint64_t generation);
  void clear();
  size_t size() const { return idle_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    uint64_t generation;
    tcp::socket socket;
    Clock::time_point since;
    uint64_t id;
  };
  using List = std::list<Idle>;

  void watch(Idle& idle);
  void drop(List::iterator it);
  void armSweep();

  Limits limits_;
  List idle_;  // oldest first
  uint64_t newestGeneration_ = 0;
  uint64_t nextId_ = 0;
  asio::steady_timer sweep_;
  bool sweepArmed_ = false;
};

}  // namespace proxy
