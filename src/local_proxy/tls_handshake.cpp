/*
 * Runs the client side of a TLS handshake over an OpenSSL-backed Asio stream. It sets the name or
 * address the peer's certificate must match and requires peer verification. It then awaits the
 * handshake under a deadline whose expiry closes the bottom socket. The two explicit
 * instantiations at the end are the only stream types built from this template.
 */
#include "local_proxy/tls_handshake.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "local_proxy/deadline.hpp"
#include "local_proxy/proxy_errors.hpp"

namespace proxy {

template <class Stream>
task<Result<void>> tlsHandshake(Stream& stream, const std::string& host, tcp::socket& lowest,
                                std::chrono::milliseconds timeout) {
  SSL* ssl = stream.native_handle();
  error_code ec;
  // make_address fails for a host name, so a set ec means a name: it gets SNI and a hostname
  // check. An address literal is matched against the certificate's address entries instead, and no
  // SNI is sent for it.
  asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  Deadline deadline(co_await asio::this_coro::executor, timeout, [&lowest] { closeSocket(lowest); });
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, withErrorCode);
  // Checked before hec: closing lowest makes the handshake fail with a socket error, which would
  // otherwise be reported in place of the timeout.
  if (deadline.expired()) {
    co_return fail(ProxyErrc::tlsHandshakeTimedOut, "TLS handshake with " + host + ": timed out after " + durationText(timeout));
  }
  if (hec) co_return fail(hec, "TLS handshake with " + host + ": " + hec.message());
  co_return Result<void>{};
}

template task<Result<void>> tlsHandshake(TlsStream&, const std::string&, tcp::socket&, std::chrono::milliseconds);
template task<Result<void>> tlsHandshake(TlsInTlsStream&, const std::string&, tcp::socket&, std::chrono::milliseconds);

}  // namespace proxy
