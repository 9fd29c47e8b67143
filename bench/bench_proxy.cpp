// Measures the local proxy (the local-proxy tool as a child process) beside direct loopback and,
// when installed, tinyproxy and squid started here on 127.0.0.1 with a config in a temp dir.
// Every figure is printed with its ratio to direct from the same run.
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "minimal_relay.hpp"
#include "option_lists.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::canConnect;
using testing_support::ChildProcess;
using testing_support::FakeTcpServer;
using testing_support::procStatusField;
using testing_support::unusedLoopbackPort;
using testing_support::waitUntil;

namespace {

constexpr auto kRun = 2s;  // length of each timed run
constexpr int kIdleTunnels = 5000;

const asio::ip::address_v4 kLoopback = asio::ip::make_address_v4("127.0.0.1");

// Connections or exchanges of the rate rows that failed; each row reports and resets it.
std::atomic<long> failedAttempts{0};

// A proxy under test, or direct when `port` is 0.
struct Subject {
  std::string name;
  uint16_t port = 0;
  pid_t pid = 0;
  std::shared_ptr<ChildProcess> process;  // killed with its last copy
  std::shared_ptr<void> upstream;         // the upstream it goes through, stopped with it
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A child process, or null when it cannot be started.
std::shared_ptr<ChildProcess> startChild(const std::vector<std::string>& args, testing_support::ChildStreams streams) {
  try {
    return std::make_shared<ChildProcess>(args, streams);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// A child that prints "127.0.0.1:PORT" as its first line and then serves there.
std::optional<Subject> startPrintingPort(const std::string& name, const std::vector<std::string>& args) {
  auto child = startChild(args, {.errors = false});
  std::optional<std::string> addr = child ? child->readLine() : std::nullopt;
  if (!addr) return std::nullopt;
  return Subject{name, static_cast<uint16_t>(std::stoi(addr->substr(addr->find(':') + 1))), child->pid(), child};
}

std::optional<Subject> startMinimalRelay() {
  return startPrintingPort("minimal relay", {std::filesystem::canonical("/proc/self/exe").string(), "--relay"});
}

// The local proxy with `upstream` set as its first input line; `keep` is stopped with it.
std::optional<Subject> startLocalProxyThrough(const std::string& name, const std::string& tool, const std::string& upstream,
                                              std::shared_ptr<void> keep) {
  auto child = startChild({tool}, {.input = true, .errors = false});
  std::optional<std::string> addr = child ? child->readLine() : std::nullopt;
  if (!addr || !child->writeLine(upstream) || !child->readLine()) return std::nullopt;
  return Subject{name, static_cast<uint16_t>(std::stoi(addr->substr(addr->find(':') + 1))), child->pid(), child,
                 std::move(keep)};
}

// The local proxy through the minimal relay as its HTTP upstream.
std::optional<Subject> startViaHttpUpstream(const std::string& tool) {
  auto relay = startMinimalRelay();
  if (!relay) return std::nullopt;
  std::string upstream = "http://127.0.0.1:" + std::to_string(relay->port);
  return startLocalProxyThrough("via http upstream", tool, upstream, std::make_shared<Subject>(*relay));
}

// The local proxy through Debian's microsocks, with a password.
std::optional<Subject> startViaSocks5(const std::string& tool) {
  if (!testing_support::RealSocksServer::available()) return std::nullopt;
  try {
    auto socks = std::make_shared<testing_support::RealSocksServer>(std::pair<std::string, std::string>{"bench", "secret"});
    std::string upstream = "socks5://bench:secret@" + socks->addr();
    return startLocalProxyThrough("via socks5", tool, upstream, socks);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The local proxy through Debian's dante-server (no authentication) as its SOCKS5 upstream.
std::optional<Subject> startViaDante(const std::string& tool, const std::filesystem::path& dir) {
  if (!std::filesystem::exists("/usr/sbin/danted")) return std::nullopt;
  uint16_t port = unusedLoopbackPort();
  std::ofstream conf(dir / "danted.conf");
  conf << "logoutput: " << (dir / "log").string() << "\ninternal: 127.0.0.1 port = " << port
       << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
          "user.privileged: root\nuser.unprivileged: nobody\n"
          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  conf.close();
  auto dante = startChild({"/usr/sbin/danted", "-f", (dir / "danted.conf").string()}, {.errors = false});
  if (!dante || !waitUntil([&] { return canConnect(port); }, 10s)) return std::nullopt;
  return startLocalProxyThrough("via dante", tool, "socks5://127.0.0.1:" + std::to_string(port), dante);
}

std::optional<Subject> startTinyproxy(const std::filesystem::path& dir) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) return std::nullopt;
  uint16_t port = unusedLoopbackPort();
  std::ofstream(dir / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 12000\n"
                                        << "LogLevel Critical\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
  auto child =
      startChild({"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, {.output = false, .errors = false});
  if (!child || !waitUntil([port] { return canConnect(port); }, 10s)) return std::nullopt;
  return Subject{"tinyproxy", port, child->pid(), child};
}

std::optional<Subject> startSquid(const std::filesystem::path& dir) {
  if (!std::filesystem::exists("/usr/sbin/squid")) return std::nullopt;
  uint16_t port = unusedLoopbackPort();
  std::filesystem::permissions(dir, std::filesystem::perms::all);  // squid drops to its own user
  std::string d = dir.string();
  std::ofstream(dir / "squid.conf") << "http_port 127.0.0.1:" << port << "\nhttp_access allow all\ncache deny all\n"
                                    << "cache_mem 8 MB\naccess_log none\ncache_store_log none\ncache_log " << d
                                    << "/cache.log\npid_filename " << d << "/squid.pid\ncoredump_dir " << d
                                    << "\nmax_filedescriptors 20000\nworkers 1\nshutdown_lifetime 0 seconds\n"
                                    << "via off\npinger_enable off\n";
  auto child =
      startChild({"/usr/sbin/squid", "-N", "-f", (dir / "squid.conf").string()}, {.output = false, .errors = false});
  if (!child || !waitUntil([port] { return canConnect(port); }, 10s)) return std::nullopt;
  return Subject{"squid", port, child->pid(), child};
}

void stop(const Subject& s) {
  if (s.process) s.process->stopWith(SIGKILL);
}

// Proxy CPU time (user + system), from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void readExactly(tcp::socket& s, char* data, size_t n) { asio::read(s, asio::buffer(data, n)); }

// A connection to `targetPort`, directly or as a tunnel through the subject.
tcp::socket openTunnel(asio::io_context& io, const Subject& s, uint16_t targetPort) {
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(kLoopback, s.port ? s.port : targetPort));
  sock.set_option(tcp::no_delay(true));
  if (s.port) {
    std::string target = "127.0.0.1:" + std::to_string(targetPort);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    // Replies differ between proxies; read up to the end of the head, byte by byte.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      readExactly(sock, &c, 1);
      head.push_back(c);
    }
    if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) throw std::runtime_error(head);
  }
  return sock;
}

// Loopback servers on one asio thread, cheap enough to hold thousands of connections: an echo
// server, or an HTTP origin answering "/r1024" with 1 KiB and anything else with 1 MiB.
class AsioServer {
 public:
  explicit AsioServer(bool http) : http_(http), acceptor_(io_, tcp::endpoint(kLoopback, 0)) {
    acceptor_.listen(4096);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsioServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    char buf[512];
    asio::streambuf request;
    void echo() {
      sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        asio::async_write(self->sock, asio::buffer(self->buf, n), [self](auto wec, size_t) {
          if (!wec) self->echo();
        });
      });
    }
    void serve() {
      asio::async_read_until(sock, request, "\r\n\r\n", [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        std::string head(asio::buffers_begin(self->request.data()), asio::buffers_begin(self->request.data()) + n);
        self->request.consume(n);
        bool close = head.find("Connection: close") != std::string::npos;
        const std::string& body = head.find("/r1024 ") != std::string::npos ? kib() : mib();
        auto reply = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                   (close ? "\r\nConnection: close" : "") + "\r\n\r\n");
        std::array<asio::const_buffer, 2> out{asio::buffer(*reply), asio::buffer(body)};
        asio::async_write(self->sock, out, [self, reply, close](auto wec, size_t) {
          if (wec) return;
          if (close) {
            boost::system::error_code ignored;
            self->sock.shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          self->serve();
        });
      });
    }
    static const std::string& kib() {
      static const std::string body(1024, 'k');
      return body;
    }
    static const std::string& mib() {
      static const std::string body(1 << 20, 'm');
      return body;
    }
  };
  void accept() {
    acceptor_.async_accept([this](auto ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        auto conn = std::make_shared<Conn>(std::move(s));
        http_ ? conn->serve() : conn->echo();
      }
      accept();
    });
  }
  bool http_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Bulk {
  double mibPerSecond = 0;
  double cpuPerGiB = 0;
};

// One direction of bulk tunnel traffic for kRun: upload to a sink or download from a source.
Bulk bulk(const Subject& s, bool upload) {
  std::atomic<bool> stopping{false};
  FakeTcpServer server([&](tcp::socket& sock) {
    std::vector<char> chunk(256 * 1024, 'd');
    boost::system::error_code ec;
    while (!stopping && !ec) {
      if (upload) {
        sock.read_some(asio::buffer(chunk), ec);
      } else {
        asio::write(sock, asio::buffer(chunk), ec);
      }
    }
  });
  asio::io_context io;
  tcp::socket sock = openTunnel(io, s, server.port());
  std::vector<char> chunk(256 * 1024, 'u');
  double cpu0 = s.pid ? cpuSeconds(s.pid) : 0;
  size_t bytes = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    bytes += upload ? asio::write(sock, asio::buffer(chunk)) : sock.read_some(asio::buffer(chunk));
  }
  double took = seconds(Clock::now() - start);
  double cpu = s.pid ? cpuSeconds(s.pid) - cpu0 : 0;
  stopping = true;
  sock.close();
  double gib = static_cast<double>(bytes) / (1 << 30);
  return {static_cast<double>(bytes) / (1 << 20) / took, s.pid ? cpu / gib : 0};
}

double pingPongP50Micros(const Subject& s, uint16_t echoPort) {
  asio::io_context io;
  tcp::socket sock = openTunnel(io, s, echoPort);
  char msg[64] = {}, back[64];
  std::vector<double> samples;
  auto start = Clock::now();
  for (int i = 0; Clock::now() - start < 500ms; ++i) {
    auto t0 = Clock::now();
    asio::write(sock, asio::buffer(msg));
    readExactly(sock, back, sizeof back);
    if (i >= 200) samples.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double tunnelsPerSecond(const Subject& s, uint16_t echoPort) {
  std::atomic<long> made{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      while (!stopping) {
        try {
          // One byte echoed proves the tunnel usable, and keeps the clients in step with the server.
          tcp::socket sock = openTunnel(io, s, echoPort);
          char b = 'x';
          asio::write(sock, asio::buffer(&b, 1));
          readExactly(sock, &b, 1);
          ++made;
        } catch (const std::exception&) {
          ++failedAttempts;
        }
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stopping = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(made) / seconds(kRun);
}

// Requests per second for a response of `size` bytes, 8 clients, each a new connection per
// request or one kept-alive connection.
double requestsPerSecond(const Subject& s, uint16_t originPort, size_t size, bool keepAlive) {
  std::string url = "/r" + std::to_string(size);
  if (s.port) url = "http://127.0.0.1:" + std::to_string(originPort) + url;
  std::string req = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n" +
                    (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  std::atomic<long> done{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      std::optional<tcp::socket> sock;
      boost::asio::streambuf buf;
      std::string expected = "\r\n\r\n";
      while (!stopping) {
        try {
          if (!sock) {
            sock.emplace(io);
            sock->connect(tcp::endpoint(kLoopback, s.port ? s.port : originPort));
            buf.consume(buf.size());
          }
          asio::write(*sock, asio::buffer(req));
          size_t head = asio::read_until(*sock, buf, "\r\n\r\n");
          std::string h(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head);
          buf.consume(head);
          size_t at = h.find("Content-Length: ");
          if (at == std::string::npos) at = h.find("content-length: ");
          size_t length = std::stoul(h.substr(at + 16));
          if (buf.size() < length) asio::read(*sock, buf, asio::transfer_exactly(length - buf.size()));
          buf.consume(length);
          ++done;
          if (!keepAlive) sock.reset();
        } catch (const std::exception&) {
          ++failedAttempts;
          sock.reset();
        }
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stopping = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(done) / seconds(kRun);
}

// Median time of `count` fresh tunnels, each opened, carrying one 64-byte echo and closed.
double freshTunnelMicros(asio::io_context& io, const Subject& s, uint16_t echoPort, int count = 2000) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    tcp::socket sock = openTunnel(io, s, echoPort);
    char b[64] = {};
    asio::write(sock, asio::buffer(b));
    readExactly(sock, b, sizeof b);
    samples.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

struct Idle {
  double freshAloneMicros = 0;
  double kibPerTunnel = 0;
  double freshMicros = 0;
  int held = 0;
  double rssBeforeMiB = 0;
  double rssAfterMiB = 0;
};

// Times fresh tunnels alone, then holds kIdleTunnels tunnels open and times fresh ones meanwhile.
Idle idleTunnels(const Subject& s, uint16_t echoPort) {
  Idle result;
  asio::io_context io;
  result.freshAloneMicros = freshTunnelMicros(io, s, echoPort);
  std::vector<tcp::socket> idle;
  long before = s.pid ? procStatusField(s.pid, "VmRSS") : 0;
  try {
    for (int i = 0; i < kIdleTunnels; ++i) {
      idle.push_back(openTunnel(io, s, echoPort));
      // Every tunnel carries a first exchange, so it is fully set up on both sides.
      char b[8] = "hello!!";
      asio::write(idle.back(), asio::buffer(b));
      readExactly(idle.back(), b, sizeof b);
    }
  } catch (const std::exception&) {
  }
  result.held = static_cast<int>(idle.size());
  std::this_thread::sleep_for(500ms);
  if (s.pid && result.held) {
    result.kibPerTunnel = static_cast<double>(procStatusField(s.pid, "VmRSS") - before) / result.held;
  }
  result.freshMicros = freshTunnelMicros(io, s, echoPort);
  if (s.pid) {
    result.rssBeforeMiB = static_cast<double>(before) / 1024;
    idle.clear();
    // The proxy gives memory back a second after its last connection has ended.
    std::this_thread::sleep_for(2500ms);
    result.rssAfterMiB = static_cast<double>(procStatusField(s.pid, "VmRSS")) / 1024;
  }
  return result;
}

// The floor of a cut: the simplest holder of tunnels (this benchmark with `--holder PORT`, blocking
// sockets, no event loop). For each connection it accepts it opens one to PORT, as a tunnel does,
// and each line on its input shuts all of them down in one loop, the accepted ones first, and
// answers with a line.
int runHolder(uint16_t targetPort) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 1;
  }
  std::printf("127.0.0.1:%u\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  std::mutex mu;
  std::vector<int> accepted, outbound;
  std::thread([&] {
    try {
      std::string target = "127.0.0.1:" + std::to_string(targetPort);
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int out = minimal_relay::dial(target);
        std::lock_guard lock(mu);
        accepted.push_back(fd);
        if (out >= 0) outbound.push_back(out);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane: error in holder accept loop: %s\n", e.what());
    }
  }).detach();
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<int> cut;
    {
      std::lock_guard lock(mu);
      cut.swap(accepted);
      cut.insert(cut.end(), outbound.begin(), outbound.end());
      outbound.clear();
    }
    for (int fd : cut) ::shutdown(fd, SHUT_RDWR);
    std::printf("%zu\n", cut.size());
    std::fflush(stdout);
    for (int fd : cut) ::close(fd);
  }
  _exit(0);
}

// Waits until every socket has reached its end of stream. One epoll set for all, as a browser
// waits: reading them one by one would make each end a wake-up of its own.
void awaitEnds(std::vector<tcp::socket>& sockets) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (auto& s : sockets) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = s.native_handle();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.native_handle(), &ev);
  }
  size_t ended = 0;
  std::vector<epoll_event> ready(1024);
  char b[64];
  while (ended < sockets.size()) {
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 10000);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      ++ended;
    }
  }
  ::close(ep);
}

// The same cut by the holder: `count` tunnels to `echoPort`, all cut. Returns the time from the
// line written until every client has seen its end of stream, in ms.
double cutFloor(int count, uint16_t echoPort) {
  auto child = startChild({std::filesystem::canonical("/proc/self/exe").string(), "--holder", std::to_string(echoPort)},
                          {.input = true, .errors = false});
  std::optional<std::string> addr = child ? child->readLine() : std::nullopt;
  if (!addr) return -1;
  uint16_t port = static_cast<uint16_t>(std::stoi(addr->substr(addr->find(':') + 1)));
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < count; ++i) held.emplace_back(io).connect(tcp::endpoint(kLoopback, port));
  auto openFiles = [pid = child->pid()] {
    auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return std::distance(begin(fds), end(fds));
  };
  waitUntil([&] { return openFiles() >= 2 * count; }, 10s);
  std::this_thread::sleep_for(300ms);
  auto started = Clock::now();
  child->writeLine("cut");
  awaitEnds(held);
  double took = seconds(Clock::now() - started) * 1000;
  child->stopWith(SIGKILL);
  return took;
}

