#include "local_proxy/client_session.hpp"

#include <optional>

#include "local_proxy/connect_handler.hpp"
#include "local_proxy/deadline.hpp"
#include "local_proxy/error_reply.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/proxy_forward.hpp"
#include "local_proxy/request_gate.hpp"
#include "local_proxy/stream_io.hpp"

namespace proxy {
namespace {

constexpr size_t kRequestHeadLimit = 64 * 1024;
// Most request heads fit; a larger one is read in further steps.
constexpr size_t kFirstRead = 4096;

// Reads what the client has sent so far without waiting; false when there is nothing yet.
bool readNow(tcp::socket& client, beast::flat_buffer& buffer) {
  error_code ec;
  size_t n = client.read_some(buffer.prepare(kFirstRead), ec);
  buffer.commit(n);
  return n > 0;
}

}  // namespace

task<void> clientSession(ProxyContext& ctx, tcp::socket client) {
  error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  client.non_blocking(true, ignored);
  beast::flat_buffer buffer;
  ConnectionRegistry::Entry connection;
  connection.client = &client;
  ctx.connections.add(connection);
  // A new client usually sends its first head right behind the connect: read it at once.
  bool first = true;
  for (;;) {
    if (buffer.size() == 0 && !(first && readNow(client, buffer))) {
      // An idle connection keeps no buffer while it waits for its next request.
      buffer.shrink_to_fit();
      auto [ec] = co_await client.async_wait(tcp::socket::wait_read, withErrorCode);
      if (ec) break;
    }
    first = false;
    RequestHead request;
    request.header_limit(kRequestHeadLimit);
    request.body_limit(boost::none);
    // Armed only if the head is not all there yet: from its first byte, a head must be complete
    // within the time-out.
    std::optional<Deadline> deadline;
    error_code ec = co_await readHead(client, buffer, request, kFirstRead, [&] {
      deadline.emplace(client.get_executor(), ctx.options.headTimeout, [&client] { closeSocket(client); });
    });
    if (deadline && deadline->expired()) break;
    deadline.reset();
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) break;
    if (ec == http::error::header_limit) {
      Error error{ProxyErrc::requestHeadTooLarge, "request head too large"};
      co_await writeErrorReply(client, http::status::request_header_fields_too_large, std::move(error), false);
      break;
    }
    if (ec) {
      Error error{ProxyErrc::malformedRequest, "malformed request: " + ec.message()};
      co_await writeErrorReply(client, http::status::bad_request, std::move(error), false);
      break;
    }

    // A body whose transfer codings do not end in chunked has no length that can be known.
    if (!request.field(http::field::transfer_encoding).empty() && !request.chunked()) {
      Error error{ProxyErrc::malformedRequest, "malformed request: chunked is not the final transfer coding"};
      co_await writeErrorReply(client, http::status::bad_request, std::move(error), false);
      break;
    }

    // A held gate refuses the request before it reads any route; the connection ends, since the
    // body, if any, is left unread.
    if (auto refused = ctx.gate ? ctx.gate->admit() : std::nullopt) {
      Error error{ProxyErrc::heldForExitChange, *refused};
      co_await writeErrorReply(client, http::status::bad_gateway, std::move(error), false);
      break;
    }

    // The dispatch handler: the method compares case-sensitively.
    bool more = request.methodString() == "CONNECT" ? co_await handleConnect(ctx, connection, client, buffer, request)
                                                     : co_await handleHTTP(ctx, connection, client, buffer, request);
    if (!more) break;
  }
  closeSocket(client);
}

}  // namespace proxy
