#pragma once
// One client connection of the local proxy, from its accept to its end.
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_context.hpp"

namespace proxy {

// Serves one client connection: its requests one after another, each by the dispatch handler.
task<void> clientSession(ProxyContext& ctx, tcp::socket client);

}  // namespace proxy
