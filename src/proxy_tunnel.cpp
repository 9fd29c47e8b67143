/*
 * Carries bytes both ways between the client and outbound sockets of one tunnel. startTunnel makes
 * both sockets non-blocking and spawns two transfer coroutines that share the Tunnel through a
 * shared_ptr. Each coroutine first writes the bytes already read off the other side, then waits
 * for its source to be readable and moves what is there, by splice through a pipe borrowed from
 * the PipePool or by a 64 KiB copy. Once splice is found unusable, the shared flag switches both
 * directions to copying for good. Either direction ending closes both sockets.
 */
#include "proxy_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace proxy {
namespace {

constexpr int kPipeSize = 1 << 20;
constexpr size_t kIdlePipesKept = 16;
constexpr size_t kCopyBuffer = 64 * 1024;
// Rounds of moving per readiness wake-up, so one busy tunnel does not starve its neighbours.
constexpr int kRoundsPerWake = 8;

enum class Moved { some, nothingYet, ended, spliceUnsupported };

// Each round splices up to one pipe's capacity out of src, then drains the pipe completely into
// dst, waiting for dst whenever it is full, so the pipe is empty whenever it goes back to the
// pool. EAGAIN on the first round means the wake-up found nothing; on a later round it means some
// bytes already went through.
task<Moved> spliceAvailable(tcp::socket& dst, tcp::socket& src, PipePool& pipes) {
  auto pipe = pipes.acquire();
  // Failing to get a pipe also reports spliceUnsupported, so the tunnel falls back to copying.
  if (!pipe) co_return Moved::spliceUnsupported;
  for (int round = 0; round < kRoundsPerWake; ++round) {
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe->writeEnd, nullptr, pipe->capacity,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
      int err = errno;
      pipes.release(*pipe);
      if (n == 0) co_return Moved::ended;
      if (err == EAGAIN || err == EINTR) co_return round > 0 ? Moved::some : Moved::nothingYet;
      // EINVAL or ENOSYS before any byte has moved means splice cannot serve these sockets, and
      // the caller copies instead.
      if (round == 0 && (err == EINVAL || err == ENOSYS)) co_return Moved::spliceUnsupported;
      co_return Moved::ended;
    }
    while (n > 0) {
      ssize_t m = ::splice(pipe->readEnd, nullptr, dst.native_handle(), nullptr, static_cast<size_t>(n),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        n -= m;
        continue;
      }
      if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, nothrow);
        if (!ec) continue;
      }
      // The pipe may still hold bytes that never reached dst, so it is closed instead of pooled.
      PipePool::destroy(*pipe);
      co_return Moved::ended;
    }
  }
  pipes.release(*pipe);
  co_return Moved::some;
}

// The portable path: a buffer that exists only while one piece is in flight.
task<Moved> copyAvailable(tcp::socket& dst, tcp::socket& src) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  error_code ec;
  size_t n = src.read_some(asio::buffer(buffer.get(), kCopyBuffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return Moved::nothingYet;
  if (ec) co_return Moved::ended;
  auto [wec, written] = co_await asio::async_write(dst, asio::buffer(buffer.get(), n), nothrow);
  co_return wec ? Moved::ended : Moved::some;
}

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
  // When the 1 MiB request is refused, the pipe keeps its current size, read back here; 65536 is
  // assumed only if even that query fails.
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  pipe.capacity = size > 0 ? static_cast<size_t>(size) : 65536;
  return pipe;
}

void PipePool::release(Pipe pipe) {
  if (idle_.size() < kIdlePipesKept) {
    idle_.push_back(pipe);
  } else {
    destroy(pipe);
  }
}

void PipePool::destroy(Pipe pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
}

task<void> transfer(std::shared_ptr<Tunnel> tunnel, tcp::socket& dst, tcp::socket& src, std::string pending,
                    PipePool& pipes) {
  bool open = true;
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer(pending), nothrow);
    open = !ec;
    std::string().swap(pending);
  }
  while (open) {
    // Waiting for readiness, not reading, keeps an idle direction free of buffers.
    auto [ec] = co_await src.async_wait(tcp::socket::wait_read, nothrow);
    if (ec) break;
    Moved moved = tunnel->splice ? co_await spliceAvailable(dst, src, pipes) : co_await copyAvailable(dst, src);
    // Nothing was taken from src, so the loop waits again and the same bytes are copied; the flag
    // is shared, so the other direction switches too.
    if (moved == Moved::spliceUnsupported) {
      tunnel->splice = false;
      continue;
    }
    open = moved != Moved::ended;
  }
  // Either direction ending ends the tunnel: the other copy then fails on its closed socket.
  closeLowest(src);
  closeLowest(dst);
}

void startTunnel(std::shared_ptr<Tunnel> tunnel, PipePool& pipes, std::string toOutbound, std::string toClient) {
  error_code ec;
  // On non-blocking sockets, splice and read_some return EAGAIN instead of stalling the thread
  // when a side has nothing ready. A failure to switch is ignored.
  tunnel->client.native_non_blocking(true, ec);
  tunnel->outbound.native_non_blocking(true, ec);
  auto ex = tunnel->client.get_executor();
  asio::co_spawn(ex, transfer(tunnel, tunnel->outbound, tunnel->client, std::move(toOutbound), pipes), asio::detached);
  asio::co_spawn(ex, transfer(tunnel, tunnel->client, tunnel->outbound, std::move(toClient), pipes), asio::detached);
}

}  // namespace proxy
