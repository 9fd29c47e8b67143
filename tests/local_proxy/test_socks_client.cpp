#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "common/proxy_address.hpp"
#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/socks_client.hpp"
#include "local_proxy/socks_handshake.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace testing_support;
using What = SocksMisbehaviour::What;

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += std::string{kHex[c >> 4], kHex[c & 0xF], ' '};
  return out;
}

}  // namespace

TEST(SocksClient, BuildsEachRequestByteForByte) {
  struct Case {
    std::string what;
    Result<std::string> built;
    std::string bytes;
  } cases[] = {
      {"greeting without credentials", socks::greeting(false), "\x05\x01\x00"s},
      {"greeting with credentials", socks::greeting(true), "\x05\x01\x02"s},
      {"RFC 1929", socks::passwordRequest("al", "p:w@"), "\x01\x02" "al" "\x04" "p:w@"s},
      {"255-byte fields", socks::passwordRequest(std::string(255, 'u'), ""),
       "\x01\xff"s + std::string(255, 'u') + "\x00"s},
      {"a name stays a name", socks::connectRequest({"only.socks.test", 443}),
       "\x05\x01\x00\x03\x0f" "only.socks.test" "\x01\xbb"s},
      {"IPv4", socks::connectRequest({"192.0.2.1", 80}), "\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50"s},
      {"IPv6", socks::connectRequest({"2001:db8::1", 443}),
       "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s},
      {"SOCKS4", socks::socks4Request({"192.0.2.1", 80}, "me", false), "\x04\x01\x00\x50\xc0\x00\x02\x01" "me\x00"s},
      {"SOCKS4a with an address", socks::socks4Request({"192.0.2.1", 80}, "", true),
       "\x04\x01\x00\x50\xc0\x00\x02\x01\x00"s},
      {"SOCKS4a with a name", socks::socks4Request({"only.socks.test", 443}, "me", true),
       "\x04\x01\x01\xbb\x00\x00\x00\x01" "me\x00" "only.socks.test\x00"s},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.built) << c.what << ": " << c.built.error().detail;
    EXPECT_EQ(hex(*c.built), hex(c.bytes)) << c.what;
  }
}

TEST(SocksClient, RefusesWhatTheProtocolCannotCarry) {
  struct Case {
    std::string what;
    Result<std::string> built;
    std::error_code code;
    std::string inDetail;
  } cases[] = {
      {"user name of 256 bytes", socks::passwordRequest(std::string(256, 'u'), "p"), SocksErrc::credentialsUnusable,
       "user name"},
      {"password of 256 bytes", socks::passwordRequest("u", std::string(256, 'p')), SocksErrc::credentialsUnusable,
       "password"},
      {"a name through SOCKS4", socks::socks4Request({"example.test", 80}, "", false), SocksErrc::socks4NeedsAddress,
       "socks4a"},
      {"IPv6 through SOCKS4", socks::socks4Request({"::1", 80}, "", false), SocksErrc::socks4NeedsAddress, "IPv6"},
      {"IPv6 through SOCKS4a", socks::socks4Request({"::1", 80}, "", true), SocksErrc::socks4NeedsAddress, "IPv6"},
      {"NUL in a SOCKS4 user id", socks::socks4Request({"192.0.2.1", 80}, "a\0b"s, false),
       SocksErrc::credentialsUnusable, "NUL"},
      {"name over 255 bytes", socks::connectRequest({std::string(256, 'a'), 80}), CommonErrc::invalidInput, "255"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built) << c.what;
    EXPECT_EQ(c.built.error().code, c.code) << c.what;
    EXPECT_NE(c.built.error().detail.find(c.inDetail), std::string::npos) << c.what << ": " << c.built.error().detail;
  }
}

namespace {

// A reader's verdict in one shape: bytes still needed, or the reply's length, or the failure.
struct Verdict {
  size_t needMore = 0;
  size_t consumed = 0;
  std::error_code code;
  std::string bound;  // "host port" of a CONNECT reply
  bool operator==(const Verdict&) const = default;
};

template <class R>
Verdict verdictOf(const Result<R>& r) {
  if (!r) return {0, 0, r.error().code, {}};
  if constexpr (std::is_same_v<R, socks::Progress>) {
    return {r->needMore, r->consumed, {}, {}};
  } else if constexpr (std::is_same_v<R, socks::ConnectReply>) {
    std::string bound = r->progress.done() ? r->boundHost + " " + std::to_string(r->boundPort) : "";
    return {r->progress.needMore, r->progress.consumed, {}, bound};
  } else {
    return {r->progress.needMore, r->progress.consumed, {}, {}};
  }
}

Verdict need(size_t n) { return {n, 0, {}, {}}; }
Verdict done(size_t n, std::string bound = {}) { return {0, n, {}, std::move(bound)}; }
Verdict failed(std::error_code code) { return {0, 0, code, {}}; }

}  // namespace

