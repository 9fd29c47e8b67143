/*
 * Forwards a non-CONNECT request to its absolute URL and relays the answer. handleHTTP parses the
 * upstream and target URLs, builds the outgoing head with outboundRequest and dials the first hop.
 * It then builds one of four stream stacks: plain, TLS to the target (through a CONNECT tunnel
 * when a plain proxy is used), TLS to the proxy, or TLS to the target inside TLS to the proxy.
 * Exchange::run writes the request over that stack, streams the body with relayBody, and awaits
 * the response head while a ClientWatch notices a departed client. It then rewrites the head for
 * the client and relays the body. Failures that occur before anything reaches the client become a
 * 502 through answerError.
 */
#include "proxy_forward.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <span>

namespace proxy {
namespace {

// One buffer of this size carries each body piece in both directions. Each flat_buffer also
// reserves this much.
constexpr size_t kBodyChunk = 64 * 1024;
// Caps the size of the response head read from the upstream.
constexpr size_t kResponseHeadLimit = 64 * 1024;

// Records which side failed. A read failure on the request body means the client is gone, while a
// write failure lies on the outbound side.
enum class RelayEnd { done, readFailed, writeFailed };
struct Relayed {
  RelayEnd end;
  error_code ec;
};

// Moves the rest of the body that `parser` reads from `in` into `out`'s message, one piece at a
// time, each piece written before the next is read.
template <class In, class Out, bool isRequest>
task<Relayed> relayBody(In& in, beast::flat_buffer& inBuffer, http::parser<isRequest, http::buffer_body>& parser,
                         Out& out, http::message<isRequest, http::buffer_body>& outMessage,
                         http::serializer<isRequest, http::buffer_body>& serializer, std::span<char> chunk) {
  // The parser writes body bytes straight into `chunk`, and the room it leaves shows how much
  // arrived: if 61440 of 65536 bytes remain, the piece is 4096 bytes. After the parser is done, an
  // empty piece with more=false lets the serializer finish, for example by writing a chunked
  // body's last chunk. The loop runs until both sides are done.
  do {
    auto& body = outMessage.body();
    if (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read_some(in, inBuffer, parser, nothrow);
      // need_buffer only means the chunk filled up, so the piece is passed on.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Relayed{RelayEnd::readFailed, ec};
      body.data = chunk.data();
      body.size = chunk.size() - parser.get().body().size;
      // more=false on the last piece tells the serializer that the message ends here.
      body.more = !parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(out, serializer, nothrow);
    // The serializer reports need_buffer when a piece is consumed and more is expected, so the
    // loop reads the next piece.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Relayed{RelayEnd::writeFailed, ec};
  } while (!parser.is_done() || !serializer.is_done());
  co_return Relayed{RelayEnd::done, {}};
}

// Verification runs against the trust store of the stream's context, and the peer's certificate
// must match `host`.
template <class Stream>
task<Result<void>> tlsHandshake(asio::ssl::stream<Stream>& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  error_code ec;
  // make_address succeeds only for an IP literal. A name is sent as SNI and checked against the
  // certificate's names, while a literal is checked against its IP entries and sent without SNI,
  // since SNI carries only names.
  asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, nothrow);
  if (hec) co_return fail("TLS handshake with " + host + ": " + hec.message());
  co_return Result<void>{};
}

// While the response head is awaited nobody reads the client connection; this notices the client
// going away and abandons the outbound exchange.
class ClientWatch {
 public:
  // The wait fires once. The handler peeks at one byte without consuming it: 0 means an orderly
  // close and an error other than would-block means a reset, and in either case closing the
  // outbound stream makes the pending head read fail. Data that is waiting stays on the socket for
  // the next request. The handler holds the State, not the watch, so it may run after the watch is
  // gone.
  ClientWatch(tcp::socket& client, beast::tcp_stream& outbound) : client_(client), state_(std::make_shared<State>()) {
    client.async_wait(tcp::socket::wait_read, [state = state_, &client, &outbound](error_code ec) {
      if (ec || !state->watching) return;
      char byte;
      ssize_t n = ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        state->gone = true;
        outbound.close();
      }
    });
  }
  // Cancelling makes the pending wait finish with an error, and `watching` covers a handler that
  // was already queued, so `client` and `outbound` are not touched after this point.
  ~ClientWatch() {
    state_->watching = false;
    error_code ignored;
    client_.cancel(ignored);
  }
  bool clientGone() const { return state_->gone; }

 private:
  struct State {
    bool watching = true;
    bool gone = false;
  };
  tcp::socket& client_;
  std::shared_ptr<State> state_;
};

bool saysClose(const http::fields& fields) {
  return http::token_list{fields[http::field::connection]}.exists("close");
}

// One request and its answer over an established outbound stream.
class Exchange {
 public:
  // Every member is a reference to handleHTTP's locals, so an Exchange must not outlive that call.
  // Inside run, `stream` is whatever layer stack was built and `lowest` is its TCP layer, used for
  // time-outs and closing.
  Exchange(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestParser& parser,
           http::request<http::buffer_body>& outbound)
      : ctx_(ctx), client_(client), clientBuffer_(clientBuffer), parser_(parser), outbound_(outbound) {}

