#pragma once
// A worker of the local proxy: one event loop on its own thread with what its connections share.
#include <functional>
#include <optional>
#include <thread>

#include "local_proxy/connection_registry.hpp"
#include "local_proxy/idle_pool.hpp"
#include "local_proxy/name_resolver.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_copy.hpp"
#include "local_proxy/proxy_server.hpp"
#include "local_proxy/tls_client_context.hpp"

namespace proxy {

// One event loop on one thread; every connection lives on exactly one worker, the one that
// accepted it, so no connection is handed across threads.
struct Worker {
  Worker(const ProxyServerOptions& options, TlsClientContext& tls, std::function<Route()> currentRoute,
         const std::atomic<uint64_t>& generation, const tcp::endpoint& listenEndpoint);
  CopyScratch scratch;  // a coroutine torn down with io closes the pipe it holds, never gives it back here
  ConnectionRegistry connections;  // before io: connections torn down with io leave it
  asio::io_context io{1};  // run by this worker's thread alone, so the loop can skip cross-thread wake-ups
  NameResolver resolver{io};  // after io: its sockets are registered there
  IdlePool idle;              // after io, likewise
  ProxyContext ctx;
  asio::steady_timer releaseTimer{io};
  bool releaseTimerArmed = false;

  // Once this worker's connections have stayed down to a quarter of their peak for a while, what
  // the load left behind goes back: pooled pipes beyond a small reserve, and the allocator's free
  // pages (it keeps them otherwise).
  void releaseAfterLoad();
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // This worker's handle on the one listening socket (a duplicate descriptor for all but the first).
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

}  // namespace proxy
