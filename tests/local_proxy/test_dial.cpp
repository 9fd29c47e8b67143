// Dialling by name: c-ares lookups side by side, names with several addresses, and name servers
// and hosts that change while the proxy runs. Each test runs in network and mount namespaces of its
// own, with its own hosts file and name server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_name_server.hpp"
#include "fake_server.hpp"
#include "private_network.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The exact bytes a successful CONNECT returns; tests read just this many bytes so that tunnel
// data after it stays unread.
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Builds a CONNECT head with no headers, ending in the blank line; for example,
// "fast.corvane.test:8080" gives "CONNECT fast.corvane.test:8080 HTTP/1.1\r\n\r\n".
std::string connectHead(const std::string& target) { return "CONNECT " + target + " HTTP/1.1\r\n\r\n"; }

// A listener whose accept queue is full: further connection attempts to it hang.
struct HangingListener {
  HangingListener(const boost::asio::ip::address& address, uint16_t port)
      : acceptor(io, tcp::endpoint(address, port)) {
    // A backlog of 0 leaves the smallest accept queue the kernel allows. Nothing ever accepts, so
    // once the connects below fill it, later attempts wait.
    acceptor.listen(0);
    // Each filler is a non-blocking connect whose result is ignored; it only has to take a place
    // in the queue.
    for (int i = 0; i < 4; ++i) {
      fillers.emplace_back(io);
      // The family matches the listener's address, so a v6 listener is reached from a v6 socket.
      fillers.back().open(address.is_v6() ? tcp::v6() : tcp::v4());
      fillers.back().non_blocking(true);
      auto endpoint = acceptor.local_endpoint();
      ::connect(fillers.back().native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    }
    // Gives the non-blocking connects time to land in the queue before a test dials.
    std::this_thread::sleep_for(100ms);
  }
  // It is declared before the acceptor because members are built in declaration order and the
  // acceptor is constructed from it.
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  // They are kept for the listener's lifetime so the queue stays full.
  std::vector<tcp::socket> fillers;
};

}  // namespace

