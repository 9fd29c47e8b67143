#pragma once
// TLS to an https upstream that carries a tunnel: the socket stays held by the request's guard
// while it is dialled and shaken hands with, and the stream keeps referring to it, so both live
// together at a fixed place.
#include <memory>
#include <string>

#include "local_proxy/route_guard.hpp"
#include "local_proxy/tls_session.hpp"
#include "local_proxy/tls_streams.hpp"

namespace proxy {

struct UpstreamTls {
  UpstreamTls(HeldSocket held, TlsContext& context) : socket(std::move(held)), stream(*socket, context) {}
  // Goes on with a session whose handshake was done ahead.
  UpstreamTls(HeldSocket held, TlsSession session) : socket(std::move(held)), stream(resumeSession(*socket, std::move(session))) {}
  HeldSocket socket;
  TlsStream stream;
};

}  // namespace proxy
