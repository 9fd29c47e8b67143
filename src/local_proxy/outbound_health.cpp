/*
 * Decides, from an error code or a non-blocking look at a socket, whether a kept outbound
 * connection is still usable. The descriptor checks never wait and never consume bytes: one peeks
 * at one byte, the other polls with a zero timeout.
 */
#include "local_proxy/outbound_health.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

#include <cerrno>

#include "local_proxy/net.hpp"

namespace proxy {

bool keptConnectionEnded(const std::error_code& code) {
  for (error_code ended : {error_code(http::error::end_of_stream), error_code(asio::error::eof),
                           error_code(asio::error::connection_reset), error_code(asio::error::broken_pipe),
                           error_code(asio::ssl::error::stream_truncated)}) {
    if (code == std::error_code(ended)) return true;
  }
  return false;
}

bool idleConnectionBroken(tcp::socket::native_handle_type fd) {
  char byte;
  // MSG_PEEK leaves any byte in place. n == 0 is the peer's end, and n < 0 with EAGAIN,
  // EWOULDBLOCK or EINTR means nothing waits.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes nobody asked for are as bad as an end: they would be read as the next answer.
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool idlePeerEnded(tcp::socket::native_handle_type fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  // A failed poll reports the peer as not ended, so the caller keeps the connection.
  if (::poll(&pfd, 1, 0) < 0) return false;
  return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace proxy
