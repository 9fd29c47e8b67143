#pragma once
// Outgoing TCP connections on Windows, by resolver and time-out: the route guard's dialling
// (dial.hpp) does not build here yet, so the Windows units and their suite use these.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

class NameResolver;

task<Result<tcp::socket>> dialTcp(NameResolver& resolver, std::string host, uint16_t port,
                                  std::chrono::milliseconds timeout);
task<Result<tcp::socket>> dialAddress(NameResolver& resolver, std::string_view address,
                                      std::chrono::milliseconds timeout);

}  // namespace proxy
