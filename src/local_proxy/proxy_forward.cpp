#include "local_proxy/proxy_forward.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/url.hpp"
#include "local_proxy/deadline.hpp"
#include "local_proxy/dial.hpp"
#include "local_proxy/error_reply.hpp"
#include "local_proxy/proxy_copy.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/stream_io.hpp"
#include "local_proxy/upstream_connect.hpp"

namespace proxy {
namespace {

constexpr size_t kBodyChunk = 64 * 1024;
// For a response head, and for what the parser may leave unconsumed inside a body (a chunk-size
// line or a trailer), where it has no bound of its own.
constexpr size_t kHeadLimit = 64 * 1024;
// A Content-Length body with this much or more left, between two plain sockets, moves by splice.
constexpr uint64_t kSpliceBodyFrom = 64 * 1024;
constexpr int kSpliceRounds = 8;

enum class RelayEnd { done, readFailed, writeFailed };
struct Relayed {
  RelayEnd end;
  error_code ec;
  bool prefixSent = false;
};

std::string chunkHeader(size_t n) {
  char text[24];
  int length = std::snprintf(text, sizeof text, "%zx\r\n", n);
  return std::string(text, static_cast<size_t>(length));
}

// Copies exactly `left` bytes of a body from `in` to `out` through a pipe, without parsing them.
task<Relayed> spliceBody(tcp::socket& out, tcp::socket& in, uint64_t left, CopyScratch& scratch) {
  while (left > 0) {
    Spliced moved = co_await spliceAvailable(out, in, left, kSpliceRounds, scratch.pipes);
    left -= moved.bytes;
    if (moved.end == Spliced::dstFailed) co_return Relayed{RelayEnd::writeFailed, asio::error::broken_pipe, true};
    if (moved.end == Spliced::srcEnded) co_return Relayed{RelayEnd::readFailed, http::error::partial_message, true};
    if (moved.end == Spliced::unsupported) {
      // No pipe to be had (out of descriptors): plain reads and writes.
      std::unique_ptr<char[]> chunk(new char[kBodyChunk]);
      while (left > 0) {
        auto [ec, n] = co_await readSome(in, asio::buffer(chunk.get(), std::min<uint64_t>(left, kBodyChunk)));
        if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
        if (error_code wec = co_await writeAll(out, asio::buffer(chunk.get(), n))) {
          co_return Relayed{RelayEnd::writeFailed, wec, true};
        }
        left -= n;
      }
      break;
    }
    if (left > 0 && moved.drained) {
      auto [ec] = co_await in.async_wait(tcp::socket::wait_read, withErrorCode);
      if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
    }
  }
  co_return Relayed{RelayEnd::done, {}, true};
}

// Relays the rest of the message whose head `parser` has read, from `inBuffer` and then `in`:
// the raw bytes as they arrived, framing included, each piece written before the next is read.
// `prefix` (the head) goes out with the first piece, or alone when no body byte is there yet. A
// body that ends with the connection is put into chunked framing when `chunkEncode`.
template <class In, class Out, bool isRequest>
task<Relayed> relayBody(In& in, beast::flat_buffer& inBuffer, HeadParser<isRequest>& parser, Out& out,
                        std::string prefix, bool chunkEncode, CopyScratch& scratch) {
  parser.eager(true);
  bool prefixSent = prefix.empty();
  for (;;) {
    size_t n = 0;
    if (!parser.is_done() && inBuffer.size() > 0) {
      error_code ec;
      n = parser.put(inBuffer.data(), ec);
      if (ec && ec != http::error::need_more) co_return Relayed{RelayEnd::readFailed, ec, prefixSent};
    }
    bool finished = parser.is_done();
    if (n > 0 || finished || !prefixSent) {
      std::string open = chunkEncode && n > 0 ? chunkHeader(n) : std::string();
      std::string_view close;
      if (chunkEncode) close = finished ? (n > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n") : (n > 0 ? "\r\n" : "");
      std::array<asio::const_buffer, 4> pieces{asio::buffer(prefix), asio::buffer(open),
                                               asio::const_buffer(inBuffer.data().data(), n), asio::buffer(close)};
      error_code ec = co_await writeAll(out, pieces);
      // The parser has counted these bytes even when they could not go out: left in the buffer,
      // they would be read as the client's next request.
      inBuffer.consume(n);
      if (ec) co_return Relayed{RelayEnd::writeFailed, ec, prefixSent};
      std::string().swap(prefix);
      prefixSent = true;
    }
    if (finished) co_return Relayed{RelayEnd::done, {}, true};
    if constexpr (isRawSocket<In> && isRawSocket<Out>) {
      auto left = parser.content_length_remaining();
      if (left && *left >= kSpliceBodyFrom && inBuffer.size() == 0 && !chunkEncode) {
        co_return co_await spliceBody(out, in, *left, scratch);
      }
    }
    if (inBuffer.size() >= kHeadLimit) co_return Relayed{RelayEnd::readFailed, http::error::header_limit, true};
    auto [ec, got] = co_await readSome(in, inBuffer.prepare(kBodyChunk));
    if (ec == asio::error::eof) {
      error_code eof;
      parser.put_eof(eof);
      if (eof) co_return Relayed{RelayEnd::readFailed, eof, true};
      continue;
    }
    if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
    inBuffer.commit(got);
  }
}

// Bounded by `timeout`, which closes `lowest`: a peer that accepts and never answers would hold
// the client forever.
template <class Stream>
task<Result<void>> tlsHandshake(asio::ssl::stream<Stream>& stream, const std::string& host, tcp::socket& lowest,
                                std::chrono::milliseconds timeout) {
  SSL* ssl = stream.native_handle();
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  Deadline deadline(co_await asio::this_coro::executor, timeout, [&lowest] { closeSocket(lowest); });
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, withErrorCode);
  if (deadline.expired()) {
    co_return fail(ProxyErrc::tlsHandshakeTimedOut, "TLS handshake with " + host + ": timed out after " + durationText(timeout));
  }
  if (hec) co_return fail(hec, "TLS handshake with " + host + ": " + hec.message());
  co_return Result<void>{};
}

// While the response head is awaited nobody reads the client connection; this notices the client
// going away and abandons the outbound exchange.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& client, tcp::socket& outbound) : client_(client), state_(std::make_shared<State>()) {
    client.async_wait(tcp::socket::wait_read, [state = state_, &client, &outbound](error_code ec) {
      if (ec || !state->watching) return;
      char byte;
      ssize_t n = ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        state->gone = true;
        closeSocket(outbound);
      }
    });
  }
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