  // Returns the error text when the client is still owed an error reply; otherwise whether the
  // client connection stays open.
  template <class Stream>
  task<Result<bool>> run(Stream& stream, beast::tcp_stream& lowest) {
    // Request and response are relayed one after the other, so they share this buffer.
    std::unique_ptr<char[]> chunk(new char[kBodyChunk]);
    std::span<char> span(chunk.get(), kBodyChunk);

    // Beast reads no more than the buffer's free capacity at a time; room for a whole chunk keeps
    // bodies from moving in 512-byte reads.
    if (!parser_.is_done()) clientBuffer_.reserve(kBodyChunk);
    // The head goes out alone, so the body can then be streamed piece by piece.
    http::request_serializer<http::buffer_body> requestWriter(outbound_);
    auto [hec, hn] = co_await http::async_write_header(stream, requestWriter, nothrow);
    if (hec) co_return fail("write request: " + hec.message());
    Relayed sent = co_await relayBody(client_, clientBuffer_, parser_, stream, outbound_, requestWriter, span);
    if (sent.end == RelayEnd::readFailed) co_return false;  // the client went away
    if (sent.end == RelayEnd::writeFailed) co_return fail("write request body: " + sent.ec.message());

    // The upstream stream has its own buffer, separate from the client's.
    beast::flat_buffer buffer;
    buffer.reserve(kBodyChunk);
    // Each loop pass needs a fresh parser, because a parser reads one message.
    std::optional<http::response_parser<http::buffer_body>> reply;
    // The watch lives only while the response head is awaited.
    std::optional<ClientWatch> watch(std::in_place, client_, lowest);
    for (;;) {
      reply.emplace();
      reply->header_limit(kResponseHeadLimit);
      // Lifts Beast's default cap on body size, so a response of any length can be relayed.
      reply->body_limit(boost::none);
      // A reply to HEAD has no body, whatever its Content-Length says.
      if (parser_.get().method() == http::verb::head) reply->skip(true);
      // The tcp_stream expiry fails the pending read with beast::error::timeout. Clearing it
      // afterwards leaves the body relay without a time limit.
      lowest.expires_after(ctx_.options.responseHeadTimeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, *reply, nothrow);
      lowest.expires_never();
      // This is checked before the error, because the watch's close also fails the read, and no
      // reply should be written to a client that has left.
      if (watch->clientGone()) co_return false;
      if (ec == beast::error::timeout) {
        co_return fail("no response head within " + durationText(ctx_.options.responseHeadTimeout));
      }
      if (ec) co_return fail("read response: " + ec.message());
      // Interim answers (100 Continue and the like) are not the response.
      unsigned status = reply->get().result_int();
      // Statuses 100, 102 and 103 loop back to read the next head from the same buffer. 101 is
      // final, as are statuses outside 100–199.
      if (status < 100 || status >= 200 || status == 101) break;
    }
    // The watch stops before anything is written to the client.
    watch.reset();

    const auto& head = reply->get();
    http::response<http::buffer_body> response;
    // Status and all fields are copied, and the version sent to the client is always 1.1.
    response.result(head.result_int());
    response.version(11);
    for (const auto& field : head) response.insert(field.name_string(), field.value());
    bool keepAlive = parser_.get().keep_alive() && !saysClose(head);
    // This is a body delimited only by the upstream closing: no length, not chunked, and not
    // already complete (a 204 or a HEAD reply is complete). An HTTP/1.1 client gets it re-framed
    // as chunked and can keep its connection; an HTTP/1.0 client cannot read chunked, so its
    // connection is closed afterwards.
    bool untilClose = !reply->is_done() && !reply->content_length() && !reply->chunked();
    if (untilClose) {
      if (parser_.get().version() >= 11) {
        response.chunked(true);
      } else {
        keepAlive = false;
      }
    }

    http::response_serializer<http::buffer_body> responseWriter(response);
    auto [wec, wn] = co_await http::async_write_header(client_, responseWriter, nothrow);
    // If the head cannot be written, no error reply can reach the client either, so the connection
    // is dropped.
    if (wec) co_return false;
    if (parser_.get().method() == http::verb::head) co_return keepAlive;
    Relayed relayed = co_await relayBody(stream, buffer, *reply, client_, response, responseWriter, span);
    // The connection is reused only after the whole body has been relayed.
    co_return relayed.end == RelayEnd::done && keepAlive;
  }

