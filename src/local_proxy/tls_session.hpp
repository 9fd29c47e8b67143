#pragma once
// A client TLS session whose handshake is done, kept apart from any stream. An asio TLS stream
// belongs to the event loop it was made on; the session does not, so a handshake made ahead on
// one worker can carry a request on another: the taker wraps the session in a stream of its own.
#include "local_proxy/tls_streams.hpp"

#ifndef _WIN32
// On Windows, tls_streams_win32.hpp has the same.
#include <openssl/ssl.h>

#include <memory>

namespace proxy {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TlsSession = std::unique_ptr<SSL, SslFree>;

// The session of `stream`, whose handshake is done, to outlive it; none when bytes read from the
// peer still wait inside it (they would be lost with the stream). Nothing may be under way on
// `stream`; it is not to be used afterwards.
TlsSession keepSession(TlsStream& stream);

// A stream on `socket` that goes on with `session`.
inline TlsStream resumeSession(tcp::socket& socket, TlsSession session) { return TlsStream(socket, session.release()); }

}  // namespace proxy
#endif
