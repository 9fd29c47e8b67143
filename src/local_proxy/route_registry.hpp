#pragma once
// The client connections of one worker, each with the route of its current or last request, so a
// switch of the upstream can end the connections that still belong to the previous route.
#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "local_proxy/net.hpp"

namespace proxy {

// A route is known by its generation, which grows with every change of the stored upstream.
struct Route {
  std::string upstream;  // empty: direct
  uint64_t generation = 0;
};

// Not thread-safe: one per worker, touched only on its thread.
class RouteRegistry {
 public:
  // One client connection (or the tunnel it became). It leaves the registry when destroyed.
  struct Entry : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    static constexpr uint64_t kNoRequestYet = 0;
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (registry) registry->left();
    }
    uint64_t generation = kNoRequestYet;
    tcp::socket* client = nullptr;
    tcp::socket* outbound = nullptr;  // while one is open
    RouteRegistry* registry = nullptr;
  };

  void add(Entry& entry) {
    entries_.push_back(entry);
    entry.registry = this;
    ++live_;
  }
  size_t live() const { return live_; }
  // Called whenever the last connection has ended.
  void onIdle(std::function<void()> f) { onIdle_ = std::move(f); }

  // Shuts down both connections of every entry whose last request used a route older than
  // `current`: whatever waits on them wakes to the end of its stream and finishes. Returns how many
  // entries were cut.
  size_t cutOlderThan(uint64_t current);

 private:
  void left() {
    if (--live_ == 0 && onIdle_) onIdle_();
  }

  boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> entries_;
  size_t live_ = 0;
  std::function<void()> onIdle_;
};

}  // namespace proxy