 private:
  ProxyContext& ctx_;
  tcp::socket& client_;
  beast::flat_buffer& clientBuffer_;
  RequestParser& parser_;
  http::request<http::buffer_body>& outbound_;
};

// The outgoing copy of the request: the client's headers less "Proxy-Connection", the URL's host.
http::request<http::buffer_body> outboundRequest(const http::request<http::buffer_body>& in, const Url& target,
                                                 const std::optional<Url>& proxy) {
  // Plain HTTP through a proxy keeps the client's absolute-form target. A direct or tunnelled
  // request uses the origin-form path.
  bool viaProxy = proxy && target.scheme == "http";
  http::request<http::buffer_body> out;
  out.method_string(in.method_string());
  out.target(viaProxy ? std::string_view(in.target()) : std::string_view(target.pathAndQuery));
  out.version(11);
  out.set(http::field::host, target.hostPort);
  // The proxy URL's credentials replace any that the client sent, but only when the request itself
  // goes to the proxy. A tunnel carries the credentials in its CONNECT instead.
  bool replaceAuth = viaProxy && proxy->hasUserinfo;
  for (const auto& field : in) {
    // Host has already been set from the URL above, so the client's Host is dropped here.
    if (beast::iequals(field.name_string(), "Proxy-Connection") || field.name() == http::field::host) continue;
    if (replaceAuth && field.name() == http::field::proxy_authorization) continue;
    out.insert(field.name_string(), field.value());
  }
  if (replaceAuth) out.set(http::field::proxy_authorization, basicCredentials(*proxy));
  return out;
}

}  // namespace

task<bool> handleHTTP(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestParser& parser) {
  // The upstream is read once for each request.
  std::string upstream = ctx.upstream();
  const auto& request = parser.get();
  // An error reply before the body was read leaves the connection unusable for another request.
  auto answerError = [&](std::string text) -> task<bool> {
    // The reply keeps the connection only if the whole request body was consumed and the reply was
    // written.
    bool keepAlive = request.keep_alive() && parser.is_done();
    error_code ec = co_await writeErrorReply(client, http::status::bad_gateway, text, keepAlive);
    co_return keepAlive && !ec;
  };

  std::optional<Url> proxy;
  if (!upstream.empty()) {
    auto parsed = parseProxyUrl(upstream);
    if (!parsed) co_return co_await answerError("upstream proxy: " + parsed.error().text);
    proxy = std::move(*parsed);
  }
  auto target = parseUrl(request.target());
  if (!target) co_return co_await answerError("request target \"" + std::string(request.target()) + "\": " + target.error().text);
  if (target->scheme != "http" && target->scheme != "https") {
    co_return co_await answerError("unsupported URL scheme \"" + target->scheme + "\"");
  }

  http::request<http::buffer_body> outbound = outboundRequest(request, *target, proxy);
  // The first hop is the proxy when there is one, otherwise the target.
  const Url& hop = proxy ? *proxy : *target;
  auto socket = co_await dialTcp(hop.host, hop.portOrDefault(), ctx.options.connectTimeout);
  if (!socket) co_return co_await answerError(socket.error().text);
  beast::tcp_stream stream(std::move(*socket));
  Exchange exchange(ctx, client, clientBuffer, parser, outbound);
  bool proxyTls = proxy && proxy->scheme == "https";
  // CONNECT needs an explicit port, so an https target "host" becomes "host:443".
  std::string tunnelTarget =
      target->hasPort ? target->hostPort : target->hostPort + ":" + std::to_string(target->portOrDefault());
  bool targetTls = target->scheme == "https";

  // Each branch below either assigns the outcome or returns.
  Result<bool> outcome = fail("");
  if (!proxyTls && !targetTls) {
    outcome = co_await exchange.run(stream, stream);
  } else if (!proxyTls) {
    // An https target with a plain proxy first opens a CONNECT tunnel, then runs TLS to the target
    // through it.
    if (proxy) {
      auto tunnel = co_await requestTunnel(stream, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout);
      if (!tunnel) co_return co_await answerError(tunnel.error().text);
    }
    asio::ssl::stream<beast::tcp_stream&> tls(stream, ctx.tls);
    auto shaken = co_await tlsHandshake(tls, target->host);
    if (!shaken) co_return co_await answerError(shaken.error().text);
    outcome = co_await exchange.run(tls, stream);
  } else {
    // An https proxy gets its own TLS session, checked against the proxy's host name.
    asio::ssl::stream<beast::tcp_stream&> proxyLink(stream, ctx.tls);
    auto shaken = co_await tlsHandshake(proxyLink, proxy->host);
    if (!shaken) co_return co_await answerError(shaken.error().text);
    if (!targetTls) {
      // A plain-HTTP target goes in absolute form over the proxy's TLS link.
      outcome = co_await exchange.run(proxyLink, stream);
    } else {
      auto tunnel = co_await requestTunnel(proxyLink, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout);
      if (!tunnel) co_return co_await answerError(tunnel.error().text);
      // The target's TLS session runs inside the proxy's TLS session, through the tunnel.
      asio::ssl::stream<asio::ssl::stream<beast::tcp_stream&>&> tls(proxyLink, ctx.tls);
      shaken = co_await tlsHandshake(tls, target->host);
      if (!shaken) co_return co_await answerError(shaken.error().text);
      outcome = co_await exchange.run(tls, stream);
    }
  }
  // An exchange error becomes a 502 only while the client is still owed a reply.
  if (!outcome) co_return co_await answerError(outcome.error().text);
  co_return *outcome;
}

}  // namespace proxy
