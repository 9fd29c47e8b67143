/*
 * FakeTcpServer accepts on its own thread and serves each connection on a new thread through the
 * handler. It keeps raw pointers to the open sockets so that shutdown can wake blocked handlers.
 * One mutex guards the open-socket set, the thread list and the stopping flag, and stopping also
 * wakes handlers sleeping in waitForStop. FakeHttpServer and a head-based FakeConnectProxy run on
 * it, FakeHttpServer optionally over TLS. The blocking read, write, connect and relay helpers
 * throw or stop at the first error. SocketWatchdog wakes a socket that stays busy past a time
 * limit.
 */
#include "fake_server.hpp"

#include <stdexcept>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Wakes a thread blocked on the socket: both directions shut down. Windows wakes a blocked call
// only when the socket is closed, which the socket object then knows (no second close later).
void wake(tcp::socket& socket) {
#ifdef _WIN32
  boost::system::error_code ec;
  socket.close(ec);
#else
  ::shutdown(socket.native_handle(), SHUT_RDWR);
#endif
}

}  // namespace

FakeTcpServer::FakeTcpServer(Handler handler)
    : FakeTcpServer(std::move(handler), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

FakeTcpServer::FakeTcpServer(Handler handler, const tcp::endpoint& ep)
    : handler_(std::move(handler)), acceptor_(io_),
      address_(ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) {
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Read back after bind, because port 0 lets the kernel choose.
  port_ = acceptor_.local_endpoint().port();
  // Started last, once every member the loop uses is ready.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeTcpServer::~FakeTcpServer() {
  // Joining the accept thread first means no socket or thread is added after this point.
  stopAccepting();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (tcp::socket* socket : openSockets_) wake(*socket);
  }
  stopCv_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock because serveConnection takes it before it ends.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeTcpServer::stopAccepting() {
  // exchange() lets a test stop accepting early and the destructor call this again harmlessly.
  if (acceptStopped_.exchange(true)) return;
#ifdef _WIN32
  // Nothing wakes a blocked accept() on Windows but a connection; the loop sees the flag and ends.
  // Connect to the address bound, which need not be 127.0.0.1.
  {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(acceptor_.local_endpoint(ec), ec);
  }
#else
  // shutdown() wakes the blocked accept(); close() alone would not.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
#endif
  // Joined before close(), so the acceptor is not closed under a blocked accept().
  acceptThread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

size_t FakeTcpServer::connectionsOpen() const {
  std::lock_guard lock(mu_);
  return openSockets_.size();
}

bool FakeTcpServer::waitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns true as soon as the server stops and false after the limit, making it an interruptible
  // sleep.
  return stopCv_.wait_for(lock, limit, [&] { return stopping_; });
}

void FakeTcpServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      return;
    }
    // A connection that races stopAccepting, such as the Windows wake-up connect, is dropped.
    if (acceptStopped_) return;
    ++accepted_;
    // Small writes go out at once: Nagle's wait for a delayed ACK would add 40 ms to exchanges.
    socket.set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The thread's lambda shares ownership, so the socket lives as long as its thread; the set
    // holds only a raw pointer for wake().
    auto owned = std::make_shared<tcp::socket>(std::move(socket));
    openSockets_.insert(owned.get());
    threads_.emplace_back([this, owned] { serveConnection(*owned); });
  }
}

void FakeTcpServer::serveConnection(tcp::socket& socket) {
  try {
    handler_(socket);
  } catch (const std::exception&) {
    // A peer that went away mid-exchange is normal for these servers.
  }
  // Removed under the lock before close(), so the destructor never wakes a closed socket.
  std::lock_guard lock(mu_);
  openSockets_.erase(&socket);
  boost::system::error_code ec;
  socket.close(ec);
}

std::string FakeRequest::header(std::string_view name) const {
  // Case-insensitive, and the first match wins. An absent field gives "", the same as an empty
  // value, which hasHeader() tells apart.
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

bool FakeRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (beast::iequals(header.first, name)) return true;
  }
  return false;
}

#ifdef _WIN32
// No TLS server in the Windows build's fakes yet (no OpenSSL for it).
struct FakeHttpServer::TlsContext {
  explicit TlsContext(const TestCa&) { throw std::runtime_error("no TLS fakes in the Windows build"); }
};
#else
struct FakeHttpServer::TlsContext {
  explicit TlsContext(const TestCa& ca) {
    // Loads the server certificate chain and key from the TestCa files; asio throws if either
    // fails to load.
    ctx.use_certificate_chain_file(ca.serverCertFile.string());
    ctx.use_private_key_file(ca.serverKeyFile.string(), asio::ssl::context::pem);
  }
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};
#endif

FakeHttpServer::~FakeHttpServer() = default;

