#pragma once
// SOCKS servers for tests: a scripted fake that speaks SOCKS5 and SOCKS4/4a and logs what clients
// send, and Debian's microsocks as a real peer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "processes.hpp"

namespace testing_support {

// The step of a handshake at which a FakeSocksServer misbehaves.
enum class SocksStage { greeting, authentication, connect };

struct SocksMisbehaviour {
  enum class What {
    silent,        // reads the step's request and never answers
    truncated,     // answers the first byte(s) of a good reply, then closes
    wrongVersion,  // answers a reply of another protocol version
    replyCode,     // answers with `code`: the method (greeting), the status (authentication), the
                   // reply code (connect: 1-8 for SOCKS5, 91-93 for SOCKS4), then closes
  };
  SocksStage stage = SocksStage::connect;
  What what = What::silent;
  uint8_t code = 0;
};

struct FakeSocksOptions {
  // The user name and password SOCKS5 clients must give (SOCKS4 clients: the user name as user id);
  // none: no authentication.
  std::optional<std::pair<std::string, std::string>> credentials;
  std::optional<SocksMisbehaviour> misbehave;
  // Names only this server knows, each standing for 127.0.0.1; any other name is unreachable.
  std::vector<std::string> names;
  // The address type of the bound address in a granted SOCKS5 reply: 1 (127.0.0.1), 3 (a name) or
  // 4 (::1), so clients must read each kind whole.
  uint8_t boundAddressType = 1;
  // A SOCKS5 connection past its greeting (and authentication) that stays idle this long is
  // closed: at once, or only once its CONNECT arrives (unanswered), as a server may notice late.
  struct IdleDrop {
    std::chrono::milliseconds after;
    bool whenAsked = false;
  };
  std::optional<IdleDrop> dropIdle;
};

// One handshake as the server saw it.
struct SocksRequestLog {
  int version = 0;               // 5, or 4 for SOCKS4 and 4a
  std::vector<uint8_t> methods;  // offered in the SOCKS5 greeting
  std::string user, password;    // RFC 1929's fields; the SOCKS4 user id in `user`
  int addressType = 0;           // SOCKS5: 1, 3 or 4; SOCKS4: 1, or 3 for a 4a name
  std::string host;              // the target as sent (an address as text, or the name)
  uint16_t port = 0;

  bool operator==(const SocksRequestLog&) const = default;
};
// Readable in a failed expectation.
std::ostream& operator<<(std::ostream& out, const SocksRequestLog& log);

// Serves SOCKS5 (RFC 1928/1929) and SOCKS4/4a on 127.0.0.1, told apart by the first byte. Granted
// requests are connected to 127.0.0.1 (an IPv4 or IPv6 loopback address, or one of `names`) and
// relayed both ways; other addresses are refused (reply 2, or 91), so nothing leaves the machine,
// and unknown names are unreachable (4, or 91). Nothing is ever looked up.
class FakeSocksServer {
 public:
  explicit FakeSocksServer(FakeSocksOptions options = {});

  std::string addr() const { return tcp_.addr(); }
  uint16_t port() const { return tcp_.port(); }
  // Every handshake so far, each logged as far as it got.
  std::vector<SocksRequestLog> requests() const;
  size_t connectionsAccepted() const { return tcp_.connectionsAccepted(); }
  size_t connectionsOpen() const { return tcp_.connectionsOpen(); }
  // Connections closed by `dropIdle`.
  size_t idleDropped() const { return idleDropped_; }

 private:
  void serve(tcp::socket& socket);
  void serveSocks5(tcp::socket& socket, size_t log);
  void serveSocks4(tcp::socket& socket, size_t log);
  // Whether the target is one this server serves: a loopback address or one of `names`.
  bool knows(const SocksRequestLog& request) const;
  // Connects to the target (127.0.0.1 for a known name); none when it is not to be reached.
  std::optional<tcp::socket> reach(boost::asio::io_context& io, const SocksRequestLog& request);
  bool misbehaves(SocksStage stage, SocksMisbehaviour::What what) const;
  template <class Edit>
  void log(size_t index, Edit edit);

  FakeSocksOptions options_;
  mutable std::mutex mu_;
  std::vector<SocksRequestLog> requests_;
  std::atomic<size_t> idleDropped_{0};
  FakeTcpServer tcp_;  // last: its threads use the members above
};

// Debian's microsocks (a SOCKS5 server) on 127.0.0.1 at a free port, with a user name and password
// or without; stopped with the object. Names are looked up by microsocks itself, through the
// machine's resolver: give it addresses, or run it in a network namespace of the test's own.
class RealSocksServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/microsocks";
  static bool available();
  // Throws std::runtime_error when microsocks cannot be started or does not listen in time.
  explicit RealSocksServer(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
  ~RealSocksServer();

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