TEST(SocksClient, ReadsEveryReplyAsFarAsItsBytesGo) {
  auto method = [](bool credentials) {
    return [credentials](std::string_view b) { return verdictOf(socks::readMethodReply(b, credentials)); };
  };
  auto password = [](std::string_view b) { return verdictOf(socks::readPasswordReply(b)); };
  auto connect = [](std::string_view b) { return verdictOf(socks::readConnectReply(b)); };
  auto socks4 = [](std::string_view b) { return verdictOf(socks::readSocks4Reply(b)); };
  const std::string granted4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;
  struct Case {
    std::string what;
    std::function<Verdict(std::string_view)> read;
    std::string bytes;
    Verdict expected;
  } cases[] = {
      {"method: nothing yet", method(false), "", need(2)},
      {"method: no authentication", method(false), "\x05\x00"s, done(2)},
      {"method: user and password", method(true), "\x05\x02"s, done(2)},
      {"method: none acceptable", method(true), "\x05\xff"s, failed(SocksErrc::noAcceptableMethod)},
      {"method: one not offered", method(false), "\x05\x02"s, failed(SocksErrc::malformedReply)},
      {"method: no authentication when asked for a password", method(true), "\x05\x00"s,
       failed(SocksErrc::malformedReply)},
      {"method: wrong version, seen at once", method(false), "\x04"s, failed(SocksErrc::malformedReply)},
      {"password: half", password, "\x01"s, need(1)},
      {"password: accepted", password, "\x01\x00"s, done(2)},
      {"password: accepted, version 5", password, "\x05\x00"s, done(2)},
      {"password: refused", password, "\x01\x01"s, failed(SocksErrc::credentialsRefused)},
      {"password: wrong version", password, "\x02\x00"s, failed(SocksErrc::malformedReply)},
      {"connect: nothing yet", connect, "", need(2)},
      {"connect: four bytes", connect, granted4.substr(0, 4), need(1)},
      {"connect: IPv4 bound address still coming", connect, granted4.substr(0, 5), need(5)},
      {"connect: IPv4, bytes of the tunnel behind", connect, granted4 + "abc", done(10, "127.0.0.1 8080")},
      {"connect: name", connect, "\x05\x00\x00\x03\x09" "localhost" "\x00\x50"s, done(16, "localhost 80")},
      {"connect: empty name", connect, "\x05\x00\x00\x03\x00\x00\x50"s, done(7, " 80")},
      {"connect: IPv6", connect, "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s, done(22, "::1 443")},
      {"connect: IPv6 cut", connect, "\x05\x00\x00\x04"s + std::string(15, '\0'), need(3)},
      {"connect: unknown address type", connect, "\x05\x00\x00\x02\x00"s, failed(SocksErrc::malformedReply)},
      {"connect: wrong version", connect, "\x04"s + granted4.substr(1), failed(SocksErrc::malformedReply)},
      {"connect: failure decided on its code", connect, "\x05\x05"s, failed(SocksErrc::connectionRefused)},
      {"connect: unassigned code", connect, "\x05\x09\x00\x01"s, failed(SocksErrc::generalFailure)},
      {"SOCKS4: granted", socks4, "\x00\x5a\x00\x50\x7f\x00\x00\x01"s, done(8)},
      {"SOCKS4: granted, version 4", socks4, "\x04\x5a\x00\x50\x7f\x00\x00\x01xyz"s, done(8)},
      {"SOCKS4: cut", socks4, "\x00\x5a\x00"s, need(5)},
      {"SOCKS4: rejected", socks4, "\x00\x5b"s, failed(SocksErrc::socks4Rejected)},
      {"SOCKS4: identd unreachable", socks4, "\x00\x5c"s, failed(SocksErrc::socks4IdentUnreachable)},
      {"SOCKS4: identd disagrees", socks4, "\x00\x5d"s, failed(SocksErrc::socks4IdentMismatch)},
      {"SOCKS4: unknown code", socks4, "\x00\x10"s, failed(SocksErrc::malformedReply)},
      {"SOCKS4: SOCKS5 version", socks4, "\x05"s, failed(SocksErrc::malformedReply)},
  };
  for (const auto& c : cases) {
    Verdict got = c.read(c.bytes);
    EXPECT_EQ(got.needMore, c.expected.needMore) << c.what;
    EXPECT_EQ(got.consumed, c.expected.consumed) << c.what;
    EXPECT_EQ(got.code, c.expected.code) << c.what << ": " << got.code.message();
    EXPECT_EQ(got.bound, c.expected.bound) << c.what;
  }
  // Each SOCKS5 reply code has its own failure.
  const SocksErrc codes[] = {SocksErrc::generalFailure,    SocksErrc::notAllowed,        SocksErrc::networkUnreachable,
                             SocksErrc::hostUnreachable,   SocksErrc::connectionRefused, SocksErrc::ttlExpired,
                             SocksErrc::commandNotSupported, SocksErrc::addressTypeNotSupported};
  for (int code = 1; code <= 8; ++code) {
    auto reply = socks::readConnectReply("\x05"s + char(code));
    ASSERT_FALSE(reply) << code;
    EXPECT_EQ(reply.error().code, codes[code - 1]) << code;
    EXPECT_NE(reply.error().detail.find("reply " + std::to_string(code)), std::string::npos) << reply.error().detail;
  }
}

namespace {

// Runs the handshake from a fresh connection to 127.0.0.1:port; then, when it succeeded, sends
// "ping" through the tunnel and expects it back from the echo server at its other end.
struct Outcome {
  Result<void> result;
  std::chrono::milliseconds took{};
  std::string echoed;
};

Outcome handshakeWith(uint16_t port, const std::string& upstream, socks::Target target,
                      std::chrono::milliseconds timeout = 5s) {
  boost::asio::io_context io;
  auto address = parseProxyAddress(upstream);
  if (!address) return {std::unexpected(address.error())};
  auto run = [&]() -> proxy::task<Outcome> {
    proxy::tcp::socket socket(io);
    co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, boost::asio::use_awaitable);
    auto start = std::chrono::steady_clock::now();
    // Not an aggregate initialised around the co_await: GCC 12 frees its temporaries twice.
    Outcome outcome;
    outcome.result = co_await proxy::socksHandshake(socket, *address, target, timeout);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (outcome.result) {
      co_await boost::asio::async_write(socket, boost::asio::buffer("ping", 4), boost::asio::use_awaitable);
      std::string back(4, '\0');
      auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(back), proxy::withErrorCode);
      outcome.echoed = back.substr(0, n);
    }
    co_return outcome;
  };
  auto future = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

TEST(SocksHandshake, ReachesTheTargetThroughEachKind) {
  FakeTcpServer echo(echoHandler());
  auto credentials = std::pair<std::string, std::string>{"al:ice", "pä@ss"};
  auto sellers = std::pair<std::string, std::string>{"user-country-kr", "pä:ss"};
  struct Case {
    std::string what;
    FakeSocksOptions server;
    std::string upstream;  // "PORT" stands for the server's port
    socks::Target target;
    SocksRequestLog expected;
  } cases[] = {
      {"SOCKS5 with a password, a name only the server knows", {.credentials = credentials, .names = {"echo.socks.test"}},
       "socks5://al%3Aice:pä@ss@127.0.0.1:PORT", {"echo.socks.test", echo.port()},
       {5, {2}, "al:ice", "pä@ss", 3, "echo.socks.test", echo.port()}},
      {"socks5h without a password", {}, "socks5h://127.0.0.1:PORT", {"127.0.0.1", echo.port()},
       {5, {0}, "", "", 1, "127.0.0.1", echo.port()}},
      {"seller form, a bound name to read whole", {.credentials = sellers, .boundAddressType = 3},
       "socks5://127.0.0.1:PORT:user-country-kr:pä:ss", {"127.0.0.1", echo.port()},
       {5, {2}, "user-country-kr", "pä:ss", 1, "127.0.0.1", echo.port()}},
      {"a bound IPv6 address to read whole", {.boundAddressType = 4}, "socks5://127.0.0.1:PORT",
       {"127.0.0.1", echo.port()}, {5, {0}, "", "", 1, "127.0.0.1", echo.port()}},
      {"SOCKS4a with a name", {.names = {"echo.socks.test"}}, "socks4a://me@127.0.0.1:PORT",
       {"echo.socks.test", echo.port()}, {4, {}, "me", "", 3, "echo.socks.test", echo.port()}},
      {"SOCKS4 with an address", {}, "socks4://127.0.0.1:PORT", {"127.0.0.1", echo.port()},
       {4, {}, "", "", 1, "127.0.0.1", echo.port()}},
  };
  for (auto& c : cases) {
    FakeSocksServer server(c.server);
    std::string upstream = c.upstream.replace(c.upstream.find("PORT"), 4, std::to_string(server.port()));
    Outcome outcome = handshakeWith(server.port(), upstream, c.target);
    ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().detail;
    EXPECT_EQ(outcome.echoed, "ping") << c.what;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0], c.expected) << c.what;
  }
}

