#pragma once
// The TLS streams an exchange of plain forwarding runs over, besides the bare socket: TLS to the
// target or to an https upstream, and TLS to the target inside TLS to the upstream.
#include <boost/asio/ssl/stream.hpp>

#include "local_proxy/net.hpp"

namespace proxy {

using TlsStream = asio::ssl::stream<tcp::socket&>;
using TlsInTlsStream = asio::ssl::stream<TlsStream&>;

}  // namespace proxy
