#pragma once
// One request of plain forwarding and its answer over an established outbound stream.
#include <optional>
#include <string>

#include "common/error.hpp"
#include "local_proxy/body_relay.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/proxy_message.hpp"

namespace proxy {

// A request body is sent while the answer is awaited: interim answers (100 Continue) reach the
// client while it waits to send its body, and an answer that comes before the body has gone (413)
// is relayed.
class Exchange {
 public:
  Exchange(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestHead& request,
           std::string head)
      : ctx_(ctx), client_(client), clientBuffer_(clientBuffer), request_(request), head_(std::move(head)) {}

  // Whether the whole request went out: the client connection is then ready for its next one.
  bool requestSent() const { return upload_ && upload_->end == RelayEnd::done; }
  // Whether any byte of an answer came back.
  bool answered() const { return answered_; }
  // Whether the outbound connection may carry another request: both sides allowed it, and the
  // request and its answer went through whole with nothing left over.
  bool outboundReusable() const { return outboundReusable_; }

  // Returns the error text when the client is still owed an error reply; otherwise whether the
  // client connection stays open. `lowest` is the socket under `stream`.
  // Instantiated for tcp::socket, TlsStream and TlsInTlsStream.
  template <class Stream>
  task<Result<bool>> run(Stream& stream, tcp::socket& lowest);

 private:
  class HeadWait;

  template <class Stream>
  task<Relayed> upload(Stream& stream, HeadWait& headWait);
  template <class Stream>
  task<Result<bool>> receive(Stream& stream, HeadWait& headWait, bool requestWritten);
  bool uploadFailed() const { return upload_ && upload_->end != RelayEnd::done; }
  Result<bool> uploadFailure() const;

  ProxyContext& ctx_;
  tcp::socket& client_;
  beast::flat_buffer& clientBuffer_;
  RequestHead& request_;
  std::string head_;
  std::optional<Relayed> upload_;  // how the request went out, once it has
  bool answered_ = false;
  bool outboundReusable_ = false;
};

}  // namespace proxy
