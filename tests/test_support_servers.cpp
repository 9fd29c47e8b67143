#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "temp_dir.hpp"
#include "tls_front.hpp"

using namespace testing_support;

namespace {

// What curl prints for `args`, its errors included.
std::string curl(const std::string& args) {
  std::string cmd = "curl -s -S --max-time 10 " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// The fakes every suite builds on: prove they speak plain HTTP and TLS with the test CA.
TEST(FakeServers, HttpAndTlsAnswerAndRecord) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  for (bool tls : {false, true}) {
    FakeHttpServer server([](const FakeRequest& r) { return FakeResponse{200, {{"X-A", "1"}}, "hi " + r.target}; },
                          tls ? std::optional<TestCa>(ca) : std::nullopt);
    std::string cmd = "curl -s --cacert " + ca.caCertFile.string() + " " + server.url() + "/p 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), "hi /p") << (tls ? "tls" : "plain");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
  }
}

// The SOCKS peers the proxy's tests rely on, each carrying a real client (curl) to an origin: the
// fake with and without a password (a name only it knows, and SOCKS4a), and Debian's microsocks.
TEST(FakeServers, SocksServersCarryCurlToAnOrigin) {
  FakeHttpServer origin([](const FakeRequest& r) { return FakeResponse{.body = "hi " + r.target}; });
  std::string byName = "http://origin.socks.test:" + std::to_string(origin.port()) + "/p";
  FakeSocksServer open({.names = {"origin.socks.test"}});
  FakeSocksServer locked({.credentials = std::pair<std::string, std::string>{"u", "pw"}, .names = {"origin.socks.test"}});
  EXPECT_EQ(curl("--proxy socks5h://" + open.addr() + " " + byName), "hi /p");
  EXPECT_EQ(curl("--proxy socks4a://" + open.addr() + " " + byName), "hi /p");
  EXPECT_EQ(curl("--proxy socks5h://u:pw@" + locked.addr() + " " + byName), "hi /p");
  EXPECT_NE(curl("--proxy socks5h://u:no@" + locked.addr() + " " + byName), "hi /p");
  ASSERT_EQ(open.requests().size(), 2u);
  EXPECT_EQ(open.requests()[0].version, 5);
  // The log shows what the client offered (curl may add GSS-API to "no authentication").
  EXPECT_THAT(open.requests()[0].methods, testing::Contains(0));
  EXPECT_EQ(open.requests()[0].addressType, 3);
  EXPECT_EQ(open.requests()[0].host, "origin.socks.test");
  EXPECT_EQ(open.requests()[1].version, 4);
  EXPECT_EQ(open.requests()[1].host, "origin.socks.test");
  EXPECT_EQ(locked.requests().at(0).user, "u");
  EXPECT_EQ(locked.requests().at(0).password, "pw");
  EXPECT_EQ(locked.requests().at(1).password, "no");

  if (!RealSocksServer::available()) GTEST_SKIP() << RealSocksServer::kProgram << " is not installed";
  RealSocksServer real(std::pair<std::string, std::string>{"u", "pw"});
  EXPECT_EQ(curl("--proxy socks5h://u:pw@" + real.addr() + " " + origin.url() + "/r"), "hi /r");
  EXPECT_NE(curl("--proxy socks5h://u:no@" + real.addr() + " " + origin.url() + "/r"), "hi /r");
}

// An https proxy made of a CONNECT proxy behind the TLS front, checked against the test CA.
TEST(FakeServers, TlsFrontMakesAnHttpsProxy) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  FakeHttpServer origin([](const FakeRequest& r) { return FakeResponse{.body = "hi " + r.target}; });
  FakeConnectProxy connectProxy;
  TlsFront front(ca, connectProxy.port());
  EXPECT_EQ(curl("-p --proxy https://" + front.addr() + " --proxy-cacert " + ca.caCertFile.string() + " " +
                 origin.url() + "/t"),
            "hi /t");
  EXPECT_EQ(front.handshakesDone(), 1u);
  ASSERT_EQ(connectProxy.heads().size(), 1u);
  EXPECT_TRUE(connectProxy.heads()[0].starts_with("CONNECT " + origin.addr() + " ")) << connectProxy.heads()[0];
  // Without the CA the certificate is refused.
  EXPECT_NE(curl("-p --proxy https://" + front.addr() + " " + origin.url() + "/t"), "hi /t");
}
