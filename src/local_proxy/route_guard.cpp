#include "local_proxy/route_guard.hpp"

#include "local_proxy/dial.hpp"
#include "local_proxy/idle_pool.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/socket_platform.hpp"
#include "local_proxy/standby_pool.hpp"

namespace proxy {

RouteGuard::RouteGuard(ProxyContext& ctx, ConnectionRegistry::Entry& owner)
    : RouteGuard(ctx, owner, ctx.currentRoute()) {}

RouteGuard::RouteGuard(ProxyContext& ctx, ConnectionRegistry::Entry& owner, Route route)
    : ctx_(ctx), owner_(owner), route_(std::move(route)) {
  // Nothing runs between reading the route and marking the connection: a cut that comes later
  // finds this request.
  owner_.generation = route_.generation;
  owner_.guard = this;
}

RouteGuard::~RouteGuard() {
  if (owner_.guard == this) owner_.guard = nullptr;
}

bool RouteGuard::current() const {
  // Loaded either way, so a server that does not cut pays what one that cuts pays.
  bool same = ctx_.generation.load(std::memory_order_acquire) == route_.generation;
  return same || !ctx_.options.cutOnSwitch;
}

Error RouteGuard::switched() {
  return Error{ProxyErrc::routeSwitched, "the upstream was switched while the request was under way"};
}

std::optional<HeldSocket> RouteGuard::newSocket(const asio::any_io_executor& ex) {
  if (!current()) return std::nullopt;
  return hold(tcp::socket(ex));
}

std::optional<HeldSocket> RouteGuard::takeKept(const std::string& key) {
  if (!ctx_.idle || !current()) return std::nullopt;
  auto kept = ctx_.idle->take(key, route_.generation);
  if (!kept) return std::nullopt;
  return hold(std::move(*kept));
}

std::optional<TakenStandby> RouteGuard::takeStandby(const asio::any_io_executor& ex) {
  if (!ctx_.standby || !current()) return std::nullopt;
  auto standby = ctx_.standby->take(route_.generation, ex);
  if (!standby) return std::nullopt;
  // Registered where it will live, as with hold.
  std::optional<TakenStandby> taken{TakenStandby{HeldSocket{std::move(standby->socket)}, std::move(standby->tls)}};
  held_.push_back(taken->socket);
  return taken;
}

std::optional<HeldSocket> RouteGuard::hold(tcp::socket socket) {
  // Registered where it will live: in the caller's optional, which the return hands over.
  std::optional<HeldSocket> held{HeldSocket{std::move(socket)}};
  held_.push_back(*held);
  return held;
}

task<Result<HeldSocket>> RouteGuard::dial(std::string host, uint16_t port) {
  return step(dialTcp(*this, std::move(host), port));
}

task<Result<HeldSocket>> RouteGuard::dial(std::string_view hostPort) { return step(dialAddress(*this, hostPort)); }

void RouteGuard::cut() {
  // Not closed: the sockets stay valid for the coroutines that wait on them, which wake and finish.
  for (HeldSocket& socket : held_) cutSocket(socket.socket_);
  cut_.emit(asio::cancellation_type::terminal);
}

}  // namespace proxy