FakeHttpServer::FakeHttpServer(Handler handler, std::optional<TestCa> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      tlsContext_(tls_ ? std::make_unique<TlsContext>(*tls_) : nullptr),
      tcp_([this](tcp::socket& socket) {
        if (!tls_) return serve(socket);
#ifndef _WIN32
        // The stream wraps a reference, so the socket stays owned and closed by FakeTcpServer.
        asio::ssl::stream<tcp::socket&> stream(socket, tlsContext_->ctx);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        serve(stream);
#endif
      }) {}

std::string FakeHttpServer::url() const {
  return (tls_ ? "https://" : "http://") + tcp_.addr();
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

template <class Stream>
void FakeHttpServer::serve(Stream& stream) {
  // One buffer serves every request on the connection, because it may hold pipelined bytes of the
  // next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    FakeRequest recorded{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    auto peer = beast::get_lowest_layer(stream).remote_endpoint(ec);
    recorded.peerPort = peer.port();
    recorded.peerAddress = peer.address().to_string();
    for (const auto& field : req) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(recorded);
    }
    FakeResponse answer = handler_(recorded);
    if (answer.delay.count() > 0 && tcp_.waitForStop(answer.delay)) return;
    if (answer.dropConnection) return;
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(answer.status));
    res.version(11);
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = answer.body;
    res.prepare_payload();
    // The head still announces the full length while only the first n bytes are sent and the
    // connection closes. For a 100-byte body cut at 10, the client is promised 100 bytes and gets
    // 10.
    if (answer.cutBodyAfter) {
      http::response_serializer<http::string_body> head(res);
      http::write_header(stream, head, ec);
      size_t n = std::min(*answer.cutBodyAfter, res.body().size());
      if (!ec) asio::write(stream, asio::buffer(res.body().data(), n), ec);
      return;
    }
    // Keep-alive holds only when the client asked for it and the handler did not ask to close.
    res.keep_alive(req.keep_alive() && !answer.close);
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

FakeConnectProxy::FakeConnectProxy(std::string reply)
    : FakeConnectProxy([reply = std::move(reply)](const std::string&) { return ConnectReply{reply}; }) {}

FakeConnectProxy::FakeConnectProxy(Decide decide)
    : decide_(std::move(decide)), tcp_([this](tcp::socket& socket) { serve(socket); }) {}

std::vector<std::string> FakeConnectProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void FakeConnectProxy::serve(tcp::socket& socket) {
  std::string received = readUntil(socket, "\r\n\r\n");
  size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string head = received.substr(0, end + 4);
  {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  ConnectReply answer = decide_(head);
  if (answer.delay.count() > 0 && tcp_.waitForStop(answer.delay)) return;
  const std::string& reply = answer.reply;
  // An empty reply means never answering, and the connection is held until the server stops.
  if (reply.empty()) {
    tcp_.waitForStop();
    return;
  }
  writeAll(socket, reply);
  bool agreed = reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
  if (!agreed || !head.starts_with("CONNECT 127.0.0.1:")) return;
  size_t portStart = std::string_view("CONNECT 127.0.0.1:").size();
  uint16_t port = static_cast<uint16_t>(std::stoi(head.substr(portStart, head.find(' ', portStart) - portStart)));
  asio::io_context io;
  // connectTo throws when refused, and serveConnection swallows that exception.
  tcp::socket target = connectTo(io, port);
  std::string early = received.substr(end + 4);
  if (!early.empty()) writeAll(target, early);
  relayBoth(socket, target);
}

void relayBoth(tcp::socket& a, tcp::socket& b) {
  // One direction runs on a new thread and the other on this one. When either direction ends, both
  // sockets are woken so the other pump's blocked read fails too.
  auto pump = [&](tcp::socket& from, tcp::socket& to) {
    char chunk[16384];
    for (;;) {
      boost::system::error_code ec;
      size_t n = from.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      asio::write(to, asio::buffer(chunk, n), ec);
      if (ec) break;
    }
    wake(a);
    wake(b);
  };
  std::thread back([&] { pump(b, a); });
  pump(a, b);
  back.join();
}

FakeTcpServer::Handler echoHandler() {
  return [](tcp::socket& socket) {
    char chunk[16384];
    for (;;) {
      boost::system::error_code ec;
      size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      asio::write(socket, asio::buffer(chunk, n), ec);
      if (ec) return;
    }
  };
}

FakeTcpServer::Handler sinkHandler() {
  return [](tcp::socket& socket) { readAll(socket); };
}

SocketWatchdog::SocketWatchdog(tcp::socket& socket, std::chrono::milliseconds limit)
    : thread_([this, &socket, limit] {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
          fired_ = true;
          wake(socket);
        }
      }) {}

SocketWatchdog::~SocketWatchdog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string readUntil(tcp::socket& socket, std::string_view delimiter) {
  std::string data;
  char chunk[4096];
  // The result may run past the delimiter, or lack it when the peer closes first.
  while (data.find(delimiter) == std::string::npos) {
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    data.append(chunk, n);
  }
  return data;
}

std::string readAll(tcp::socket& socket, size_t limit) {
  std::string data;
  char chunk[16384];
  while (data.size() < limit) {
    boost::system::error_code ec;
    // Each read is capped so the result never exceeds limit.
    size_t n = socket.read_some(asio::buffer(chunk, std::min(sizeof chunk, limit - data.size())), ec);
    if (ec) break;
    data.append(chunk, n);
  }
  return data;
}

// The throwing overload, so a failed write raises boost::system::system_error.
void writeAll(tcp::socket& socket, std::string_view data) { asio::write(socket, asio::buffer(data)); }

tcp::socket connectTo(asio::io_context& io, uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  boost::system::error_code ec;
  // Setting no-delay is best effort, while a failed connect throws.
  socket.set_option(tcp::no_delay(true), ec);
  return socket;
}

uint16_t unusedLoopbackPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool canConnect(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}

bool quietFor(tcp::socket& socket, std::chrono::milliseconds limit) {
#ifdef _WIN32
  WSAPOLLFD pfd{socket.native_handle(), POLLRDNORM, 0};
  return WSAPoll(&pfd, 1, static_cast<int>(limit.count())) == 0;
#else
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  // True only when nothing is readable within the limit. A closed peer counts as readable, so it
  // gives false, as does a poll() error.
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 0;
#endif
}

}  // namespace testing_support
