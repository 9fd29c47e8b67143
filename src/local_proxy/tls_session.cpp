#include "local_proxy/tls_session.hpp"

namespace proxy {

TlsSession keepSession(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  // The stream's buffers go with it: records it already took from the socket would be lost. A
  // finished client handshake leaves none (the peer sends nothing unasked before the first
  // request); tickets that come later wait in the socket for the stream that goes on.
  if (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return nullptr;
  // The stream frees its reference and its half of the buffer pair; the new stream gives the
  // session a pair of its own.
  if (SSL_up_ref(ssl) != 1) return nullptr;
  return TlsSession(ssl);
}

}  // namespace proxy