TEST(SocksHandshake, EachFailureHasItsCodeAndEndsInTime) {
  constexpr auto kTimeout = 400ms;
  auto credentials = std::pair<std::string, std::string>{"u", "p"};
  struct Case {
    std::string what;
    FakeSocksOptions server;
    std::string upstream;
    socks::Target target;
    std::error_code code;
    bool sendsNothing = false;
  } cases[] = {
      {"greeting unanswered", {.misbehave = SocksMisbehaviour{SocksStage::greeting, What::silent}}, "socks5://h:1",
       {"127.0.0.1", 1}, ProxyErrc::upstreamSilent},
      {"greeting reply cut", {.misbehave = SocksMisbehaviour{SocksStage::greeting, What::truncated}}, "socks5://h:1",
       {"127.0.0.1", 1}, SocksErrc::truncatedReply},
      {"greeting reply of SOCKS4", {.misbehave = SocksMisbehaviour{SocksStage::greeting, What::wrongVersion}},
       "socks5://h:1", {"127.0.0.1", 1}, SocksErrc::malformedReply},
      {"password wanted, none given", {.credentials = credentials}, "socks5://h:1", {"127.0.0.1", 1},
       SocksErrc::noAcceptableMethod},
      {"password given, none wanted", {}, "socks5://u:p@h:1", {"127.0.0.1", 1}, SocksErrc::noAcceptableMethod},
      {"wrong password", {.credentials = credentials}, "socks5://u:q@h:1", {"127.0.0.1", 1},
       SocksErrc::credentialsRefused},
      {"authentication unanswered",
       {.credentials = credentials, .misbehave = SocksMisbehaviour{SocksStage::authentication, What::silent}},
       "socks5://u:p@h:1", {"127.0.0.1", 1}, ProxyErrc::upstreamSilent},
      {"authentication reply cut",
       {.credentials = credentials, .misbehave = SocksMisbehaviour{SocksStage::authentication, What::truncated}},
       "socks5://u:p@h:1", {"127.0.0.1", 1}, SocksErrc::truncatedReply},
      {"authentication reply of another version",
       {.credentials = credentials, .misbehave = SocksMisbehaviour{SocksStage::authentication, What::wrongVersion}},
       "socks5://u:p@h:1", {"127.0.0.1", 1}, SocksErrc::malformedReply},
      {"CONNECT unanswered", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::silent}}, "socks5://h:1",
       {"127.0.0.1", 1}, ProxyErrc::upstreamSilent},
      {"CONNECT reply cut in the bound address", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::truncated}},
       "socks5://h:1", {"127.0.0.1", 1}, SocksErrc::truncatedReply},
      {"CONNECT reply of SOCKS4", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::wrongVersion}},
       "socks5://h:1", {"127.0.0.1", 1}, SocksErrc::malformedReply},
      {"a name the server does not know", {}, "socks5://h:1", {"nowhere.socks.test", 80}, SocksErrc::hostUnreachable},
      {"an address the server may not reach", {}, "socks5://h:1", {"192.0.2.1", 80}, SocksErrc::notAllowed},
      {"SOCKS4 unanswered", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::silent}}, "socks4://h:1",
       {"127.0.0.1", 1}, ProxyErrc::upstreamSilent},
      {"SOCKS4 reply cut", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::truncated}}, "socks4a://h:1",
       {"127.0.0.1", 1}, SocksErrc::truncatedReply},
      {"SOCKS4 reply of SOCKS5", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::wrongVersion}},
       "socks4://h:1", {"127.0.0.1", 1}, SocksErrc::malformedReply},
      {"a name through SOCKS4", {}, "socks4://h:1", {"echo.socks.test", 80}, SocksErrc::socks4NeedsAddress, true},
      {"a password through SOCKS4", {}, "socks4://u:p@h:1", {"127.0.0.1", 80}, SocksErrc::credentialsUnusable, true},
      {"a password of 256 bytes", {}, "socks5://u:" + std::string(256, 'p') + "@h:1", {"127.0.0.1", 80},
       SocksErrc::credentialsUnusable, true},
  };
  for (const auto& c : cases) {
    FakeSocksServer server(c.server);
    Outcome outcome = handshakeWith(server.port(), c.upstream, c.target, kTimeout);
    ASSERT_FALSE(outcome.result) << c.what;
    EXPECT_EQ(outcome.result.error().code, c.code) << c.what << ": " << outcome.result.error().detail;
    EXPECT_LT(outcome.took, kTimeout + 1s) << c.what;
    if (c.code == ProxyErrc::upstreamSilent) {
      EXPECT_GE(outcome.took, kTimeout) << c.what;
    }
    if (c.sendsNothing) {
      EXPECT_TRUE(waitUntil([&] { return server.connectionsOpen() == 0; }, 2s)) << c.what;
      EXPECT_TRUE(server.requests().empty()) << c.what;
    }
  }
  // SOCKS5 reply codes and SOCKS4 refusals as the server sends them.
  const std::pair<uint8_t, SocksErrc> refusals[] = {
      {1, SocksErrc::generalFailure},  {2, SocksErrc::notAllowed},          {3, SocksErrc::networkUnreachable},
      {4, SocksErrc::hostUnreachable}, {5, SocksErrc::connectionRefused},   {6, SocksErrc::ttlExpired},
      {7, SocksErrc::commandNotSupported}, {8, SocksErrc::addressTypeNotSupported},
      {91, SocksErrc::socks4Rejected}, {92, SocksErrc::socks4IdentUnreachable}, {93, SocksErrc::socks4IdentMismatch},
  };
  for (auto [code, errc] : refusals) {
    FakeSocksServer server({.misbehave = SocksMisbehaviour{SocksStage::connect, What::replyCode, code}});
    Outcome outcome = handshakeWith(server.port(), code > 8 ? "socks4://h:1" : "socks5://h:1", {"127.0.0.1", 80});
    ASSERT_FALSE(outcome.result) << int(code);
    EXPECT_EQ(outcome.result.error().code, errc) << int(code) << ": " << outcome.result.error().detail;
  }
}