// Both clients share one worker, so a lookup that blocked the worker would stall the second
// client. The resolver's 30 s time-out is far beyond the 1500 ms connect time-out, so only the
// proxy's own time-out can end the stuck request.
TEST(Dial, UnansweredLookupHoldsUpNoOtherClientAndEndsWithTheConnectTimeOut) {
  // The name server takes queries and never answers.
  std::string why = enterPrivateNetwork("127.0.0.1 fast.corvane.test\n", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
  if (!why.empty()) GTEST_SKIP() << why;
  boost::asio::io_context io;
  // The socket is bound on the name server's address but never read, so queries arrive and get no
  // answer.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address_v4("127.0.0.53"), 53});
  FakeTcpServer echo(echoHandler());
  ProxyServerOptions options;
  options.threads = 1;  // both clients on one worker
  options.connectTimeout = 1500ms;
  auto proxy = startProxy(options);

  ProxyClient stuck(proxy->Addr());
  auto started = Clock::now();
  stuck.send(connectHead("silent.corvane.test:80"));
  // Lets the stuck lookup get under way before the second client arrives.
  std::this_thread::sleep_for(100ms);
  ProxyClient fine(proxy->Addr());
  // This name is in the hosts file, so its lookup does not depend on the silent server.
  fine.send(connectHead("fast.corvane.test:" + std::to_string(echo.port())));
  EXPECT_EQ(fine.read(kEstablished.size()), kEstablished);
  // Measured from the stuck client's start: the second tunnel was up while the first lookup still
  // waited.
  EXPECT_LT(Clock::now() - started, 1s);

  expectErrorReply(stuck.response(), 502, "connect to silent.corvane.test:80: timed out after 1500ms\n");
  auto took = Clock::now() - started;
  // The request lasted at least about the 1500 ms connect time-out and ended long before the
  // resolver's 30 s.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
}

TEST(Dial, NameWithSeveralAddressesReachesTheOneThatAnswers) {
  // ::1 sorts before 127.0.0.1 and hangs; 127.0.0.1 answers.
  std::string why = enterPrivateNetwork("127.0.0.1 multi.corvane.test\n::1 multi.corvane.test\n127.0.0.1 refusing.corvane.test\n::1 refusing.corvane.test\n",
                                        "nameserver 127.0.0.53\n");
  if (!why.empty()) GTEST_SKIP() << why;
  FakeTcpServer echo(echoHandler());
  HangingListener hanging(boost::asio::ip::make_address_v6("::1"), echo.port());
  ProxyServerOptions options;
  options.connectTimeout = 3s;
  auto proxy = startProxy(options);

  ProxyClient client(proxy->Addr());
  auto started = Clock::now();
  client.send(connectHead("multi.corvane.test:" + std::to_string(echo.port())));
  EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
  EXPECT_LT(Clock::now() - started, 2s);
  client.send("through");
  EXPECT_EQ(client.read(7), "through");

  // Every address refusing: the last refusal is the answer, at once.
  std::string refused = std::to_string(unusedLoopbackPort());
  // Both addresses of this name meet a port nothing listens on.
  ProxyClient refusedClient(proxy->Addr());
  started = Clock::now();
  refusedClient.send(connectHead("refusing.corvane.test:" + refused));
  expectErrorReply(refusedClient.response(), 502, "connect to refusing.corvane.test:" + refused + ": Connection refused\n");
  // Under the 3 s time-out: refusals end the dial without waiting.
  EXPECT_LT(Clock::now() - started, 2s);
}

namespace {

// Polls `established` until it holds; how long that took, or nothing after `limit`.
template <class Attempt>
std::optional<Clock::duration> timeUntil(Attempt established, Clock::duration limit) {
  auto started = Clock::now();
  // The count i is passed to the attempt so that each try can differ, for example by using a new
  // name.
  for (int i = 0; Clock::now() - started < limit; ++i) {
    if (established(i)) return Clock::now() - started;
    // The result is only as fine as this 50 ms step.
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// This process's TCP sockets that are not connected, connecting or listening (a refused attempt
// still open): the sockets of its descriptors that no table of /proc/net lists.
size_t socketsOutOfEveryTable() {
  // Holds the socket inode numbers listed in the tables.
  std::set<std::string> listed;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6", "/proc/net/unix"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the header line.
    std::getline(in, line);
    bool unix = std::string_view(table).ends_with("unix");
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
      // Whitespace-split fields put the inode at index 9 in the tcp and udp tables and at index 6
      // in the unix table.
      size_t column = unix ? 6 : 9;
      // Shorter lines are skipped.
      if (words.size() > column) listed.insert(words[column]);
    }
  }
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor that cannot be read or is not a socket is skipped.
    if (ec || !target.starts_with("socket:[")) continue;
    // The slice drops the 8 characters of "socket:[" and the closing "]"; "socket:[12345]" (14
    // characters) gives substr(8, 5), which is "12345".
    if (!listed.contains(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

}  // namespace

TEST(Dial, NewLookupsFollowAChangedResolvConfWhileOnesUnderWayEndOnTheOldServer) {
  std::string why = enterPrivateNetwork("", "nameserver 127.0.0.53\n");
  if (!why.empty()) GTEST_SKIP() << why;
  FakeNameServer before("127.0.0.53", "127.0.0.1");
  FakeNameServer after("127.0.0.54", "127.0.0.1");
  FakeTcpServer echo(echoHandler());
  std::string port = std::to_string(echo.port());
  ProxyServerOptions options;
  options.threads = 1;  // one worker, so one resolver sees every lookup
  // Long enough that the held lookup cannot time out during the test.
  options.connectTimeout = 10s;
  auto proxy = startProxy(options);
  // Each call opens a new client and reports whether CONNECT was established.
  auto tunnelTo = [&](const std::string& name) {
    ProxyClient client(proxy->Addr());
    client.send(connectHead(name + ":" + port));
    return client.read(kEstablished.size()) == kEstablished;
  };
  EXPECT_TRUE(tunnelTo("first.corvane.test"));
  EXPECT_EQ(before.queriesFor("first.corvane.test"), 2u);  // A and AAAA

  // The old server keeps this name's queries unanswered until release() below.
  before.hold("pending.corvane.test");
  ProxyClient pending(proxy->Addr());
  pending.send(connectHead("pending.corvane.test:" + port));
  // Waits until the held query has reached the old server, so it is under way before resolv.conf
  // changes.
  ASSERT_TRUE(timeUntil([&](int) { return before.queriesFor("pending.corvane.test") > 0; }, 5s));

  // The file is rewritten inside the test's own mount namespace.
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.54\n";
  // The name differs on each try, and a try counts only once the new server has seen a query.
  auto took = timeUntil([&](int i) { return tunnelTo("next" + std::to_string(i) + ".corvane.test") && after.queries() > 0; }, 5s);
  ASSERT_TRUE(took) << "no lookup reached the new name server";
  EXPECT_LT(*took, 1500ms);
  size_t askedBefore = before.queries();
  EXPECT_TRUE(tunnelTo("later.corvane.test"));
  EXPECT_EQ(after.queriesFor("later.corvane.test"), 2u);
  // After the switch, the old server got no further queries.
  EXPECT_EQ(before.queries(), askedBefore);

  before.release();
  // The lookup held across the switch still finishes with the old server's answer once released.
  EXPECT_EQ(pending.read(kEstablished.size()), kEstablished);
}

TEST(Dial, NewLookupsFollowAChangedHostsFile) {
  // No name server answers: only the hosts file gives addresses.
  std::string why = enterPrivateNetwork("127.0.0.3 moved.corvane.test\n", "nameserver 127.0.0.53\n");
  if (!why.empty()) GTEST_SKIP() << why;
  FakeTcpServer echo(echoHandler());
  auto proxy = startProxy();
  std::string target = "moved.corvane.test:" + std::to_string(echo.port());
  auto tunnels = [&](int) {
    ProxyClient client(proxy->Addr());
    client.send(connectHead(target));
    return client.read(kEstablished.size()) == kEstablished;
  };
  EXPECT_FALSE(tunnels(0));  // nothing listens on 127.0.0.3

  // The entry moves to the address where echo listens.
  std::ofstream("/etc/hosts") << "127.0.0.1 moved.corvane.test\n";
  // The lambda takes an unused int so that it fits timeUntil's attempt signature.
  auto took = timeUntil(tunnels, 5s);
  ASSERT_TRUE(took) << "the new hosts entry was not used";
  EXPECT_LT(*took, 1500ms);
}

TEST(Dial, AnAttemptThatLostIsClosedAtOnce) {
  // ::1 comes first and refuses; 127.0.0.1 hangs, so the race goes on.
  std::string why = enterPrivateNetwork("127.0.0.1 mixed.corvane.test\n::1 mixed.corvane.test\n", "nameserver 127.0.0.53\n");
  if (!why.empty()) GTEST_SKIP() << why;
  uint16_t port = unusedLoopbackPort();
  HangingListener hanging(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  ProxyServerOptions options;
  options.connectTimeout = 3s;
  auto proxy = startProxy(options);
  ProxyClient client(proxy->Addr());
  std::this_thread::sleep_for(100ms);
  // The baseline is counted after the client connection has settled.
  size_t before = socketsOutOfEveryTable();

  client.send(connectHead("mixed.corvane.test:" + std::to_string(port)));
  // Half a second is enough for the ::1 refusal and well short of the 3 s time-out.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(socketsOutOfEveryTable(), before) << "the refused attempt is closed while the other still waits";
  // Only the hanging attempt is left, so the dial ends with the time-out.
  expectErrorReply(client.response(), 502, "connect to mixed.corvane.test:" + std::to_string(port) + ": timed out after 3s\n");
}
