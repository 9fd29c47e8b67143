#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "catalogue/geo.hpp"
#include "common/error.hpp"
#include "settings.hpp"

// The local proxy as the exit watch uses it.
struct ExitWatchRoute {
  RouteReader read;
  // Refuses new requests and tunnels with a 502 giving `reason` while the route is still
  // `generation`; false, holding nothing, once it has moved on.
  std::function<bool(uint64_t generation, std::string reason)> hold;
  std::function<void()> release;
};

// A new exit that two checks in a row saw through the route, until the user confirms it.
struct ExitChange {
  ExitCheck before;   // the exit the route had, as the user last accepted it
  ExitCheck after;    // a place left empty could not be found
  bool held = false;  // the local proxy refuses new requests and tunnels until it is confirmed
  bool operator==(const ExitChange&) const = default;
};

struct ExitWatchView {
  bool blockOnChange = false;
  std::optional<ExitChange> change;
};

// The exit address as the echo service sees it through the local proxy at `localProxyAddr`
// ("127.0.0.1:PORT"). Fails when no answer came, or one that is not an address.
Result<std::string> askExitAddress(std::string_view localProxyAddr, const Settings& settings, std::stop_token stop = {});

// How often the exit watch checks; shorter in tests. Outside the class, so that `{}` can be a
// default argument of its constructor.
struct ExitWatchTiming {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  std::chrono::milliseconds recheck{std::chrono::seconds(10)};
};

// Watches the exit of the route the launched browser uses: while traffic flows through an upstream,
// the exit address is asked through the same route every `interval`. A check that sees another
// address than the route's known exit is repeated after `recheck`; when that one sees it too, the
// change waits for the user (its places found, the new one filed for the upstream), and with
// blocking on, the local proxy refuses new requests and tunnels until the user confirms it. A check
// without an answer tells nothing: it neither confirms nor breaks a sighting. Nothing is asked while
// the browser is idle (no request but the program's own since the last check), while the route is
// direct or held, and geolocation only for an address not known. A change of route starts over.
// Safe from any thread.
class ExitWatch {
 public:
  using Timing = ExitWatchTiming;

  ExitWatch(const Settings& settings, Geolocation& geo, ExitWatchRoute route, Timing timing = {});
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Runs a round every interval (every recheck while a sighting waits) on a thread of its own.
  void start();
  void stop();
  // One round on the calling thread: a check when traffic flowed through an upstream since the last.
  void round(std::stop_token stop = {});

  // A request the program itself sends through the local proxy (the page's exit check): not
  // browser traffic.
  void noteOwnRequest();
  // An exit check made outside the watch through the route of `generation`: the route's first
  // known exit when it has none yet.
  void noteExit(uint64_t generation, const ExitCheck& exit);

  ExitWatchView view();
  // Off by default. On, a change waiting for the user holds the local proxy at once; off, releases it.
  void setBlockOnChange(bool block);
  // Accepts the waiting change whose new exit is `address` as the route's exit, and releases the
  // local proxy; false when no change to that address waits.
  bool confirm(const std::string& address);

 private:
  // Starts over when the route is another than the one the state belongs to. Call under mu_.
  void follow(const RouteState& route);
  // Takes in the exit one check saw through the route of `generation_`. Call under mu_.
  void saw(const ExitCheck& exit, const std::string& upstream);
  // Holds the local proxy for the waiting change when blocking is on. Call under mu_.
  void holdForChange();
  // The place of `address`: from the geolocation service when it is not known.
  Place locate(const std::string& address, std::stop_token stop);
  void run(std::stop_token stop);

  const Settings& settings_;
  Geolocation& geo_;
  const ExitWatchRoute route_;
  const Timing timing_;
  // Requests of the program's own; counted apart from the browser's.
  std::atomic<uint64_t> own_{0};

  std::mutex mu_;  // guards everything below
  uint64_t generation_ = 0;  // the route the state below belongs to
  std::optional<ExitCheck> accepted_;   // the route's exit: its first one seen, or a confirmed change
  std::optional<std::string> sighted_;  // another exit one check saw, for the next to confirm
  std::optional<ExitChange> change_;
  bool blockOnChange_ = false;
  // Traffic is counted from these readings of the local proxy's count and of own_.
  uint64_t takenMark_ = 0;
  uint64_t ownMark_ = 0;

  std::mutex sleepMu_;
  std::condition_variable_any sleep_;
  std::jthread thread_;  // last: it uses everything above
};
