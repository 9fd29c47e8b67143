#pragma once
// Outgoing TCP connections to targets and upstream proxies.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

class NameResolver;

// Resolves `host` and connects within `timeout` (both steps together). A name with several
// addresses has them tried as RFC 8305 ("Happy Eyeballs") describes: the next attempt starts
// when the one before has failed or has not connected within a short delay, and the first
// connection wins.
task<Result<tcp::socket>> dialTcp(NameResolver& resolver, std::string host, uint16_t port,
                                  std::chrono::milliseconds timeout);
// The same for a "host:port" text as a CONNECT request names it; no default port.
task<Result<tcp::socket>> dialAddress(NameResolver& resolver, std::string_view address,
                                      std::chrono::milliseconds timeout);

}  // namespace proxy
