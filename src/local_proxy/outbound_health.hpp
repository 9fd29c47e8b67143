#pragma once
// Whether an outbound connection that waited unused (kept after an exchange, or standing by) can
// still carry a request.
#include <system_error>

#include "local_proxy/net.hpp"

namespace proxy {

// Whether a failure on a kept connection (pooled or standing by) before any answer came back
// shows that the peer had closed it unnoticed: a fresh connection may carry the request again.
bool keptConnectionEnded(const std::error_code& code);

// Whether an idle connection has been closed by its peer (or has unexpected bytes waiting), so it
// must not carry a request.
bool idleConnectionBroken(tcp::socket::native_handle_type fd);

// Whether the peer of an idle connection has ended it; bytes waiting are no sign here (a TLS
// server sends its session tickets after the handshake, unasked).
bool idlePeerEnded(tcp::socket::native_handle_type fd);

}  // namespace proxy
