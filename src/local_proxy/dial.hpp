#pragma once
// Outgoing TCP connections to targets and upstream proxies.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

// Resolves `host` and connects within `timeout` (both steps together).
task<Result<tcp::socket>> dialTcp(std::string host, uint16_t port, std::chrono::milliseconds timeout);
// The same for a "host:port" text as a CONNECT request names it; no default port.
task<Result<tcp::socket>> dialAddress(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace proxy
