#pragma once
// The byte tunnel behind an answered CONNECT: two copy tasks, one per direction.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy_net.hpp"

namespace proxy {

// Empty pipes for splice(2), lent to a tunnel only while bytes are in flight, so an idle tunnel
// holds neither a pipe nor a buffer. One pool per worker thread; not thread-safe.
class PipePool {
 public:
  struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    size_t capacity = 0;
  };
  PipePool() = default;
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  std::optional<Pipe> acquire();
  // Takes back an empty pipe.
  void release(Pipe pipe);
  // For a pipe that may still hold bytes.
  static void destroy(Pipe pipe);

 private:
  std::vector<Pipe> idle_;
};

// Both connections of one tunnel; shared by its two copy tasks.
struct Tunnel {
  tcp::socket client;
  tcp::socket outbound;
  bool splice = true;
};

// Joins the two connections: starts both copy tasks on the current executor. `toOutbound` and
// `toClient` are bytes that were already read off the other side and go first.
void startTunnel(std::shared_ptr<Tunnel> tunnel, PipePool& pipes, std::string toOutbound, std::string toClient);

// Copies `src` to `dst` until `src` ends or a read or write fails, then closes both.
task<void> transfer(std::shared_ptr<Tunnel> tunnel, tcp::socket& dst, tcp::socket& src, std::string pending,
                    PipePool& pipes);

}  // namespace proxy