void appendField(std::string& text, std::string_view name, std::string_view value) {
  text.append(name).append(": ").append(value).append("\r\n");
}

// The outgoing request head: the client's fields less "Proxy-Connection", the URL's host first,
// the upstream's credentials in place of the client's.
std::string outboundHead(const RequestHead& in, const Url& target, const std::optional<Url>& proxy) {
  bool viaProxy = proxy && target.scheme == "http";
  bool replaceAuth = viaProxy && proxy->hasUserinfo;
  std::string text;
  text.reserve(512);
  text.append(in.methodString()).append(" ");
  text.append(viaProxy ? in.target() : std::string_view(target.pathAndQuery)).append(" HTTP/1.1\r\n");
  appendField(text, "Host", target.hostPort);
  for (size_t i = 0; i < in.fieldCount(); ++i) {
    auto field = in.fieldAt(i);
    if (beast::iequals(field.nameString, "Proxy-Connection") || field.name == http::field::host) continue;
    if (replaceAuth && field.name == http::field::proxy_authorization) continue;
    appendField(text, field.nameString, field.value);
  }
  if (replaceAuth) appendField(text, "Proxy-Authorization", basicCredentials(*proxy));
  text.append("\r\n");
  return text;
}

// The head the client gets: the origin's code with this server's reason phrase and every field in
// order. A body that ends with the connection reaches an HTTP/1.1 client chunked.
std::string clientHead(const ResponseHead& in, bool chunkEncode) {
  std::string text;
  text.reserve(512);
  text.append("HTTP/1.1 ").append(std::to_string(in.status())).append(" ");
  text.append(http::obsolete_reason(static_cast<http::status>(in.status()))).append("\r\n");
  std::string_view codings;
  bool hasCodings = false;
  for (size_t i = 0; i < in.fieldCount(); ++i) {
    auto field = in.fieldAt(i);
    if (chunkEncode && field.name == http::field::transfer_encoding) {
      if (!hasCodings) codings = field.value;
      hasCodings = true;
      continue;
    }
    appendField(text, field.nameString, field.value);
  }
  if (chunkEncode) {
    appendField(text, "Transfer-Encoding", hasCodings ? std::string(codings) + ", chunked" : std::string("chunked"));
  }
  text.append("\r\n");
  return text;
}

bool saysClose(const ResponseHead& head) {
  return http::token_list{head.field(http::field::connection)}.exists("close");
}

// One request and its answer over an established outbound stream.
class Exchange {
 public:
  Exchange(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestHead& request,
           std::string head)
      : ctx_(ctx), client_(client), clientBuffer_(clientBuffer), request_(request), head_(std::move(head)) {}

  // Whether the whole request went out: the client connection is then ready for its next one.
  bool requestSent() const { return requestSent_; }

