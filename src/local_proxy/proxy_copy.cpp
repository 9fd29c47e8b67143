/*
 * Moves socket bytes with splice(2) through Linux pipes, so they never pass through user space.
 * PipePool keeps up to 16 empty pipes in a vector used as a stack. spliceAvailable borrows one
 * through LentPipe, fills it from the source and drains it into the destination. The pipe goes
 * back to the pool only when it is empty; otherwise LentPipe closes it.
 */
#include "local_proxy/proxy_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace proxy {
namespace {

// 1 MiB is asked of F_SETPIPE_SZ. The kernel may grant less or refuse, so the size actually set is
// read back.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kIdlePipesKept = 16;

// A pipe on loan across waits. Unless given back empty, it is closed: a coroutine destroyed while
// suspended (server teardown) must not leak its descriptors, and the pipe may still hold bytes.
class LentPipe {
 public:
  explicit LentPipe(PipePool::Pipe pipe) : pipe_(pipe) {}
  ~LentPipe() {
    if (held_) PipePool::destroy(pipe_);
  }
  LentPipe(const LentPipe&) = delete;
  LentPipe& operator=(const LentPipe&) = delete;
  const PipePool::Pipe* operator->() const { return &pipe_; }
  void giveBack(PipePool& pool) {
    held_ = false;
    pool.release(pipe_);
  }

 private:
  PipePool::Pipe pipe_;
  bool held_ = true;
};

}  // namespace

PipePool::~PipePool() {
  for (const Pipe& pipe : idle_) destroy(pipe);
}

std::optional<PipePool::Pipe> PipePool::acquire() {
  if (!idle_.empty()) {
    Pipe pipe = idle_.back();
    idle_.pop_back();
    return pipe;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Pipe pipe{fds[0], fds[1], 0};
  // A larger pipe moves more per system call; its pages exist only while it holds bytes.
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  // When both fcntl calls fail, a capacity of 65536 is assumed.
  pipe.capacity = size > 0 ? static_cast<size_t>(size) : 65536;
  return pipe;
}

void PipePool::release(Pipe pipe) {
  // Pipes beyond the cap are closed at once, so a burst of tunnels leaves at most 16 idle pipes
  // open afterwards.
  if (idle_.size() < kIdlePipesKept) {
    idle_.push_back(pipe);
  } else {
    destroy(pipe);
  }
}

void PipePool::trim(size_t reserve) {
  while (idle_.size() > reserve) {
    destroy(idle_.back());
    idle_.pop_back();
  }
  // Also returns the vector's own memory, for example after trim(0).
  idle_.shrink_to_fit();
}

void PipePool::destroy(Pipe pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
}

task<Spliced> spliceAvailable(tcp::socket& dst, tcp::socket& src, size_t limit, int rounds, PipePool& pipes) {
  Spliced result;
  auto acquired = pipes.acquire();
  if (!acquired) {
    result.end = Spliced::unsupported;
    co_return result;
  }
  LentPipe pipe(*acquired);
  // Each round asks for at most min(capacity, bytes left). For example, a limit of 1.5 MiB with 1
  // MiB capacity moves 1 MiB and then 0.5 MiB.
  for (int round = 0; round < rounds && result.bytes < limit; ++round) {
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe->writeEnd, nullptr,
                         std::min(pipe->capacity, limit - result.bytes), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
      int err = errno;
      if (n < 0 && (err == EAGAIN || err == EINTR)) {
        result.drained = true;
        break;
      }
      // unsupported is reported only while nothing has moved, so the caller can fall back to its
      // buffer without sending a byte twice. n == 0, or a later error, counts as the source
      // ending.
      if (n < 0 && result.bytes == 0 && (err == EINVAL || err == ENOSYS)) {
        result.end = Spliced::unsupported;
      } else {
        result.end = Spliced::srcEnded;
      }
      break;
    }
    while (n > 0) {
      ssize_t m = ::splice(pipe->readEnd, nullptr, dst.native_handle(), nullptr, static_cast<size_t>(n),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        n -= m;
        result.bytes += static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, withErrorCode);
        if (!ec) continue;
      }
      // The pipe may still hold n bytes here, so returning without giveBack lets LentPipe close it
      // instead of pooling it dirty.
      result.end = Spliced::dstFailed;
      co_return result;
    }
  }
  pipe.giveBack(pipes);
  co_return result;
}

}  // namespace proxy
