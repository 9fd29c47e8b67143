#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "network_namespace.hpp"

namespace testing_support {

// Joins two network namespaces by a TUN device in each, carrying the given IPv4 addresses of one
// subnet, and a forwarder thread that holds every IP packet for `oneWay` before writing it into the
// other device. Every round trip between the two, TCP handshakes included, costs twice `oneWay`
// (this kernel has no netem). Packets beyond a bounded queue per direction are dropped, as a
// router would.
class DelayedLink {
 public:
  struct End {
    NetworkNamespace& ns;
    std::string address;  // e.g. "198.18.0.1"
  };
  static constexpr const char* kDevice = "distance0";

  // Throws std::runtime_error when a device cannot be made.
  DelayedLink(End a, End b, std::chrono::microseconds oneWay, int prefixLength = 24);
  ~DelayedLink();
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  std::chrono::microseconds oneWay() const { return oneWay_; }
  uint64_t packetsForwarded() const { return forwarded_.load(); }
  uint64_t packetsDropped() const { return dropped_.load(); }

 private:
  void forward();

  std::chrono::microseconds oneWay_;
  OwnedFd tunA_, tunB_;
  OwnedFd stop_;  // an eventfd that ends the forwarder
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace testing_support
