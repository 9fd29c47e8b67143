#include "local_proxy/proxy_server.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/proxy_address.hpp"
#include "common/report_escaped.hpp"
#include "common/text.hpp"
#include "local_proxy/client_session.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_worker.hpp"
#include "local_proxy/request_gate.hpp"
#include "local_proxy/route_guard.hpp"
#include "local_proxy/socket_platform.hpp"
#include "local_proxy/socks_handshake.hpp"
#include "local_proxy/standby_pool.hpp"
#include "local_proxy/tls_handshake.hpp"
#include "local_proxy/tls_session.hpp"

using namespace proxy;

namespace {

// Pause after a failed accept that may pass (out of descriptors, memory), so the loop does not spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// A connection for the standby pool, made on its home worker under the route it is for, so a
// switch cuts it while it connects (only the route's generation matters here).
task<Result<StandbyConnection>> dialStandby(ProxyContext& ctx, uint64_t generation, std::string upstream) {
  auto address = parseProxyAddress(upstream);
  if (!address) co_return fail(ProxyErrc::invalidUpstream, "upstream proxy: " + address.error().detail);
  ConnectionRegistry::Entry registration;
  ctx.connections.add(registration);
  RouteGuard guard(ctx, registration, Route{{}, generation});
  auto socket = co_await guard.dial(address->host, address->port);
  if (!socket) co_return std::unexpected(socket.error());
  if (ctx.leadsToThisProxy(**socket)) co_return std::unexpected(upstreamIsThisProxy(address->hostPort));
  // A SOCKS5 upstream is greeted and given the credentials ahead: a tunnel taken from here only
  // asks for its destination.
  if (isSocks(address->kind)) {
    auto greeted = co_await guard.step(socksGreet(**socket, *address, ctx.options.connectTimeout));
    if (!greeted) co_return std::unexpected(greeted.error());
  }
  // With an https upstream the TLS handshake is done ahead, and its session goes with the socket.
  TlsSession session;
  if (address->kind == ProxyKind::https) {
    TlsStream link(**socket, ctx.tls.get());
    auto shaken = co_await guard.step(tlsHandshake(link, address->host, **socket, ctx.options.connectTimeout));
    if (!shaken) co_return std::unexpected(shaken.error());
    session = keepSession(link);
    if (!session) co_return fail(std::make_error_code(std::errc::protocol_error), "upstream proxy " + address->hostPort + " sent data unasked");
  }
  co_return StandbyConnection{std::move(*socket).release(), std::move(session)};
}

// The upstream as stored: trimmed; an entry with a scheme keeps it, in lower case (one that names
// no kind too: requests through it then fail with the reason), and one without gets "http://".
std::string upstreamText(std::string_view entry) {
  std::string text(trimUnicodeSpace(entry));
  if (text.empty()) return text;
  size_t scheme = schemePrefix(text).size();
  if (scheme == 0) return "http://" + text;
  for (size_t i = 0; i < scheme; ++i) text[i] = asciiLower(text[i]);
  return text;
}

}  // namespace

struct LocalProxyServer::Impl {
  explicit Impl(ProxyServerOptions opts) : options(std::move(opts)) {}
  ~Impl();

  ProxyServerOptions options;
  mutable std::shared_mutex mu;
  std::string upstream;
  // Grows with every change of `upstream`; written under `mu`, read without it by requests under
  // way that check their route is still current.
  std::atomic<uint64_t> generation{1};
  RequestGate gate;  // held only for `generation`: a switch releases it under mu
  TlsClientContext tls;
  // The listening socket is the first worker's acceptor; the others accept on duplicates of it
  // where every worker accepts.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor::native_handle_type> listener;
  // The worker whose loop takes the next connection, where one acceptor deals them.
  size_t nextWorker = 0;
  tcp::endpoint listenEndpoint;
  std::string addr;
  // Guards the acceptors' descriptors between Close() and the accept loops' own closing.
  std::mutex listenerMu;
  bool closed = false;
  // After the workers: its home loop is the first worker's.
  std::unique_ptr<StandbyPool> standby;

