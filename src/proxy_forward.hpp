#pragma once
// Forwarding of every request that is not a CONNECT.
#include "proxy_net.hpp"

namespace proxy {

using RequestParser = http::request_parser<http::buffer_body>;

// Sends the request whose head `parser` has read to its absolute URL, directly or through the
// upstream, streaming its body, and relays the answer to `client`. Returns whether the client
// connection can carry another request.
task<bool> handleHTTP(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestParser& parser);

}  // namespace proxy
