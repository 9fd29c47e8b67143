// Measures the local proxy through a distant upstream proxy, in round trips of the link between
// them: a new tunnel up to its 200, a small GET on a kept-alive client connection, and a page-like
// burst of tunnels opened at once. In the same run: tinyproxy chaining to the same upstream, and
// the floor, the client speaking to the upstream itself. Needs root (network namespaces, TUN).
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "distance_rig.hpp"
#include "option_lists.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using distance::DistanceRig;
using distance::Subject;

constexpr int kBurstTunnels = 30;
constexpr int kLinkChecks = 15;
constexpr size_t kMaxHead = 16 * 1024;  // answers are bounded like any from outside
constexpr size_t kMaxBody = 64 * 1024;

asio::awaitable<void> connectTo(tcp::socket& socket, tcp::endpoint endpoint) {
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
}

// Asks for a tunnel to `target` on an open connection; throws unless the answer is a 200.
asio::awaitable<void> requestTunnel(tcp::socket& socket, std::string target) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // The echo service never speaks first, so nothing past the head can arrive here.
  asio::streambuf head(kMaxHead);
  size_t n = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
  std::string reply(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<long>(n));
  if (!reply.starts_with("HTTP/1.1 200") && !reply.starts_with("HTTP/1.0 200")) {
    throw std::runtime_error("CONNECT answered " + reply.substr(0, reply.find("\r\n")));
  }
}

asio::awaitable<void> openTunnel(tcp::socket& socket, tcp::endpoint via, std::string target, Clock::time_point& up) {
  co_await connectTo(socket, via);
  co_await requestTunnel(socket, std::move(target));
  up = Clock::now();
}

// One byte through an open tunnel and back: it really is one.
asio::awaitable<void> echoThrough(tcp::socket& socket) {
  char byte = 'e';
  co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
  byte = 0;
  co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
  if (byte != 'e') throw std::runtime_error("the tunnel did not echo");
}

// A GET on an open connection; `keptOpen` says whether the connection may carry the next one.
asio::awaitable<void> getOnce(tcp::socket& socket, beast::flat_buffer& buffer, std::string url, std::string host,
                              bool& keptOpen) {
  http::request<http::empty_body> request(http::verb::get, url, 11);
  request.set(http::field::host, host);
  co_await http::async_write(socket, request, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHead);
  parser.body_limit(kMaxBody);
  co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
  const auto& response = parser.get();
  if (response.result() != http::status::ok || response.body().size() != distance::kOriginBodyBytes) {
    throw std::runtime_error("GET answered " + std::to_string(response.result_int()) + " with " +
                             std::to_string(response.body().size()) + " bytes");
  }
  keptOpen = response.keep_alive();
}

// Whether the peer has closed an idle connection (a browser checks the same before reusing one).
bool closedByPeer(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Runs the tasks together on `io` until all have ended and throws the first failure. Past `limit`
// it closes `sockets`, which ends every wait, and throws.
void runTogether(asio::io_context& io, std::vector<asio::awaitable<void>> tasks, std::span<tcp::socket> sockets,
                 Clock::duration limit) {
  size_t running = tasks.size();
  std::exception_ptr failure;
  for (auto& task : tasks) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e && !failure) failure = e;
      --running;
    });
  }
  io.restart();
  io.run_for(limit);
  if (running > 0) {
    for (auto& socket : sockets) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    io.restart();
    io.run();
    throw std::runtime_error("no answer in time");
  }
  if (failure) std::rethrow_exception(failure);
}

void runOne(asio::io_context& io, asio::awaitable<void> task, tcp::socket& socket, Clock::duration limit) {
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(std::move(task));
  runTogether(io, std::move(tasks), std::span(&socket, 1), limit);
}

// The client's exchanges, each one sample, on the near namespace's thread.
class Client {
 public:
  explicit Client(const DistanceRig& rig) : rig_(rig), limit_(std::chrono::seconds(10) + 20 * rig.roundTrip()) {}

  double roundTrips(Clock::duration d) const {
    return std::chrono::duration<double>(d) / std::chrono::duration<double>(rig_.roundTrip());
  }

