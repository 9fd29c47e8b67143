#pragma once
// The client connections of one worker, each with the route of its current or last request, so a
// switch of the upstream can end the connections that still belong to the previous route.
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "local_proxy/net.hpp"

namespace proxy {

class RouteGuard;

// A route is known by its generation, which grows with every change of the stored upstream.
struct Route {
  std::string upstream;  // empty: direct
  uint64_t generation = 0;
};

// Not thread-safe: one per worker, touched only on its thread.
class ConnectionRegistry {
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
    tcp::socket* outbound = nullptr;  // a tunnel's
    RouteGuard* guard = nullptr;      // the request under way and its outbound steps
    ConnectionRegistry* registry = nullptr;
  };

  void add(Entry& entry) {
    entries_.push_back(entry);
    entry.registry = this;
    peak_ = std::max(peak_, ++live_);
  }
  size_t live() const { return live_; }
  // Whether the connections have fallen to a quarter of their peak since the last release (or to
  // none): what load left behind can go back then, even while a browser keeps a few open.
  bool loadDropped() const { return live_ <= peak_ / 4; }
  // Called whenever a connection ends with the load dropped.
  void onLoadDropped(std::function<void()> f) { onLoadDropped_ = std::move(f); }
  // What the load left behind has gone back: the peak starts again from here.
  void released() { peak_ = live_; }

  // Shuts down both connections of every entry whose last request used a route older than
  // `current`, and every outbound step of its request under way: whatever waits on them wakes and
  // finishes. Returns how many entries were cut.
  size_t cutOlderThan(uint64_t current);

 private:
  void left() {
    --live_;
    if (loadDropped() && onLoadDropped_) onLoadDropped_();
  }

  boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> entries_;
  size_t live_ = 0;
  size_t peak_ = 0;
  std::function<void()> onLoadDropped_;
};

}  // namespace proxy
