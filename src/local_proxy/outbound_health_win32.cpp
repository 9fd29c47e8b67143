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

}  // namespace proxy
