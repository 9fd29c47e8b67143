#pragma once
// "host:port" texts as a CONNECT request or an upstream names its peer.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace proxy {

struct HostPort {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port". The port is required: one to five decimal digits, at most
// 65535.
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace proxy
