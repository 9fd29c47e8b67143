#include "local_proxy/client_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace proxy {
namespace {

// Whether the connection was reset or failed. A peer that only shut down its sending half leaves
// it open (CLOSE_WAIT); a reset closes it, and reads then end as after a half-close.
bool connectionFailed(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
  tcp_info info{};
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

}  // namespace

ClientWatch::ClientWatch(tcp::socket& client, tcp::socket& outbound)
    : client_(client), state_(std::make_shared<State>()) {
  client.async_wait(tcp::socket::wait_read, [state = state_, &client, &outbound](error_code ec) {
    if (ec == asio::error::operation_aborted || !state->watching) return;
    if (ec || connectionFailed(client.native_handle())) {
      state->gone = true;
      closeSocket(outbound);
    }
  });
}

ClientWatch::~ClientWatch() {
  state_->watching = false;
  error_code ignored;
  client_.cancel(ignored);
}

}  // namespace proxy
