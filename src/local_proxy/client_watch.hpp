#pragma once
// Noticing a client going away while nobody reads its connection.
#include <memory>

#include "local_proxy/net.hpp"

namespace proxy {

// While the response head is awaited nobody reads the client connection; this notices the client
// going away and abandons the outbound exchange. Only a failed connection counts as gone: a client
// that has sent its request and shut down its sending half still waits for the answer.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& client, tcp::socket& outbound);
  ~ClientWatch();
  bool clientGone() const { return state_->gone; }

 private:
  struct State {
    bool watching = true;
    bool gone = false;
  };
  tcp::socket& client_;
  std::shared_ptr<State> state_;
};

}  // namespace proxy