  // Returns the error text when the client is still owed an error reply; otherwise whether the
  // client connection stays open.
  template <class Stream>
  task<Result<bool>> run(Stream& stream, tcp::socket& lowest) {
    Relayed sent = co_await relayBody(client_, clientBuffer_, request_, stream, std::move(head_), false, ctx_.scratch);
    if (sent.end == RelayEnd::readFailed) co_return false;  // the client went away
    if (sent.end == RelayEnd::writeFailed) {
      co_return fail(sent.ec, (sent.prefixSent ? "write request body: " : "write request: ") + sent.ec.message());
    }
    requestSent_ = true;

    // Room for a whole chunk: a small answer arrives with its head in one read.
    beast::flat_buffer buffer;
    std::optional<ResponseHead> reply;
    std::optional<Deadline> deadline;
    std::optional<ClientWatch> watch;
    auto ex = co_await asio::this_coro::executor;
    auto beforeWait = [&] {
      if (deadline) return;
      deadline.emplace(ex, ctx_.options.responseHeadTimeout, [&lowest] { closeSocket(lowest); });
      watch.emplace(client_, lowest);
    };
    for (;;) {
      reply.emplace();
      reply->header_limit(kHeadLimit);
      reply->body_limit(boost::none);
      if (request_.method() == http::verb::head) reply->skip(true);
      error_code ec = co_await readHead(stream, buffer, *reply, kBodyChunk, beforeWait);
      if (watch && watch->clientGone()) co_return false;
      if (deadline && deadline->expired()) {
        co_return fail(ProxyErrc::responseHeadTimedOut,
                       "no response head within " + durationText(ctx_.options.responseHeadTimeout));
      }
      if (ec) co_return fail(ec, "read response: " + ec.message());
      // Interim answers (100 Continue and the like) are not the response.
      unsigned status = reply->status();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    watch.reset();
    deadline.reset();

    bool keepAlive = request_.keep_alive() && !saysClose(*reply);
    bool untilClose = !reply->is_done() && !reply->content_length() && !reply->chunked();
    bool chunkEncode = false;
    if (untilClose) {
      if (request_.version() >= 11) {
        chunkEncode = true;
      } else {
        keepAlive = false;
      }
    }
    Relayed relayed =
        co_await relayBody(stream, buffer, *reply, client_, clientHead(*reply, chunkEncode), chunkEncode, ctx_.scratch);
    co_return relayed.end == RelayEnd::done && keepAlive;
  }

 private:
  ProxyContext& ctx_;
  tcp::socket& client_;
  beast::flat_buffer& clientBuffer_;
  RequestHead& request_;
  std::string head_;
  bool requestSent_ = false;
};

}  // namespace

task<bool> handleHTTP(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestHead& request) {
  std::string upstream = ctx.upstream();
  std::optional<Exchange> exchange;
  // An error reply before the body was read leaves the connection unusable for another request.
  auto answerError = [&](std::string text) -> task<bool> {
    bool keepAlive = request.keep_alive() && (request.is_done() || (exchange && exchange->requestSent()));
    error_code ec = co_await writeErrorReply(client, http::status::bad_gateway, text, keepAlive);
    co_return keepAlive && !ec;
  };

  std::optional<Url> proxy;
  if (!upstream.empty()) {
    auto parsed = parseProxyUrl(upstream);
    if (!parsed) co_return co_await answerError("upstream proxy: " + parsed.error().detail);
    proxy = std::move(*parsed);
  }
  auto target = parseUrl(request.target());
  if (!target) co_return co_await answerError("request target \"" + std::string(request.target()) + "\": " + target.error().detail);
  if (target->scheme != "http" && target->scheme != "https") {
    co_return co_await answerError("unsupported URL scheme \"" + target->scheme + "\"");
  }

  const Url& hop = proxy ? *proxy : *target;
  auto dialed = co_await dialTcp(hop.host, hop.portOrDefault(), ctx.options.connectTimeout);
  if (!dialed) co_return co_await answerError(dialed.error().detail);
  tcp::socket& socket = *dialed;
  exchange.emplace(ctx, client, clientBuffer, request, outboundHead(request, *target, proxy));
  bool proxyTls = proxy && proxy->scheme == "https";
  std::string tunnelTarget =
      target->hasPort ? target->hostPort : target->hostPort + ":" + std::to_string(target->portOrDefault());
  bool targetTls = target->scheme == "https";

  Result<bool> outcome = false;
  if (!proxyTls && !targetTls) {
    outcome = co_await exchange->run(socket, socket);
  } else if (!proxyTls) {
    if (proxy) {
      auto tunnel = co_await requestTunnel(socket, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout);
      if (!tunnel) co_return co_await answerError(tunnel.error().detail);
    }
    asio::ssl::stream<tcp::socket&> tls(socket, ctx.tls.get());
    auto shaken = co_await tlsHandshake(tls, target->host, socket, ctx.options.connectTimeout);
    if (!shaken) co_return co_await answerError(shaken.error().detail);
    outcome = co_await exchange->run(tls, socket);
  } else {
    asio::ssl::stream<tcp::socket&> proxyLink(socket, ctx.tls.get());
    auto shaken = co_await tlsHandshake(proxyLink, proxy->host, socket, ctx.options.connectTimeout);
    if (!shaken) co_return co_await answerError(shaken.error().detail);
    if (!targetTls) {
      outcome = co_await exchange->run(proxyLink, socket);
    } else {
      auto tunnel = co_await requestTunnel(proxyLink, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout);
      if (!tunnel) co_return co_await answerError(tunnel.error().detail);
      asio::ssl::stream<asio::ssl::stream<tcp::socket&>&> tls(proxyLink, ctx.tls.get());
      shaken = co_await tlsHandshake(tls, target->host, socket, ctx.options.connectTimeout);
      if (!shaken) co_return co_await answerError(shaken.error().detail);
      outcome = co_await exchange->run(tls, socket);
    }
  }
  if (!outcome) co_return co_await answerError(outcome.error().detail);
  co_return *outcome;
}

}  // namespace proxy
