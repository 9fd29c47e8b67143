#pragma once
// A distant upstream proxy for benchmarks: two network namespaces of the benchmark's own joined by
// a link that delays every packet. The far one holds Debian's squid as the upstream, on the link's
// far address, with an origin and an echo service on its loopback, which only the upstream can
// reach; beside squid, microsocks asking for a password and a TLS listener in front of squid (an
// https upstream). The near one holds the client and the local proxies under test.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "delayed_link.hpp"
#include "fake_server.hpp"
#include "network_namespace.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "test_tls.hpp"
#include "tls_front.hpp"

namespace distance {

using tcp = boost::asio::ip::tcp;
using testing_support::ChildProcess;

inline const char* const kNearAddress = "198.18.0.1";  // benchmarking range, in namespaces of our own
inline const char* const kFarAddress = "198.18.0.2";
constexpr uint16_t kUpstreamPort = 3128;
constexpr uint16_t kTinyproxyPort = 8888;
constexpr uint16_t kSocksPort = 1080;
inline const char* const kSocksUser = "bench";
inline const char* const kSocksPassword = "far-secret";
inline const char* const kSquid = "/usr/sbin/squid";
inline const char* const kMicrosocks = "/usr/bin/microsocks";
inline const char* const kTinyproxy = "/usr/bin/tinyproxy";
constexpr size_t kOriginBodyBytes = 64;

// What the client talks to: a local proxy in the near namespace, or the upstream itself (the floor).
struct Subject {
  std::string name;
  tcp::endpoint endpoint;                 // where CONNECT and GET requests go, from the near namespace
  std::shared_ptr<ChildProcess> process;  // the proxy program; none for the floor
};

// A program in the namespace, or null when it cannot be started.
inline std::shared_ptr<ChildProcess> startIn(testing_support::NetworkNamespace& ns, const std::vector<std::string>& args,
                                             testing_support::ChildStreams streams) {
  try {
    return ns.start(args, streams);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

class DistanceRig {
 public:
  // Throws std::runtime_error when the namespaces, the link or squid cannot be set up.
  explicit DistanceRig(std::chrono::microseconds roundTrip)
      : link_({near, kNearAddress}, {far, kFarAddress}, roundTrip / 2), roundTrip_(roundTrip) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);  // squid drops to its own user
    far.run([this] {
      origin_ = std::make_unique<testing_support::FakeHttpServer>([](const testing_support::FakeRequest&) {
        return testing_support::FakeResponse{.headers = {{"Content-Type", "text/plain"}},
                                             .body = std::string(kOriginBodyBytes, 'o')};
      });
      echo_ = std::make_unique<testing_support::FakeTcpServer>(testing_support::echoHandler());
    });
    squid_ = startSquid();
    if (!squid_) throw std::runtime_error("squid did not start: " + testing_support::readFile(dir_ / "cache.log"));
    if (std::filesystem::exists(kMicrosocks)) {
      microsocks_ = startIn(far,
                            {kMicrosocks, "-i", kFarAddress, "-p", std::to_string(kSocksPort), "-u", kSocksUser, "-P",
                             kSocksPassword},
                            {.output = false, .errors = false});
      if (microsocks_ && !far.run([] { return listening(kSocksPort, kFarAddress); })) microsocks_.reset();
    }
    ca_ = testing_support::makeTestCa(dir_.path(), std::string("IP:") + kFarAddress);
    far.run([this] { tlsFront_ = std::make_unique<testing_support::TlsFront>(ca_.serverCertFile, ca_.serverKeyFile, kUpstreamPort, kFarAddress); });
  }

  // Declared first, so destroyed last: after every server and program in them.
  testing_support::NetworkNamespace near, far;

  std::chrono::microseconds roundTrip() const { return roundTrip_; }
  const testing_support::DelayedLink& link() const { return link_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  tcp::endpoint upstream() const { return {boost::asio::ip::make_address_v4(kFarAddress), kUpstreamPort}; }
  // The upstream as a proxy entry for the local proxy.
  std::string upstreamEntry() const { return std::string(kFarAddress) + ":" + std::to_string(kUpstreamPort); }
  // microsocks with its password, when it runs; squid behind TLS, with the CA that signed it.
  std::optional<std::string> socksEntry() const {
    if (!microsocks_) return std::nullopt;
    return std::string("socks5://") + kSocksUser + ":" + kSocksPassword + "@" + kFarAddress + ":" +
           std::to_string(kSocksPort);
  }
  std::string tlsEntry() const { return "https://" + tlsFront_->addr(); }
  const std::filesystem::path& caFile() const { return ca_.caCertFile; }
  // Targets behind the upstream: a URL of the origin and the echo service's "host:port".
  std::string originUrl(const std::string& path) const { return origin_->url() + path; }
  std::string echoTarget() const { return echo_->addr(); }
  const testing_support::FakeHttpServer& origin() const { return *origin_; }
  const testing_support::FakeTcpServer& echo() const { return *echo_; }

  Subject floor() const { return {"floor", upstream(), nullptr}; }

  // A build of the local-proxy tool in the near namespace, its upstream set to the far squid (or
  // to `upstream`).
  std::optional<Subject> startLocalProxy(const std::string& name, const std::string& program,
                                         std::vector<std::string> options = {}, std::string upstream = {}) {
    if (upstream.empty()) upstream = upstreamEntry();
    options.insert(options.begin(), program);
    auto child = startIn(near, options, {.input = true, .output = true, .errors = true});
    std::optional<std::string> address = child ? child->readLine() : std::nullopt;
    if (!address || address->find(':') == std::string::npos) return std::nullopt;
    uint16_t port = static_cast<uint16_t>(std::stoi(address->substr(address->find(':') + 1)));
    // It answers with the upstream as stored ("http://" in front).
    std::optional<std::string> stored = child->writeLine(upstream) ? child->readLine() : std::nullopt;
    if (!stored || !stored->ends_with(upstream)) return std::nullopt;
    return Subject{name, {boost::asio::ip::make_address_v4("127.0.0.1"), port}, child};
  }

  // tinyproxy in the near namespace, chaining to the same upstream.
  std::optional<Subject> startTinyproxy() {
    if (!std::filesystem::exists(kTinyproxy)) return std::nullopt;
    std::filesystem::path config = dir_ / "tinyproxy.conf";
    std::ofstream(config) << "Port " << kTinyproxyPort << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\n"
                          << "LogLevel Critical\nAllow 127.0.0.1\nDisableViaHeader Yes\nUpstream http "
                          << upstreamEntry() << "\n";
    auto child = startIn(near, {kTinyproxy, "-d", "-c", config.string()}, {.output = false, .errors = false});
    if (!child || !near.run([] { return listening(kTinyproxyPort); })) return std::nullopt;
    return Subject{"tinyproxy", {boost::asio::ip::make_address_v4("127.0.0.1"), kTinyproxyPort}, child};
  }

 private:
  // Whether something accepts on the calling namespace's 127.0.0.1:port (or `address`) within a while.
  static bool listening(uint16_t port, const char* address = "127.0.0.1") {
    auto accepts = [&] {
      boost::asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address_v4(address), port}, ec);
      return !ec;
    };
    return testing_support::waitUntil(accepts, std::chrono::seconds(15));
  }

