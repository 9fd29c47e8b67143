/*
 * Ends TLS in front of a plain TCP backend for tests. It listens on a free port of the given
 * address, completes each client's handshake with the given certificate and key, then connects to
 * the backend on IPv4 loopback and relays bytes both ways. All work runs on its own io_context on
 * a thread started by the constructor and joined by the destructor. The counters accepted_,
 * handshakes_ and idleClosed_ are updated from that thread. When idleAfterMs_ is positive, a
 * session that receives nothing in time is closed instead.
 */
#include "tls_front.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// as_tuple returns errors as values, so the coroutines end quietly instead of throwing into a
// detached spawn.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  char chunk[16384];
  for (;;) {
    // Any read error, end of stream included, ends this direction.
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(chunk, n), kNoThrow);
    if (wec) co_return;
  }
}

}  // namespace

TlsFront::TlsFront(const std::filesystem::path& certFile, const std::filesystem::path& keyFile, uint16_t backendPort,
                   const std::string& listenAddress)
    : backendPort_(backendPort),
      listenAddress_(listenAddress),
      tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
      acceptor_(io_) {
  tls_->use_certificate_chain_file(certFile.string());
  tls_->use_private_key_file(keyFile.string(), asio::ssl::context::pem);
  // Port 0 asks the system for a free port, and port_ records the one it chose.
  tcp::endpoint ep(asio::ip::make_address(listenAddress), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, so run has work and does not return at once.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsFront::~TlsFront() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> TlsFront::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (ec) co_return;
    ++accepted_;
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TlsFront::session(tcp::socket client) {
  // As a proxy would: its answers do not wait behind the session tickets' acknowledgement.
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  asio::ssl::stream<tcp::socket> tls(std::move(client), *tls_);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (ec) co_return;
  ++handshakes_;
  // The first bytes inside TLS may have come with the handshake's last message, already read.
  std::string first;
  // Zero or less skips the idle wait.
  if (auto idleMs = idleAfterMs_.load(); idleMs > 0) {
    bool whenAsked = idleWhenAsked_;
    char chunk[16384];
    asio::steady_timer timer(io_, std::chrono::milliseconds(idleMs));
    // Whichever finishes first, the read or the timer, cancels the other. Index 1 means the timer
    // fired.
    auto waited = co_await (tls.async_read_some(asio::buffer(chunk), kNoThrow) || timer.async_wait(kNoThrow));
    if (waited.index() == 1) {
      // With whenAsked, the close waits for the client's next read to complete, so it comes right
      // after a request.
      if (whenAsked) co_await tls.async_read_some(asio::buffer(chunk), kNoThrow);
      ++idleClosed_;
      co_return;
    }
    auto [rec, n] = std::get<0>(waited);
    if (rec) co_return;
    first.assign(chunk, n);
  }
  tcp::socket backend(io_);
  // The backend is always on IPv4 loopback, whatever listenAddress is.
  auto [cec] = co_await backend.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), backendPort_), kNoThrow);
  if (cec) co_return;
  // Bytes read during the idle wait go first, so the order is kept before pumping starts.
  if (!first.empty()) {
    auto [wec, written] = co_await asio::async_write(backend, asio::buffer(first), kNoThrow);
    if (wec) co_return;
  }
  backend.set_option(tcp::no_delay(true), cec);
  // When either direction ends, || cancels the other, and the session ends, closing both sockets.
  co_await (pump(tls, backend) || pump(backend, tls));
}

}  // namespace testing_support
