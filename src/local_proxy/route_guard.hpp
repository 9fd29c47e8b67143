#pragma once
// The barrier of a switch: a request or tunnel belongs to the route it read when it began. Every
// outbound socket of it is made or taken through its RouteGuard and registered from the moment it
// exists, every step that waits runs through `step`, and the worker's cut of an older route shuts
// the sockets down and cancels the wait, so nothing of the request leaves on a route that was left.
//
// A new step of the dial path (a negotiation with a proxy of another kind, TLS to a proxy, a
// connection made ready in advance) needs no rule of its own: it works on a HeldSocket and is
// awaited as `co_await guard.step(negotiate(*socket, ...))`. A wait that is not on a held socket
// binds `guard.cutSlot()` (and clears it when done).
#include <boost/asio/cancellation_signal.hpp>
#include <boost/intrusive/list.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "local_proxy/connection_registry.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/tls_session.hpp"

namespace proxy {

struct ProxyContext;
class RouteGuard;

// An outbound socket registered with the guard of its request while it lives; moving it keeps the
// registration. The cut shuts it down, which wakes whatever waits on it.
class HeldSocket
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  HeldSocket(HeldSocket&& other) noexcept : socket_(std::move(other.socket_)) { swap_nodes(other); }
  HeldSocket& operator=(HeldSocket&& other) noexcept {
    if (this != &other) {
      unlink();
      socket_ = std::move(other.socket_);
      swap_nodes(other);
    }
    return *this;
  }
  tcp::socket& operator*() { return socket_; }
  tcp::socket* operator->() { return &socket_; }
  // Leaves the guard: for a tunnel (registered as a whole) or the pool of kept connections.
  tcp::socket release() && {
    unlink();
    return std::move(socket_);
  }

 private:
  friend class RouteGuard;
  explicit HeldSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  tcp::socket socket_;
};

// A standby connection taken for a request: to an https upstream with its TLS session.
struct TakenStandby {
  HeldSocket socket;
  TlsSession tls;
};

class RouteGuard {
 public:
  // A request of the client connection `owner`: reads the current route and marks `owner` with
  // it, in one go, so the worker's cut of an older route reaches this request.
  RouteGuard(ProxyContext& ctx, ConnectionRegistry::Entry& owner);
  // Work for `route` that no client waits for (a standby connection), registered as `owner`.
  RouteGuard(ProxyContext& ctx, ConnectionRegistry::Entry& owner, Route route);
  ~RouteGuard();
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  ProxyContext& context() const { return ctx_; }
  const Route& route() const { return route_; }
  // Whether the route read at the start is still the one to take. A server that does not cut on a
  // switch lets requests under way keep their route to the end.
  bool current() const;
  // The failure of a step whose route has changed. Nobody is answered for it: the client's
  // connection ends, and a client that reconnects takes the new route.
  static Error switched();

  // A new socket (not yet open) for an outbound connection; none once the route has changed.
  std::optional<HeldSocket> newSocket(const asio::any_io_executor& ex);
  // A kept connection of this route to `key`'s destination, or a standby connection to its
  // upstream; none when there is none, or once the route has changed.
  std::optional<HeldSocket> takeKept(const std::string& key);
  std::optional<TakenStandby> takeStandby(const asio::any_io_executor& ex);
  // A fresh connection to `host` or to a "host:port" text (lookup, Happy Eyeballs), as one step.
  task<Result<HeldSocket>> dial(std::string host, uint16_t port);
  task<Result<HeldSocket>> dial(std::string_view hostPort);

  // One step that waits (a lookup, a connect, a handshake, an upstream's answer, the exchange of a
  // request): not begun once the route has changed, and its outcome replaced by `switched()` if
  // the route changed while it waited, so whatever the caller sends next goes out only on a route
  // that is still current.
  template <class T>
  task<Result<T>> step(task<Result<T>> op) {
    if (!current()) co_return std::unexpected(switched());
    Result<T> outcome = co_await std::move(op);
    if (!current()) co_return std::unexpected(switched());
    co_return outcome;
  }

  // For a wait that is not on a held socket (a lookup): the cut cancels the operation bound here.
  asio::cancellation_slot cutSlot() { return cut_.slot(); }

  // The worker's cut of an older route: shuts down every held socket and cancels the bound wait.
  void cut();

 private:
  std::optional<HeldSocket> hold(tcp::socket socket);

  ProxyContext& ctx_;
  ConnectionRegistry::Entry& owner_;
  Route route_;
  boost::intrusive::list<HeldSocket, boost::intrusive::constant_time_size<false>> held_;
  asio::cancellation_signal cut_;
};

// Whether `error` is the end of a request cut by a switch.
inline bool isRouteSwitched(const Error& error) { return error.code == ProxyErrc::routeSwitched; }

}  // namespace proxy