  // TCP connect time to the upstream, in milliseconds: one round trip of the link.
  double connectToUpstream() const {
    asio::io_context io;
    tcp::socket socket(io);
    auto start = Clock::now();
    runOne(io, connectTo(socket, rig_.upstream()), socket, limit_);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  // A new tunnel asked for on an open client connection, until its 200.
  double newTunnel(const Subject& s) const {
    asio::io_context io;
    tcp::socket socket(io);
    runOne(io, connectTo(socket, s.endpoint), socket, limit_);
    auto start = Clock::now();
    runOne(io, requestTunnel(socket, rig_.echoTarget()), socket, limit_);
    auto took = Clock::now() - start;
    runOne(io, echoThrough(socket), socket, limit_);
    return roundTrips(took);
  }

  // A small GET on the subject's kept-alive client connection (opened beforehand when there is none).
  double keptAliveGet(const Subject& s) {
    auto& slot = keptAlive_[s.name];
    if (!slot) slot = std::make_unique<KeptAlive>();
    KeptAlive& c = *slot;
    try {
      if (c.socket && closedByPeer(*c.socket)) {
        c.socket.reset();
        if (!c.closedNoted) std::cerr << "  " << s.name << " closes the client connection after each answer\n";
        c.closedNoted = true;
      }
      if (!c.socket) {
        c.socket.emplace(c.io);
        c.buffer.clear();
        runOne(c.io, connectTo(*c.socket, s.endpoint), *c.socket, limit_);
      }
      bool keptOpen = false;
      auto start = Clock::now();
      runOne(c.io, getOnce(*c.socket, c.buffer, rig_.originUrl("/small"), rig_.origin().addr(), keptOpen), *c.socket,
             limit_);
      auto took = Clock::now() - start;
      if (!keptOpen) c.socket.reset();
      return roundTrips(took);
    } catch (...) {
      c.socket.reset();
      throw;
    }
  }

  void closeKeptAlive() { keptAlive_.clear(); }

  // kBurstTunnels fresh client connections at once, each asking for a tunnel, until all have their 200.
  double burst(const Subject& s) const {
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < kBurstTunnels; ++i) sockets.emplace_back(io);
    std::vector<Clock::time_point> up(kBurstTunnels);
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < kBurstTunnels; ++i) tasks.push_back(openTunnel(sockets[i], s.endpoint, rig_.echoTarget(), up[i]));
    auto start = Clock::now();
    runTogether(io, std::move(tasks), sockets, limit_);
    auto last = *std::max_element(up.begin(), up.end());
    tasks.clear();
    for (auto& socket : sockets) tasks.push_back(echoThrough(socket));
    runTogether(io, std::move(tasks), sockets, limit_);
    return roundTrips(last - start);
  }

 private:
  struct KeptAlive {
    asio::io_context io;
    std::optional<tcp::socket> socket;
    beast::flat_buffer buffer;
    bool closedNoted = false;
  };

  const DistanceRig& rig_;
  Clock::duration limit_;
  std::map<std::string, std::unique_ptr<KeptAlive>> keptAlive_;
};

// One figure per subject: the median of its samples, taken in turn with the other subjects' so
// that a change of load on the machine touches them all alike.
struct Row {
  std::string key;  // what --only picks
  std::string metric;
  std::string unit;  // "RTT": round trips of the link
  int samples;
  std::function<std::optional<double>(const Subject&)> sample;  // none: no figure for this subject
  std::map<std::string, std::vector<double>> values = {};
};

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// Ctrl-C, SIGTERM and SIGHUP are taken by a thread of their own, which cleans up and ends the process; the namespaces and every program in them end with it. Blocked before any
// thread starts, so every thread and child inherits the mask.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void endOnStopSignal(sigset_t signals, std::function<void()> cleanUp) {
  std::thread([signals, cleanUp] {
    try {
      int signal = 0;
      sigwait(&signals, &signal);
      std::cerr << "bench_distance: stopped by signal " << signal << "\n";
      cleanUp();
      ::_exit(128 + signal);
    } catch (const std::exception& e) {
      std::cerr << "corvane: error in stop-signal thread: " << e.what() << "\n";
    }
  }).detach();
}

// The scheduler shares the CPU between sessions first (autogroups) and by nice only inside each,
// so on a machine shared with other people's builds the run raises its session's share, and its
// threads' nice for machines without autogroups; children inherit both. The session's old value
// comes back when the run ends (after a SIGKILL it stays until the session ends).
class RaisedPriority {
 public:
  explicit RaisedPriority(int niceness) {
    if (niceness == 0) return;
    if (::setpriority(PRIO_PROCESS, 0, niceness) != 0) std::cerr << "bench_distance: cannot set nice " << niceness << "\n";
    std::ifstream current(kAutogroup);
    std::string group, word;
    int old = 0;
    if (current >> group >> word >> old && word == "nice" && std::ofstream(kAutogroup) << niceness) old_ = old;
  }
  ~RaisedPriority() { restore(); }
  RaisedPriority(const RaisedPriority&) = delete;
  RaisedPriority& operator=(const RaisedPriority&) = delete;
  void restore() const {
    if (old_) std::ofstream(kAutogroup) << *old_;
  }

