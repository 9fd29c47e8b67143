#include "local_proxy/proxy_tunnel.hpp"

#include "common/report_escaped.hpp"
#include "local_proxy/stream_io.hpp"

namespace proxy {
namespace {

// Pipe-fulls moved per readiness wake-up, so one busy tunnel does not starve its neighbours.
constexpr int kRoundsPerWake = 8;
// A wake-up that finds this much waiting means a stream is flowing: splice it without copying.
constexpr size_t kStreamingFrom = CopyScratch::kBufferSize;

enum class Moved { some, nothingYet, ended };

// One piece through the worker's buffer: read, then written at once. The buffer is shared by
// every tunnel of the worker, so bytes that cannot be written now move to a buffer of their own
// before the wait. Returns how many bytes were read, in `read`.
task<Moved> copyPiece(tcp::socket& dst, tcp::socket& src, CopyScratch& scratch, size_t& read) {
  read = 0;
  error_code ec;
  // Both sockets are non-blocking: these calls never wait.
  size_t n = src.read_some(asio::buffer(scratch.buffer.get(), CopyScratch::kBufferSize), ec);
  if (ec) co_return ec == asio::error::would_block || ec == asio::error::interrupted ? Moved::nothingYet : Moved::ended;
  read = n;
  size_t sent = dst.write_some(asio::buffer(scratch.buffer.get(), read), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::interrupted) co_return Moved::ended;
  if (ec) sent = 0;
  if (sent < read) {
    std::string rest(scratch.buffer.get() + sent, read - sent);
    error_code ec = co_await writeAll(dst, asio::buffer(rest));
    if (ec) co_return Moved::ended;
  }
  co_return Moved::some;
}

constexpr size_t kTlsPiece = 16 * 1024;  // one TLS record's worth

void closeBoth(TlsTunnel& tunnel) {
  closeSocket(tunnel.client);
  closeSocket(*tunnel.upstream->socket);
}

task<void> clientToTls(std::shared_ptr<TlsTunnel> tunnel, std::string pending) {
  bool open = true;
  if (!pending.empty()) {
    open = !co_await writeAll(tunnel->upstream->stream, asio::buffer(pending));
    std::string().swap(pending);
  }
  std::unique_ptr<char[]> buffer(new char[kTlsPiece]);
  while (open) {
    auto [ec, n] = co_await tunnel->client.async_read_some(asio::buffer(buffer.get(), kTlsPiece), withErrorCode);
    if (ec) break;
    open = !co_await writeAll(tunnel->upstream->stream, asio::buffer(buffer.get(), n));
  }
  closeBoth(*tunnel);
}

task<void> tlsToClient(std::shared_ptr<TlsTunnel> tunnel, std::string pending) {
  bool open = true;
  if (!pending.empty()) {
    open = !co_await writeAll(tunnel->client, asio::buffer(pending));
    std::string().swap(pending);
  }
  std::unique_ptr<char[]> buffer(new char[kTlsPiece]);
  while (open) {
    auto [ec, n] = co_await tunnel->upstream->stream.async_read_some(asio::buffer(buffer.get(), kTlsPiece), withErrorCode);
    if (ec) break;
    open = !co_await writeAll(tunnel->client, asio::buffer(buffer.get(), n));
  }
  closeBoth(*tunnel);
}

}  // namespace

void startTlsTunnel(std::shared_ptr<TlsTunnel> tunnel, std::string toUpstream, std::string toClient) {
  auto ex = tunnel->client.get_executor();
  asio::co_spawn(ex, clientToTls(tunnel, std::move(toUpstream)), reportEscaped("tunnel"));
  asio::co_spawn(ex, tlsToClient(tunnel, std::move(toClient)), reportEscaped("tunnel"));
}

task<void> transfer(std::shared_ptr<Tunnel> tunnel, tcp::socket& dst, tcp::socket& src, std::string pending,
                    CopyScratch& scratch) {
  bool open = true;
  if (!pending.empty()) {
    open = !co_await writeAll(dst, asio::buffer(pending));
    std::string().swap(pending);
  }
  bool streaming = false;
  while (open) {
    // Waiting for readiness, not reading, keeps an idle direction free of buffers.
    auto [ec] = co_await src.async_wait(tcp::socket::wait_read, withErrorCode);
    if (ec) break;
    if (streaming && tunnel->splice) {
      Spliced moved = co_await spliceAvailable(dst, src, SIZE_MAX, kRoundsPerWake, scratch.pipes);
      if (moved.end == Spliced::unsupported) {
        tunnel->splice = false;
        continue;
      }
      open = moved.end == Spliced::open;
      streaming = moved.bytes >= kStreamingFrom;
      continue;
    }
    // Small pieces (the usual exchange of requests and answers) take one read and one write. A
    // read that fills the buffer leaves more waiting; the next wake-up splices it.
    size_t read = 0;
    Moved moved = co_await copyPiece(dst, src, scratch, read);
    open = moved != Moved::ended;
    streaming = read == CopyScratch::kBufferSize;
  }
  // Either direction ending ends the tunnel: the other copy then fails on its closed socket.
  closeSocket(src);
  closeSocket(dst);
}

void startTunnel(std::shared_ptr<Tunnel> tunnel, CopyScratch& scratch, std::string toOutbound, std::string toClient) {
  error_code ec;
  if (!tunnel->client.non_blocking()) tunnel->client.non_blocking(true, ec);
  if (!tunnel->outbound.non_blocking()) tunnel->outbound.non_blocking(true, ec);
  auto ex = tunnel->client.get_executor();
  asio::co_spawn(ex, transfer(tunnel, tunnel->outbound, tunnel->client, std::move(toOutbound), scratch),
                 reportEscaped("tunnel"));
  asio::co_spawn(ex, transfer(tunnel, tunnel->client, tunnel->outbound, std::move(toClient), scratch),
                 reportEscaped("tunnel"));
}

}  // namespace proxy
