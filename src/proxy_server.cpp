// Placeholder until the forwarding proxy lands: listens and stores the upstream, serves nothing.
#include "proxy_server.hpp"

#include <boost/asio.hpp>
#include <shared_mutex>

namespace asio = boost::asio;

// The shared mutex guards upstream only. addr is written once in NewLocalProxyServer before the
// object is handed out, and Addr reads it without the lock.
struct LocalProxyServer::Impl {
  mutable std::shared_mutex mu;
  std::string upstream;
  asio::io_context io;
  asio::ip::tcp::acceptor listener{io};
  std::string addr;
};

LocalProxyServer::LocalProxyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalProxyServer::~LocalProxyServer() = default;

const std::string& LocalProxyServer::Addr() const { return impl_->addr; }

void LocalProxyServer::SetUpstream(std::string_view entry) {
  std::unique_lock lock(impl_->mu);
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
  std::string value(entry);
  if (!value.empty() && !value.starts_with("http://") && !value.starts_with("https://")) value = "http://" + value;
  impl_->upstream = value;
}

std::string LocalProxyServer::GetUpstream() const {
  std::shared_lock lock(impl_->mu);
  return impl_->upstream;
}

// A failure to close is dropped, so a second Close also returns quietly.
void LocalProxyServer::Close() {
  boost::system::error_code ec;
  impl_->listener.close(ec);
}

Result<std::unique_ptr<LocalProxyServer>> NewLocalProxyServer(ProxyServerOptions) {
  auto impl = std::make_unique<LocalProxyServer::Impl>();
  boost::system::error_code ec;
  // Port 0 lets the system pick a free loopback port; addr is then built from the port actually
  // bound.
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->listener.open(ep.protocol(), ec);
  if (!ec) impl->listener.bind(ep, ec);
  if (!ec) impl->listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp 127.0.0.1:0: " + ec.message());
  impl->addr = "127.0.0.1:" + std::to_string(impl->listener.local_endpoint().port());
  return std::unique_ptr<LocalProxyServer>(new LocalProxyServer(std::move(impl)));
}