// A switch of the upstream in `local-proxy --cut-on-switch`: how long SetUpstream takes (it
// returns once the cut is done), and until every tunnel of the old route has been closed, with
// `oldTunnels` tunnels on the old route and as many connections that carried no request yet
// (walked, not cut). With a route generation per connection, every tunnel open at a switch is on
// an older route; the unused connections are the half that stays.
struct Switch {
  double returnedMillis = -1;
  double closedMillis = -1;
};

Switch switchUpstream(const std::string& tool, uint16_t echoPort, int oldTunnels) {
  Switch result;
  auto child = startChild({tool, "--cut-on-switch"}, {.input = true, .errors = false});
  std::optional<std::string> addr = child ? child->readLine() : std::nullopt;
  if (!addr) return result;
  Subject proxy{"switching", static_cast<uint16_t>(std::stoi(addr->substr(addr->find(':') + 1))), child->pid(), child};
  asio::io_context io;
  std::vector<tcp::socket> old, unused;
  for (int i = 0; i < oldTunnels; ++i) {
    old.push_back(openTunnel(io, proxy, echoPort));
    char b[8] = "hello!!";
    asio::write(old.back(), asio::buffer(b));
    readExactly(old.back(), b, sizeof b);
    unused.emplace_back(io).connect(tcp::endpoint(kLoopback, proxy.port));
  }
  std::this_thread::sleep_for(300ms);
  auto started = Clock::now();
  child->writeLine("127.0.0.1:9");
  child->readLine();
  result.returnedMillis = seconds(Clock::now() - started) * 1000;
  awaitEnds(old);
  result.closedMillis = seconds(Clock::now() - started) * 1000;
  child->stopWith(SIGKILL);
  return result;
}

