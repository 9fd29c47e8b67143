// Noticing a client going away while nobody reads its connection, on Windows.
#include <winsock2.h>

#include "local_proxy/client_watch.hpp"

namespace proxy {
namespace {

// Whether the connection was reset or failed. Called once the client is readable: a client that
// only shut down its sending half (it still waits for the answer) or sent a pipelined request is
// readable too. A reset shows as an error of the poll (Wine reports it only there, and reads then
// end as after a half-close), or of the peek.
bool connectionFailed(tcp::socket& socket) {
  int err = 0;
  int len = sizeof err;
  SOCKET fd = socket.native_handle();
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err != 0) return true;
  WSAPOLLFD poll{fd, POLLRDNORM, 0};
  if (WSAPoll(&poll, 1, 0) > 0 && (poll.revents & POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) < 0 && WSAGetLastError() != WSAEWOULDBLOCK;
}

}  // namespace

ClientWatch::ClientWatch(tcp::socket& client, tcp::socket& outbound)
    : client_(client), state_(std::make_shared<State>()) {
  client.async_wait(tcp::socket::wait_read, [state = state_, &client, &outbound](error_code ec) {
    if (ec == asio::error::operation_aborted || !state->watching) return;
    if (ec || connectionFailed(client)) {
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