  task<void> serve(Worker& worker);
  void startServing(Worker& worker);
  void cutOlderRoutes(uint64_t current);
  void followRoute(uint64_t generation, const std::string& upstream);
};

// An accept loop that ends by an exception is reported and started again: a worker that silently
// stopped accepting would leave its share of connections waiting in the listen queue.
void LocalProxyServer::Impl::startServing(Worker& worker) {
  asio::co_spawn(worker.io, serve(worker), [this, &worker](std::exception_ptr e) {
    if (!e) return;
    reportEscapedException("accept loop", e);
    bool open;
    {
      std::lock_guard lock(listenerMu);
      open = !closed;
    }
    if (open) startServing(worker);
  });
}

LocalProxyServer::Impl::~Impl() {
  {
    std::lock_guard lock(listenerMu);
    if (!closed && listener) stopListening(*workers.front(), *listener);
  }
  for (auto& worker : workers) worker->io.stop();
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  // Acceptors go before the event loops they belong to; connections torn down with them no
  // longer schedule anything.
  for (auto& worker : workers) {
    worker->acceptor.reset();
    worker->connections.onLoadDropped(nullptr);
  }
}

// Accepts on this worker's acceptor until the listener is closed, and serves each connection on
// this worker, or, where one acceptor deals them, on the next worker in turn (the connection is
// made on that worker's loop). Failures that can pass (too many open files, a connection aborted
// before it was accepted) only pause it. Where every worker accepts, they wait on the same socket
// and the kernel gives each connection to one of them.
task<void> LocalProxyServer::Impl::serve(Worker& worker) {
  for (;;) {
    Worker& server = everyWorkerAccepts() ? worker : *workers[nextWorker++ % workers.size()];
    auto [ec, socket] = co_await worker.acceptor->async_accept(asio::any_io_executor(server.io.get_executor()), withErrorCode);
    if (!ec) {
      asio::co_spawn(server.io, clientSession(server.ctx, std::move(socket)), reportEscaped("client connection"));
      continue;
    }
    if (ec == asio::error::operation_aborted) break;
    {
      std::lock_guard lock(listenerMu);
      if (closed || !acceptMayRecover(ec)) break;
    }
    if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
      asio::steady_timer pause(worker.io, kAcceptBackoff);
      co_await pause.async_wait(withErrorCode);
    }
  }
  std::lock_guard lock(listenerMu);
  if (!closed) {
    // Accepting failed for good: the listener is done for every worker.
    closed = true;
    stopListening(*workers.front(), *listener);
  }
  error_code ignored;
  worker.acceptor->close(ignored);
}

LocalProxyServer::LocalProxyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalProxyServer::~LocalProxyServer() = default;

const std::string& LocalProxyServer::Addr() const { return impl_->addr; }

void LocalProxyServer::SetUpstream(std::string_view entry) {
  std::string value = upstreamText(entry);
  uint64_t generation;
  {
    std::unique_lock lock(impl_->mu);
    if (value == impl_->upstream) return;
    impl_->upstream = std::move(value);
    generation = impl_->generation.load(std::memory_order_relaxed) + 1;
    impl_->generation.store(generation, std::memory_order_release);
    impl_->gate.release();
    value = impl_->upstream;
  }
  if (impl_->options.cutOnSwitch) impl_->cutOlderRoutes(generation);
  impl_->followRoute(generation, value);
}

// Kept connections never cross a switch: each worker drops its idle ones of the old route, and
// the standby pool starts over for the new upstream.
void LocalProxyServer::Impl::followRoute(uint64_t generation, const std::string& upstream) {
  if (!options.reuseConnections) return;
  for (auto& worker : workers) {
    asio::post(worker->io, [&worker = *worker, generation] { worker.idle.dropOlderThan(generation); });
  }
  standby->follow(generation, upstream);
}

// Each worker cuts its own connections on its own thread, so nothing is locked while cutting and
// the data path never looks at the route again. The caller does not wait: requests that start
// after the switch take the new route whether or not the cut has run yet.
void LocalProxyServer::Impl::cutOlderRoutes(uint64_t current) {
  for (auto& worker : workers) {
    asio::post(worker->io, [&worker = *worker, current] { worker.connections.cutOlderThan(current); });
  }
}