struct Row {
  std::string group;  // what --only selects
  std::string metric;
  std::string unit;
  std::map<std::string, double> values;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only, names;
  std::string tool = testing_support::builtProgram("tools/local-proxy").string(), compared;
  bool oneCore = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--relay") return minimal_relay::run();
    if (arg == "--holder" && i + 1 < argc) return runHolder(static_cast<uint16_t>(std::stoi(argv[i + 1])));
    if (arg == "--only" && i + 1 < argc) {
      only = splitList(argv[++i]);
    } else if (arg == "--subjects" && i + 1 < argc) {
      names = splitList(argv[++i]);
    } else if (arg == "--local-proxy" && i + 1 < argc) {
      tool = argv[++i];
    } else if (arg == "--compare" && i + 1 < argc) {
      compared = argv[++i];
    } else if (arg == "--one-core") {
      oneCore = true;
    } else {
      std::cerr << "usage: bench_proxy [--only bulk,pingpong,tunnels,get1k-new,get1k-keep,get1m-new,get1m-keep,idle,switch]\n"
                   "                   [--subjects direct,local-proxy,minimal relay,via http upstream,via socks5,via dante,via squid,tinyproxy,squid]\n"
                   "                   [--local-proxy PATH] [--compare PATH-of-another-local-proxy-build]\n"
                   "                   [--one-core: client, servers and proxies all on the first allowed CPU]\n";
      return 2;
    }
  }

  if (oneCore) {
    // Wake-ups between the two cores of this virtual machine cost tens of microseconds and land
    // at random; on one core the latency rows show the work itself. Children inherit the mask.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    CPU_ZERO(&allowed);
    CPU_SET(first, &allowed);
    sched_setaffinity(0, sizeof allowed, &allowed);
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // children inherit it
  setrlimit(RLIMIT_NOFILE, &files);

  testing_support::TempDir dir;
  std::vector<Subject> subjects;
  const std::vector<std::pair<std::string, std::function<std::optional<Subject>(const std::filesystem::path&)>>> starts = {
      {"direct", [](const std::filesystem::path&) { return Subject{"direct", 0, 0}; }},
      {"local-proxy", [&](const std::filesystem::path&) { return startPrintingPort("local-proxy", {tool}); }},
      {"compared", [&](const std::filesystem::path&) {
         return compared.empty() ? std::nullopt : startPrintingPort("compared", {compared});
       }},
      {"minimal relay", [](const std::filesystem::path&) { return startMinimalRelay(); }},
      {"via http upstream", [&](const std::filesystem::path&) { return startViaHttpUpstream(tool); }},
      {"via socks5", [&](const std::filesystem::path&) { return startViaSocks5(tool); }},
      {"via dante", [&](const std::filesystem::path& sub) { return startViaDante(tool, sub); }},
      {"via squid", [&](const std::filesystem::path& sub) -> std::optional<Subject> {
         auto squid = startSquid(sub);
         if (!squid) return std::nullopt;
         std::string upstream = "http://127.0.0.1:" + std::to_string(squid->port);
         return startLocalProxyThrough("via squid", tool, upstream, std::make_shared<Subject>(*squid));
       }},
      {"tinyproxy", &startTinyproxy},
      {"squid", &startSquid},
  };
  for (const auto& [name, start] : starts) {
    if (!listed(names, name)) continue;
    std::filesystem::path sub = dir.path() / std::to_string(subjects.size());
    std::filesystem::create_directories(sub);
    if (auto s = start(sub)) subjects.push_back(*s);
  }
  std::cout << "Subjects:";
  for (const auto& s : subjects) std::cout << " " << s.name;
  std::cout << "\nMachine: " << std::thread::hardware_concurrency() << " cores" << (oneCore ? ", all on one" : "")
            << ", shared by client, proxy and servers; "
            << "open-file limit " << files.rlim_cur << "\n\n";

  AsioServer echo(false), origin(true);

  std::vector<Row> rows = {
      {"bulk", "tunnel upload", "MiB/s", {}},
      {"bulk", "tunnel download", "MiB/s", {}},
      {"bulk", "proxy CPU per GiB tunnelled", "s", {}},
      {"pingpong", "64-byte ping-pong p50", "us", {}},
      {"tunnels", "new tunnels, 32 clients", "/s", {}},
      {"get1k-new", "1 KiB GET, new connection each", "req/s", {}},
      {"get1k-keep", "1 KiB GET, keep-alive", "req/s", {}},
      {"get1m-new", "1 MiB GET, new connection each", "req/s", {}},
      {"get1m-keep", "1 MiB GET, keep-alive", "req/s", {}},
      {"idle", "fresh tunnel + echo, none idle", "us", {}},
      {"idle", "idle tunnels held", "", {}},
      {"idle", "proxy memory per idle tunnel", "KiB", {}},
      {"idle", "fresh tunnel + echo while idle ones held", "us", {}},
      {"idle", "proxy memory before the idle tunnels", "MiB", {}},
      {"idle", "proxy memory 2.5 s after they closed", "MiB", {}},
      {"switch", "switch returned, nothing open", "ms", {}},
      {"switch", "switch returned, 2,500 old tunnels + 2,500 unused", "ms", {}},
      {"switch", "old tunnels all closed after the switch", "ms", {}},
      {"switch", "floor: as many tunnels cut by a bare holder", "ms", {}},
  };
  auto wanted = [&](size_t row) { return listed(only, rows[row].group); };
  // A rate row counts only what succeeded; say how much did not.
  auto measureRate = [&](size_t row, const Subject& s, auto measure) {
    if (!wanted(row)) return;
    rows[row].values[s.name] = measure();
    if (long failed = failedAttempts.exchange(0)) {
      std::cerr << "  " << s.name << ", " << rows[row].metric << ": " << failed << " attempts failed\n";
    }
  };
  for (const auto& s : subjects) {
    std::cerr << "measuring " << s.name << "...\n";
    try {
      if (wanted(0)) {
        Bulk up = bulk(s, true), down = bulk(s, false);
        rows[0].values[s.name] = up.mibPerSecond;
        rows[1].values[s.name] = down.mibPerSecond;
        if (s.pid) rows[2].values[s.name] = (up.cpuPerGiB + down.cpuPerGiB) / 2;
      }
      // Wake-ups across the two shared cores make single runs noisy: the best of three.
      if (wanted(3)) {
        rows[3].values[s.name] = std::min({pingPongP50Micros(s, echo.port()), pingPongP50Micros(s, echo.port()),
                                           pingPongP50Micros(s, echo.port())});
      }
      measureRate(4, s, [&] { return tunnelsPerSecond(s, echo.port()); });
      measureRate(5, s, [&] { return requestsPerSecond(s, origin.port(), 1024, false); });
      measureRate(6, s, [&] { return requestsPerSecond(s, origin.port(), 1024, true); });
      measureRate(7, s, [&] { return requestsPerSecond(s, origin.port(), 1 << 20, false); });
      measureRate(8, s, [&] { return requestsPerSecond(s, origin.port(), 1 << 20, true); });
      if (wanted(9)) {
        Idle idle = idleTunnels(s, echo.port());
        rows[9].values[s.name] = idle.freshAloneMicros;
        rows[10].values[s.name] = idle.held;
        if (s.pid) rows[11].values[s.name] = idle.kibPerTunnel;
        rows[12].values[s.name] = idle.freshMicros;
        if (s.pid) {
          rows[13].values[s.name] = idle.rssBeforeMiB;
          rows[14].values[s.name] = idle.rssAfterMiB;
        }
      }
      if (wanted(15) && s.name == "local-proxy") {
        rows[15].values[s.name] = switchUpstream(tool, echo.port(), 0).returnedMillis;
        Switch loaded = switchUpstream(tool, echo.port(), kIdleTunnels / 2);
        rows[16].values[s.name] = loaded.returnedMillis;
        rows[17].values[s.name] = loaded.closedMillis;
        rows[18].values[s.name] = cutFloor(kIdleTunnels / 2, echo.port());
      }
    } catch (const std::exception& e) {
      std::cerr << s.name << ": measurement failed: " << e.what() << "\n";
    }
    stop(s);  // frees its idle tunnels and descriptors before the next subject
  }

  // Each subject as a ratio to direct; the local proxy also as a ratio to the minimal relay, which
  // pays the same two connections and hops and nothing else.
  bool againstRelay = std::any_of(subjects.begin(), subjects.end(), [](const Subject& s) { return s.name == "minimal relay"; }) &&
                      std::any_of(subjects.begin(), subjects.end(), [](const Subject& s) { return s.name == "local-proxy"; });
  std::printf("%-42s %-6s", "metric", "unit");
  for (const auto& s : subjects) std::printf(" %22s", s.name.c_str());
  if (againstRelay) std::printf(" %16s", "local/relay");
  std::printf("\n");
  for (const auto& row : rows) {
    if (row.values.empty()) continue;
    std::printf("%-42s %-6s", row.metric.c_str(), row.unit.c_str());
    auto direct = row.values.find("direct");
    for (const auto& s : subjects) {
      auto v = row.values.find(s.name);
      if (v == row.values.end()) {
        std::printf(" %22s", "-");
      } else if (direct != row.values.end() && s.name != "direct" && direct->second > 0) {
        std::printf(" %12.1f (x%6.2f)", v->second, v->second / direct->second);
      } else {
        std::printf(" %22.1f", v->second);
      }
    }
    auto local = row.values.find("local-proxy"), relay = row.values.find("minimal relay");
    if (againstRelay && local != row.values.end() && relay != row.values.end() && relay->second > 0) {
      std::printf(" %16.2f", local->second / relay->second);
    }
    std::printf("\n");
  }
  std::printf("\n(xN: ratio to direct in this run)\n");
  return 0;
}
