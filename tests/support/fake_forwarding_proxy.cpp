#include "fake_forwarding_proxy.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr char kOwnAddress[] = "127.0.0.2";

// Binding to port 0 lets the kernel pick the source port. open() and bind() throw, while a failed
// connect() is left in ec so the caller can answer 502.
tcp::socket connectFromOwnAddress(asio::io_context& io, uint16_t port, boost::system::error_code& ec) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address_v4(kOwnAddress), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  return socket;
}

constexpr char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

uint16_t portAfterColon(std::string_view authority) {
  return static_cast<uint16_t>(std::stoi(std::string(authority.substr(authority.rfind(':') + 1))));
}

}  // namespace

FakeForwardingProxy::FakeForwardingProxy(ForwardingBehaviour behaviour)
    : behaviour_(std::move(behaviour)), tcp_([this](tcp::socket& client) { serve(client); }) {}

std::vector<std::string> FakeForwardingProxy::requestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void FakeForwardingProxy::serve(tcp::socket& client) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  // The buffer may already hold bytes the client sent right behind the head; those belong to the
  // tunnel and are written to the site before relaying starts.
  http::read(client, buffer, request, ec);
  if (ec) return;
  std::string target(request.target());
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(request.method_string()) + " " + target);
  }
  asio::io_context io;
  if (request.method() == http::verb::connect) {
    tcp::socket site = connectFromOwnAddress(io, behaviour_.tunnelTo.value_or(portAfterColon(target)), ec);
    if (ec) return writeAll(client, kBadGateway);
    writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (buffer.size() > 0) asio::write(site, buffer.data());
    relayBoth(client, site);
    return;
  }
  // "http://127.0.0.1:PORT/path": to the origin in origin form.
  std::string_view rest = std::string_view(target).substr(std::string_view("http://").size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  request.target(slash == std::string_view::npos ? "/" : std::string(rest.substr(slash)));
  for (const char* hopByHop : {"Proxy-Connection", "Proxy-Authorization", "Connection", "Keep-Alive"}) {
    request.erase(hopByHop);
  }
  std::string clientAddress = client.remote_endpoint().address().to_string();
  if (behaviour_.addFields) {
    std::string lines = behaviour_.addFields(clientAddress);
    for (size_t at = 0; at < lines.size();) {
      size_t end = lines.find("\r\n", at);
      std::string_view line = std::string_view(lines).substr(at, end - at);
      size_t colon = line.find(':');
      request.insert(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      at = end == std::string::npos ? lines.size() : end + 2;
    }
  }
  // With the origin told to close, reading one response ends the exchange.
  request.keep_alive(false);
  tcp::socket origin = connectFromOwnAddress(io, portAfterColon(authority), ec);
  if (ec) return writeAll(client, kBadGateway);
  http::write(origin, request, ec);
  if (ec) return;
  beast::flat_buffer answerBuffer;
  http::response<http::string_body> answer;
  http::read(origin, answerBuffer, answer, ec);
  if (ec) return;
  if (behaviour_.rewriteBody) answer.body() = behaviour_.rewriteBody(std::move(answer.body()));
  // Recomputes Content-Length, since the rewrite may have changed the body's size.
  answer.prepare_payload();
  answer.keep_alive(false);
  http::write(client, answer, ec);
}

}  // namespace testing_support
