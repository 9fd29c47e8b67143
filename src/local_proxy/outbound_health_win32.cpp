// Whether an outbound connection that waited unused can still carry a request, on Windows.
#include <winsock2.h>

#include "local_proxy/outbound_health.hpp"

namespace proxy {

bool keptConnectionEnded(const std::error_code& code) {
  for (error_code ended : {error_code(http::error::end_of_stream), error_code(asio::error::eof),
                           error_code(asio::error::connection_reset), error_code(asio::error::broken_pipe),
                           error_code(asio::error::connection_aborted)}) {
    if (code == std::error_code(ended)) return true;
  }
  return false;
}

bool idleConnectionBroken(tcp::socket::native_handle_type fd) {
  // Any readiness is bad news: an end, a failure, or bytes nobody asked for, which would be read
  // as the next answer.
  WSAPOLLFD poll{fd, POLLRDNORM, 0};
  return WSAPoll(&poll, 1, 0) != 0;
}

bool idlePeerEnded(tcp::socket::native_handle_type fd) {
  WSAPOLLFD poll{fd, POLLRDNORM, 0};
  if (WSAPoll(&poll, 1, 0) <= 0) return false;
  if (poll.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable: ended when nothing but the end is there.
  char byte;
  int n = ::recv(fd, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace proxy