 private:
  static constexpr const char* kAutogroup = "/proc/self/autogroup";
  std::optional<int> old_;
};

void usage() {
  std::cerr << "usage: bench_distance [--rtt-ms N (50)] [--samples N (25)] [--bursts N (10)] [--nice N (-15)]\n"
               "                      [--only tunnel,get,burst,memory]\n"
               "                      [--subjects floor,local-proxy,no-reuse,compared,tinyproxy,socks5,socks5-no-reuse,tls,tls-no-reuse]\n"
               "                      [--local-proxy PATH] [--compare PATH-of-another-local-proxy-build]\n"
               "Needs root (network namespaces, TUN devices) and squid (scripts/install-deps.sh bench).\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only, names;
  std::string tool = testing_support::builtProgram("tools/local-proxy").string(), compared;
  double rttMs = 50;
  int samples = 25, bursts = 10, niceness = -15;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      bool hasValue = i + 1 < argc;
      if (arg == "--rtt-ms" && hasValue) {
        rttMs = std::stod(argv[++i]);
      } else if (arg == "--samples" && hasValue) {
        samples = std::stoi(argv[++i]);
      } else if (arg == "--bursts" && hasValue) {
        bursts = std::stoi(argv[++i]);
      } else if (arg == "--nice" && hasValue) {
        niceness = std::stoi(argv[++i]);
      } else if (arg == "--only" && hasValue) {
        only = splitList(argv[++i]);
      } else if (arg == "--subjects" && hasValue) {
        names = splitList(argv[++i]);
      } else if (arg == "--local-proxy" && hasValue) {
        tool = argv[++i];
      } else if (arg == "--compare" && hasValue) {
        compared = argv[++i];
      } else {
        usage();
        return 2;
      }
    }
  } catch (const std::exception&) {
    usage();
    return 2;
  }
  if (rttMs < 1 || rttMs > 2000 || samples < 1 || bursts < 1 || niceness < -20 || niceness > 19) {
    usage();
    return 2;
  }
  if (::geteuid() != 0) {
    std::cerr << "bench_distance: skipped: needs root for its network namespaces and TUN devices\n";
    return 77;
  }
  if (!std::filesystem::exists(distance::kSquid)) {
    std::cerr << "bench_distance: skipped: needs squid as the upstream (scripts/install-deps.sh bench)\n";
    return 77;
  }

  RaisedPriority priority(niceness);  // before any thread starts, so all inherit it
  sigset_t stopSignals = blockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  auto roundTrip = std::chrono::microseconds(static_cast<long>(rttMs * 1000));
  std::optional<DistanceRig> rig;
  try {
    rig.emplace(roundTrip);
  } catch (const std::exception& e) {
    std::cerr << "bench_distance: cannot set up the rig: " << e.what() << "\n";
    return 1;
  }
  endOnStopSignal(stopSignals, [&priority, folder = rig->dir()] {
    priority.restore();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });

  std::vector<Subject> subjects;
  if (listed(names, "floor")) subjects.push_back(rig->floor());
  const std::vector<std::pair<std::string, std::function<std::optional<Subject>()>>> starts = {
      {"local-proxy", [&] { return rig->startLocalProxy("local-proxy", tool); }},
      {"no-reuse", [&] { return rig->startLocalProxy("no-reuse", tool, {"--no-reuse"}); }},
      {"compared", [&] { return compared.empty() ? std::nullopt : rig->startLocalProxy("compared", compared); }},
      {"tinyproxy", [&] { return rig->startTinyproxy(); }},
      // The same program through microsocks asking for a password, and through squid behind TLS:
      // with standby connections greeted (or shaken hands with) ahead, and without.
      {"socks5", [&] { return rig->socksEntry() ? rig->startLocalProxy("socks5", tool, {}, *rig->socksEntry()) : std::nullopt; }},
      {"socks5-no-reuse",
       [&] { return rig->socksEntry() ? rig->startLocalProxy("socks5-no-reuse", tool, {"--no-reuse"}, *rig->socksEntry()) : std::nullopt; }},
      {"tls", [&] { return rig->startLocalProxy("tls", tool, {"--ca-file", rig->caFile().string()}, rig->tlsEntry()); }},
      {"tls-no-reuse",
       [&] { return rig->startLocalProxy("tls-no-reuse", tool, {"--no-reuse", "--ca-file", rig->caFile().string()}, rig->tlsEntry()); }},
  };
  for (const auto& [name, start] : starts) {
    if (!listed(names, name)) continue;
    if (auto s = start()) {
      subjects.push_back(*s);
    } else if (name != "compared" || !compared.empty()) {
      std::cerr << "bench_distance: " << name << " did not start; left out\n";
    }
  }

  Client client(*rig);
  // A new figure is a row here: its sample function runs on the near namespace's thread, once per
  // subject in turn (a subject's program is `process`; the rig counts the origin's and the echo
  // service's connections).
  std::vector<Row> rows = {
      {"tunnel", "new tunnel, CONNECT to its 200", "RTT", samples,
       [&](const Subject& s) { return client.newTunnel(s); }},
      {"get", "small GET, kept-alive client connection", "RTT", samples,
       [&](const Subject& s) { return client.keptAliveGet(s); }},
      {"burst", std::to_string(kBurstTunnels) + " new tunnels at once, until all have their 200", "RTT", bursts,
       [&](const Subject& s) { return client.burst(s); }},
      // After the rows above, with the client's connections closed: what an idle browser leaves.
      {"memory", "proxy RSS after the rows, all idle", "KiB", 1,
       [&](const Subject& s) -> std::optional<double> {
         if (!s.process) return std::nullopt;
         client.closeKeptAlive();
         std::this_thread::sleep_for(std::chrono::seconds(2));
         return static_cast<double>(testing_support::procStatusField(s.process->pid(), "VmRSS"));
       }},
  };

  // Everything the client does runs in the near namespace.
  std::vector<double> linkMs;
  rig->near.run([&] {
    for (int i = 0; i < kLinkChecks; ++i) linkMs.push_back(client.connectToUpstream());
    for (auto& row : rows) {
      if (!listed(only, row.key)) continue;
      std::cerr << "measuring " << row.metric << "...\n";
      std::map<std::string, int> failed;
      for (int i = 0; i < row.samples; ++i) {
        for (const auto& s : subjects) {
          try {
            if (auto value = row.sample(s)) row.values[s.name].push_back(*value);
          } catch (const std::exception& e) {
            if (failed[s.name]++ == 0) std::cerr << "  " << s.name << ": " << e.what() << "\n";
          }
        }
      }
      for (const auto& [name, count] : failed) std::cerr << "  " << name << ": " << count << " samples failed\n";
    }
  });

  double linkMedian = quantile(linkMs, 0.5);
  std::printf("Link: round trip set to %.1f ms; TCP connect to the upstream: median %.1f ms (%.1f-%.1f) over %d\n",
              rttMs, linkMedian, quantile(linkMs, 0), quantile(linkMs, 1), kLinkChecks);
  if (linkMedian < rttMs * 0.95 || linkMedian > rttMs * 1.2 + 2) {
    std::printf("WARNING: the link's round trip is not what was set; the figures below are off\n");
  }
  std::printf("Subjects:");
  for (const auto& s : subjects) std::printf(" %s", s.name.c_str());
  std::printf("\n\n%-56s %-4s", "metric", "unit");
  for (const auto& s : subjects) std::printf(" %20s", s.name.c_str());
  std::printf("\n");
  for (const auto& row : rows) {
    if (row.values.empty()) continue;
    std::printf("%-56s %-4s", row.metric.c_str(), row.unit.c_str());
    for (const auto& s : subjects) {
      auto v = row.values.find(s.name);
      if (v == row.values.end() || v->second.empty()) {
        std::printf(" %20s", "-");
        continue;
      }
      char cell[64];
      if (v->second.size() == 1) {
        std::snprintf(cell, sizeof cell, "%.0f", v->second.front());
      } else {
        std::snprintf(cell, sizeof cell, "%.2f [%.2f-%.2f]", quantile(v->second, 0.5), quantile(v->second, 0.1),
                      quantile(v->second, 0.9));
      }
      std::printf(" %20s", cell);
    }
    std::printf("\n");
  }
  std::printf("\n(medians [p10-p90] of the samples per subject:");
  for (const auto& row : rows) {
    if (!row.values.empty()) std::printf(" %s %d,", row.key.c_str(), row.samples);
  }
  std::printf(" RTT = %.1f ms; packets through the link: %llu, dropped: %llu)\n", rttMs,
              static_cast<unsigned long long>(rig->link().packetsForwarded()),
              static_cast<unsigned long long>(rig->link().packetsDropped()));
  return 0;
}
