#include "local_proxy/proxy_worker.hpp"

#include "common/memory_release.hpp"

namespace proxy {
namespace {

// How long the load of a worker must stay dropped before it gives memory back, and how many idle
// pipes it keeps then.
constexpr auto kIdleBeforeRelease = std::chrono::seconds(1);
constexpr size_t kPipesKeptIdle = 2;

}  // namespace

Worker::Worker(const ProxyServerOptions& options, TlsClientContext& tls, std::function<Route()> currentRoute,
               const std::atomic<uint64_t>& generation, const tcp::endpoint& listenEndpoint)
    : idle(io, IdlePool::Limits{.idleTime = options.keptIdleFor}),
      ctx{options, tls, scratch, std::move(currentRoute), generation, resolver, connections, listenEndpoint} {
  connections.onLoadDropped([this] { releaseAfterLoad(); });
  if (options.reuseConnections) ctx.idle = &idle;
}

void Worker::releaseAfterLoad() {
  if (releaseTimerArmed) return;
  releaseTimerArmed = true;
  releaseTimer.expires_after(kIdleBeforeRelease);
  releaseTimer.async_wait([this](error_code ec) {
    releaseTimerArmed = false;
    if (ec || !connections.loadDropped()) return;
    scratch.pipes.trim(kPipesKeptIdle);
    releaseFreeMemory();
    connections.released();
  });
}

}  // namespace proxy
