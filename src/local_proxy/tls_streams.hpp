#pragma once
// The TLS streams an exchange of plain forwarding runs over, besides the bare socket: TLS to the
// target or to an https upstream, and TLS to the target inside TLS to the upstream. OpenSSL's
// through Asio, or on Windows the system's own (tls_streams_win32.hpp).
#ifdef _WIN32
#include "local_proxy/tls_streams_win32.hpp"
#else
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "local_proxy/net.hpp"

namespace proxy {

using TlsContext = asio::ssl::context;
using TlsStream = asio::ssl::stream<tcp::socket&>;
using TlsInTlsStream = asio::ssl::stream<TlsStream&>;

// The peer closed without close_notify.
inline bool isTlsTruncation(const error_code& ec) { return ec == asio::ssl::error::stream_truncated; }

}  // namespace proxy
#endif
