#pragma once
// The client side of a TLS handshake with a target or an https upstream.
#include <chrono>
#include <string>

#include "common/error.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/tls_streams.hpp"

namespace proxy {

// Verifies the peer as `host` (a name or an address). Bounded by `timeout`, which closes `lowest`:
// a peer that accepts and never answers would hold the client forever.
// Instantiated for TlsStream and TlsInTlsStream.
template <class Stream>
task<Result<void>> tlsHandshake(Stream& stream, const std::string& host, tcp::socket& lowest,
                                std::chrono::milliseconds timeout);

}  // namespace proxy
