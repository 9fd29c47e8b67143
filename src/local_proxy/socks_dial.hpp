#pragma once
// A connection to a destination through a SOCKS upstream: the upstream dialled through the
// request's guard, then the handshake as one guarded step. The destination's name goes to the
// upstream as it is; nothing is looked up here.
#include <string>

#include "common/error.hpp"
#include "common/proxy_address.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/route_guard.hpp"
#include "local_proxy/socks_client.hpp"

namespace proxy {

// The upstream of the guard's route read as a SOCKS upstream; invalidUpstream when it is none.
Result<ProxyAddress> socksUpstreamOf(const RouteGuard& guard);

// Whether the guard's route leads through a SOCKS upstream (of a kind this proxy speaks).
bool routesThroughSocks(const RouteGuard& guard);

// A connection to `target` through `upstream`, ready to carry the destination's bytes.
task<Result<HeldSocket>> dialThroughSocks(RouteGuard& guard, ProxyAddress upstream, socks::Target target);

}  // namespace proxy