  // Keeps client and server connections alive (its defaults).
  std::shared_ptr<ChildProcess> startSquid() {
    std::string d = dir_.path().string();
    std::ofstream(dir_ / "squid.conf") << "http_port " << kUpstreamPort << "\nhttp_access allow all\ncache deny all\n"
                                       << "cache_mem 8 MB\naccess_log none\ncache_store_log none\ncache_log " << d
                                       << "/cache.log\npid_filename " << d << "/squid.pid\ncoredump_dir " << d
                                       << "\nworkers 1\nshutdown_lifetime 0 seconds\nvia off\npinger_enable off\n"
                                       << "visible_hostname upstream.invalid\ndns_nameservers 127.0.0.1\n";
    auto child = startIn(far, {kSquid, "-N", "-f", (dir_ / "squid.conf").string()}, {.output = false, .errors = false});
    if (!child || !far.run([] { return listening(kUpstreamPort); })) return nullptr;
    return child;
  }

  testing_support::DelayedLink link_;
  std::chrono::microseconds roundTrip_;
  testing_support::TempDir dir_;
  // Made on the far namespace's thread, so they listen there.
  std::unique_ptr<testing_support::FakeHttpServer> origin_;
  std::unique_ptr<testing_support::FakeTcpServer> echo_;
  std::shared_ptr<ChildProcess> squid_;
  std::shared_ptr<ChildProcess> microsocks_;
  testing_support::TestCa ca_;
  std::unique_ptr<testing_support::TlsFront> tlsFront_;
};

}  // namespace distance