std::string LocalProxyServer::GetUpstream() const {
  std::shared_lock lock(impl_->mu);
  return impl_->upstream;
}

UpstreamRoute LocalProxyServer::GetRoute() const {
  std::shared_lock lock(impl_->mu);
  return {impl_->upstream, impl_->generation};
}

uint64_t LocalProxyServer::RequestsTaken() const { return impl_->gate.taken(); }

bool LocalProxyServer::HoldNewRequests(uint64_t generation, std::string reason) {
  std::shared_lock lock(impl_->mu);
  if (generation != impl_->generation) return false;
  impl_->gate.hold(std::move(reason));
  return true;
}

void LocalProxyServer::ReleaseNewRequests() { impl_->gate.release(); }

bool LocalProxyServer::HoldsNewRequests() const { return impl_->gate.held(); }

void LocalProxyServer::Close() {
  std::lock_guard lock(impl_->listenerMu);
  if (impl_->closed) return;
  impl_->closed = true;
  stopListening(*impl_->workers.front(), *impl_->listener);
}

Result<std::unique_ptr<LocalProxyServer>> NewLocalProxyServer(ProxyServerOptions options) {
  auto impl = std::make_unique<LocalProxyServer::Impl>(std::move(options));
  LocalProxyServer::Impl& self = *impl;
  error_code ec;
  if (!self.options.extraCaFile.empty()) {
    ec = self.tls.addCaFile(self.options.extraCaFile);
    if (ec) return fail(ec, "load CA file " + self.options.extraCaFile + ": " + ec.message());
  }

  unsigned threads = self.options.threads ? self.options.threads : usableCores();
  auto currentRoute = [&self] {
    std::shared_lock lock(self.mu);
    return Route{self.upstream, self.generation.load(std::memory_order_relaxed)};
  };
  for (unsigned i = 0; i < threads; ++i) {
    self.workers.push_back(std::make_unique<Worker>(self.options, self.tls, currentRoute, self.generation, self.listenEndpoint));
  }

  if (self.options.reuseConnections) {
    ProxyContext& home = self.workers.front()->ctx;
    self.standby = std::make_unique<StandbyPool>(
        self.workers.front()->io, [&home](uint64_t generation, std::string upstream) { return dialStandby(home, generation, std::move(upstream)); },
        StandbyPool::Limits{});
    for (auto& worker : self.workers) worker->ctx.standby = self.standby.get();
  }
  for (auto& worker : self.workers) worker->ctx.gate = &self.gate;

  tcp::acceptor& listener = self.workers.front()->acceptor.emplace(self.workers.front()->io);
  auto listenOn = [&](uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    error_code lec;
    if (listener.is_open()) listener.close(lec);
    listener.open(ep.protocol(), lec);
    // Connections of an earlier run still in TIME_WAIT must not keep the port from being reused;
    // on Linux this lets no second listener share it.
    if (!lec) listener.set_option(asio::socket_base::reuse_address(true), lec);
    if (!lec) listener.bind(ep, lec);
    if (!lec) listener.listen(asio::socket_base::max_listen_connections, lec);
    return lec;
  };
  if (self.options.preferredPort != 0) ec = listenOn(self.options.preferredPort);
  if (self.options.preferredPort == 0 || ec) ec = listenOn(0);
  if (ec) return fail(ec, "listen on 127.0.0.1:0: " + ec.message());
  self.listener = listener.native_handle();
  self.listenEndpoint = listener.local_endpoint();
  self.addr = "127.0.0.1:" + std::to_string(self.listenEndpoint.port());
  if (everyWorkerAccepts()) {
    if (auto shared = shareListener(self.workers, self.addr); !shared) return std::unexpected(shared.error());
  }

  for (auto& worker : self.workers) {
    if (worker->acceptor) self.startServing(*worker);
    worker->thread = std::thread([&io = worker->io] { runWorkerLoop(io); });
  }
  return std::unique_ptr<LocalProxyServer>(new LocalProxyServer(std::move(impl)));
}
