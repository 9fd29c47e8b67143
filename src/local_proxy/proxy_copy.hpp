#pragma once
// Moving bytes between two sockets of one worker thread: splice(2) through pooled pipes for
// streams, one shared buffer for small pieces.
#include <memory>
#include <optional>
#include <vector>

#include "local_proxy/net.hpp"

namespace proxy {

// Empty pipes for splice(2), lent only while bytes are in flight. Not thread-safe.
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
  // Closes idle pipes beyond `reserve`, once load has dropped.
  void trim(size_t reserve);
  size_t idle() const { return idle_.size(); }

 private:
  std::vector<Pipe> idle_;
};

// What the copies on one worker thread share, so that an idle tunnel or connection holds neither
// a pipe nor a buffer. The buffer is only used between a read and the write of the same bytes,
// never across a wait. Not thread-safe: one per worker.
struct CopyScratch {
  static constexpr size_t kBufferSize = 64 * 1024;
  PipePool pipes;
  std::unique_ptr<char[]> buffer{new char[kBufferSize]};
};

struct Spliced {
  enum End { open, srcEnded, dstFailed, unsupported };
  size_t bytes = 0;
  End end = open;
  bool drained = false;  // `src` had nothing more for now
};

// Moves what `src` holds now, at most `limit` bytes in at most `rounds` pipe-fulls, into `dst`
// through a pooled pipe; waits only for `dst` to take them. `unsupported` when splice(2) cannot
// serve these descriptors (nothing was moved then).
task<Spliced> spliceAvailable(tcp::socket& dst, tcp::socket& src, size_t limit, int rounds, PipePool& pipes);

}  // namespace proxy
