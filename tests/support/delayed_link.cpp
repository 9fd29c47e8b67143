/*
 * Joins two network namespaces through a TUN device in each and a thread that copies every packet
 * from one device to the other after a fixed one-way delay. The constructor opens both devices,
 * gives them their addresses and starts forward(). The destructor signals an eventfd, which
 * forward() polls beside the two devices, then joins the thread. Packets wait in one queue per
 * direction in arrival order, each stamped with its due time, and the earliest head among the
 * queues sets the poll timeout. The forwarded and dropped counters are changed only inside
 * forward().
 */
#include "delayed_link.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPacket = 65536;
// A packet that would take its direction's held bytes past this limit is counted as dropped
// instead of queued.
constexpr size_t kQueueLimit = 8 << 20;  // bytes held per direction
constexpr int kReadsPerWakeUp = 256;     // so one busy direction cannot starve the other

struct HeldPacket {
  Clock::time_point due;
  std::vector<char> bytes;
};

struct Direction {
  int from;
  int to;
  // Every packet gets the same delay, so arrival order is also due order, and only the front of
  // the queue ever needs checking.
  std::deque<HeldPacket> queue;
  // Total size of the packets now in the queue; it is raised on queueing, lowered on sending, and
  // checked against kQueueLimit.
  size_t bytes = 0;
};

// Time left until due, floored at zero, so an overdue packet gives a zero timeout: due 30 us ago
// gives {0, 0}.
timespec until(Clock::time_point due, Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(due - now, Clock::duration::zero()));
  return {static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
}

}  // namespace

DelayedLink::DelayedLink(End a, End b, std::chrono::microseconds oneWay, int prefixLength)
    : oneWay_(oneWay), tunA_(a.ns.openTun(kDevice)), tunB_(b.ns.openTun(kDevice)) {
  a.ns.setAddress(kDevice, a.address, prefixLength);
  b.ns.setAddress(kDevice, b.address, prefixLength);
  // Made before the thread starts, because forward() polls it from its first pass.
  stop_ = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_.get() < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  // An exception from forward() ends the thread with a message instead of terminating the process;
  // the destructor can still join it.
  thread_ = std::thread([this] {
    try {
      forward();
    } catch (const std::exception& e) {
      std::cerr << "corvane: error in delayed link forwarder: " << e.what() << "\n";
    }
  });
}

DelayedLink::~DelayedLink() {
  uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which wakes ppoll and makes forward() return.
  if (::write(stop_.get(), &one, sizeof one) < 0) std::cerr << "delayed link: cannot stop the forwarder\n";
  thread_.join();
}

void DelayedLink::forward() {
  // The delay is what the link is for: wake up on time, not within the default 50 us of slack, and
  // ahead of the busy threads of a loaded machine (real-time priority, where allowed; the loop
  // always sleeps in ppoll, so it cannot starve anyone).
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  sched_param priority{};
  priority.sched_priority = 10;
  ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
  // Each direction reads from one device and writes to the other.
  Direction directions[2] = {{tunA_.get(), tunB_.get(), {}}, {tunB_.get(), tunA_.get(), {}}};
  std::vector<char> buffer(kMaxPacket);
  for (;;) {
    std::optional<Clock::time_point> next;
    for (const auto& d : directions) {
      if (!d.queue.empty() && (!next || d.queue.front().due < *next)) next = d.queue.front().due;
    }
    timespec timeout{};
    // With nothing queued there is no timeout, and ppoll waits for a packet or the stop signal.
    if (next) timeout = until(*next, Clock::now());
    pollfd fds[3] = {{directions[0].from, POLLIN, 0}, {directions[1].from, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // An interrupted ppoll is not an error; the pass goes on with no events and the loop polls
    // again.
    if (::ppoll(fds, 3, next ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
    }
    // Stop is checked first, so packets still queued are discarded on shutdown.
    if (fds[2].revents != 0) return;
    auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) throw std::runtime_error("TUN device failed");
      if (!(fds[i].revents & POLLIN)) continue;
      Direction& d = directions[i];
      // Reads until the device has nothing more to give or the limit is reached; every packet read
      // in this pass gets the same arrival time.
      for (int n = 0; n < kReadsPerWakeUp; ++n) {
        ssize_t got = ::read(d.from, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (d.bytes + static_cast<size_t>(got) > kQueueLimit) {
          ++dropped_;
          continue;
        }
        // A one-way delay of 20 ms and arrival at t give a due time of t + 20 ms.
        d.queue.push_back({now + oneWay_, std::vector<char>(buffer.begin(), buffer.begin() + got)});
        d.bytes += static_cast<size_t>(got);
      }
    }
    // The clock is read again because reading took time, so packets that fell due meanwhile go out
    // in this same pass.
    now = Clock::now();
    for (auto& d : directions) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        const HeldPacket& packet = d.queue.front();
        // A failed write counts as dropped; either way the packet leaves the queue and its bytes
        // are released from the total.
        if (::write(d.to, packet.bytes.data(), packet.bytes.size()) < 0) {
          ++dropped_;
        } else {
          ++forwarded_;
        }
        d.bytes -= packet.bytes.size();
        d.queue.pop_front();
      }
    }
  }
}

}  // namespace testing_support
