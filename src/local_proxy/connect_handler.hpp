#pragma once
// The answer to a CONNECT request: the target dialled, directly or through the upstream proxy,
// and the client connection handed to a tunnel.
#include "local_proxy/connection_registry.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_message.hpp"

namespace proxy {

// Returns whether the client connection can carry another request: not once it belongs to a tunnel.
task<bool> handleConnect(ProxyContext& ctx, ConnectionRegistry::Entry& connection, tcp::socket& client,
                         beast::flat_buffer& buffer, const RequestHead& request);

}  // namespace proxy