// The two halves as a standby connection uses them: greeted and authenticated ahead, the tunnel
// asked for later on the same connection.
TEST(SocksHandshake, GreetsAheadAndConnectsLater) {
  FakeTcpServer echo(echoHandler());
  FakeSocksServer server({.credentials = std::pair<std::string, std::string>{"u", "p"}});
  auto address = parseProxyAddress("socks5://u:p@" + server.addr());
  ASSERT_TRUE(address);
  boost::asio::io_context io;
  auto run = [&]() -> proxy::task<std::string> {
    proxy::tcp::socket socket(io);
    co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), server.port()},
                                  boost::asio::use_awaitable);
    auto greeted = co_await proxy::socksGreet(socket, *address, 2s);
    if (!greeted) co_return "greet: " + greeted.error().detail;
    if (server.requests().at(0).user != "u" || !server.requests().at(0).host.empty()) co_return "not greeted only";
    // A named target: g++ 12 destroys a temporary of a co_await's full expression twice.
    socks::Target target{"127.0.0.1", echo.port()};
    auto tunnel = co_await proxy::socksConnect(socket, *address, target, 2s);
    if (!tunnel) co_return "connect: " + tunnel.error().detail;
    co_await boost::asio::async_write(socket, boost::asio::buffer("ping", 4), boost::asio::use_awaitable);
    std::string back(4, '\0');
    co_await boost::asio::async_read(socket, boost::asio::buffer(back), boost::asio::use_awaitable);
    co_return back;
  };
  auto future = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(future.get(), "ping");
}

// Debian's microsocks as the peer: the codec against a server it was not written beside.
TEST(SocksHandshake, WorksWithARealServer) {
  if (!RealSocksServer::available()) GTEST_SKIP() << RealSocksServer::kProgram << " is not installed, or not a program of this system";
  FakeTcpServer echo(echoHandler());
  RealSocksServer open;
  RealSocksServer locked(std::pair<std::string, std::string>{"user", "s3cret"});
  socks::Target target{"127.0.0.1", echo.port()};
  EXPECT_EQ(handshakeWith(open.port(), "socks5://" + open.addr(), target).echoed, "ping");
  EXPECT_EQ(handshakeWith(locked.port(), "socks5://user:s3cret@" + locked.addr(), target).echoed, "ping");
  Outcome refused = handshakeWith(locked.port(), "socks5://user:wrong@" + locked.addr(), target);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().code, SocksErrc::credentialsRefused) << refused.result.error().detail;
}
