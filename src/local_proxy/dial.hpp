#pragma once
// Outgoing TCP connections to targets and upstream proxies.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

class HeldSocket;
class RouteGuard;

// Resolves `host` and connects within the server's connect time-out (both steps together), every
// socket made through `guard` and the lookup cancelled by its cut. A name with several addresses
// has them tried as RFC 8305 ("Happy Eyeballs") describes: the next attempt starts when the one
// before has failed or has not connected within a short delay, the first connection wins and the
// other attempts are closed at once. Callers go through `RouteGuard::dial`.
task<Result<HeldSocket>> dialTcp(RouteGuard& guard, std::string host, uint16_t port);
// The same for a "host:port" text as a CONNECT request names it; no default port.
task<Result<HeldSocket>> dialAddress(RouteGuard& guard, std::string_view address);

}  // namespace proxy
