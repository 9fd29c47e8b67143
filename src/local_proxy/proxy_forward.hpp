#pragma once
// Forwarding of every request that is not a CONNECT.
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_message.hpp"

namespace proxy {

// Sends the request whose head `request` has read to its absolute URL, directly or through the
// upstream, streaming its body, and relays the answer to `client`. Returns whether the client
// connection can carry another request.
// `connection` records the route the request takes and its outbound connection while it is open.
task<bool> handleHTTP(ProxyContext& ctx, ConnectionRegistry::Entry& connection, tcp::socket& client,
                      beast::flat_buffer& clientBuffer, RequestHead& request);

}  // namespace proxy
