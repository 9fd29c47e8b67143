#pragma once
// Established connections to the chosen upstream proxy, kept ready so that a new tunnel (or a
// request with no kept-alive connection) pays only its own exchange with a distant upstream, not
// a TCP handshake first. Nothing is sent on them before a request needs one.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/tls_session.hpp"

namespace proxy {

// A connection standing by: to an https upstream with its TLS session, whose handshake is done.
struct StandbyConnection {
  tcp::socket socket;
  TlsSession tls;
};

// Shared by the workers: any worker takes from it; connections are made on one home event loop
// and move to the taker's as bare descriptors (with their TLS session, if any), so the lock only
// ever guards a list and counters, never a connect or a copy.
class StandbyPool {
 public:
  struct Limits {
    size_t base = 2;    // ready while an upstream is chosen
    size_t most = 32;   // however large a recent burst was
    std::chrono::milliseconds lifetime{std::chrono::seconds(25)};  // below common idle time-outs of proxies
    std::chrono::milliseconds demandWindow{std::chrono::seconds(60)};  // how long a burst is remembered
    std::chrono::milliseconds sweepEvery{std::chrono::seconds(5)};
  };
  // Connects to `upstream` (as stored) on the home loop, for the route of `generation`, and does
  // ahead whatever of its handshake does not depend on the request.
  using Dial = std::function<task<Result<StandbyConnection>>(uint64_t generation, std::string upstream)>;

  StandbyPool(asio::io_context& home, Dial dial, Limits limits);
  ~StandbyPool();
  StandbyPool(const StandbyPool&) = delete;
  StandbyPool& operator=(const StandbyPool&) = delete;

  // Any thread: the route chosen now (empty upstream: direct). Connections of older routes are
  // closed; fresh ones are made for an upstream from its first request on (the exit check right
  // after a switch, usually), so an upstream that nothing goes through is never contacted.
  void follow(uint64_t generation, const std::string& upstream);
  // Any thread: a ready connection of `generation`'s upstream, still open and young enough, moved
  // onto `ex`; none when none is ready. Every call counts as demand, which the pool follows.
  std::optional<StandbyConnection> take(uint64_t generation, const asio::any_io_executor& ex);
  size_t ready() const;
  // How many connections the pool keeps ready now.
  size_t target() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Ready {
    tcp::socket::native_handle_type fd;
    bool v6;
    Clock::time_point made;
    TlsSession tls;
  };
  // Whether the upstream has ended `ready` (or, for a bare one, sent what nobody asked for).
  static bool broken(const Ready& ready);

  size_t targetLocked(Clock::time_point now) const;
  void noteDemandLocked(Clock::time_point now);
  // On the home loop.
  void topUp();
  void sweep();
  void armSweep();
  task<void> makeOne(uint64_t generation, std::string upstream);
  static void closeAll(std::deque<Ready>& list);

  asio::io_context& home_;
  Dial dial_;
  Limits limits_;
  asio::steady_timer sweepTimer_;  // home loop only
  bool sweepArmed_ = false;        // home loop only

  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::string upstream_;  // empty: nothing to keep
  bool used_ = false;     // a request of this route has asked for a connection
  std::deque<Ready> ready_;  // oldest first
  size_t dialing_ = 0;
  std::optional<Clock::time_point> lastFailure_;
  std::deque<Clock::time_point> recentTakes_;  // within the last second
  size_t peak_ = 0;
  Clock::time_point peakAt_;
};

}  // namespace proxy
