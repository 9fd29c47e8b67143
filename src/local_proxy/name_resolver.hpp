#pragma once
// Name resolution on a worker's event loop with c-ares: lookups run side by side, so a name whose
// server never answers holds up no other client of the worker, and a lookup ends with the dial's
// time-out instead of blocking a resolver thread.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

struct ares_channeldata;

namespace proxy {

class NameResolver {
 public:
  explicit NameResolver(asio::io_context& io);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // The addresses of `host` (the hosts file first, then DNS), in the order to try them, or the
  // failure. A lookup still unanswered at `until`, or when `cancel` is emitted, is abandoned with
  // ProxyErrc::connectTimedOut. Runs on the event loop given to the constructor.
  task<Result<std::vector<asio::ip::address>>> resolve(std::string host, std::chrono::steady_clock::time_point until,
                                                       asio::cancellation_slot cancel = {});

 private:
  struct Watch;
  static void onSocketState(void* self, int fd, int readable, int writable);
  void watch(int fd, bool readable, bool writable);
  void armWait(const std::shared_ptr<Watch>& w, bool forRead);
  void processTimeouts();

  asio::io_context& io_;
  ares_channeldata* channel_ = nullptr;
  int initStatus_ = 0;
  std::map<int, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timer_;
};

}  // namespace proxy
