// TLS to https origins through the local proxy on Windows (SChannel), against a real TLS server:
// openssl's s_server, a program of the machine Wine runs on, which Wine starts like one of its own,
// with a test CA the build made (CORVANE_TEST_TLS_DIR, a folder of the machine, which Wine's Z:
// drive shows). Skipped where there is no such program, as on Windows itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// As seen from here, and as the machine's programs name it.
const std::string kTimeout = "Z:\\usr\\bin\\timeout";
const std::string kOpenssl = "Z:\\usr\\bin\\openssl", kMachinesOpenssl = "/usr/bin/openssl";

ProxyClient::Response get(LocalProxyServer& proxy, const std::string& url) {
  ProxyClient client(proxy.Addr(), 30s);
  client.send("GET " + url + " HTTP/1.1\r\nHost: ignored.invalid\r\n\r\n");
  return client.response();
}

}  // namespace

TEST(SchannelTls, TrustsTheExtraCaChecksTheNameAndRefusesAnUnknownCa) {
  if (!std::filesystem::exists(kOpenssl) || !std::filesystem::exists(kTimeout)) {
    GTEST_SKIP() << "no openssl program of the machine to serve TLS (only under Wine)";
  }
  const std::string d = CORVANE_TEST_TLS_DIR;
  const std::filesystem::path dir = "Z:" + d;
  ASSERT_TRUE(std::filesystem::exists(dir / "leaf.pem")) << d;

  // One connection per request: the server answers and closes, and ends after the fourth (or at
  // the latest after a minute), so nothing here has to stop it.
  uint16_t port = unusedLoopbackPort();
  ChildProcess server({kTimeout, "60", kMachinesOpenssl, "s_server", "-quiet", "-www", "-naccept", "4", "-accept",
                       std::to_string(port), "-cert", d + "/leaf.pem", "-key", d + "/leaf.key"},
                      {.output = false, .errors = false});
  ASSERT_TRUE(waitUntil([&] { return canConnect(port); }, 20s));
  // That probe was the first connection.

  ProxyServerOptions trusting;
  trusting.extraCaFile = (dir / "ca.pem").string();
  auto proxy = startProxy(trusting);
  std::string origin = "localhost:" + std::to_string(port);
  auto trusted = get(*proxy, "https://" + origin + "/");
  EXPECT_EQ(trusted.result_int(), 200u) << trusted.body();
  EXPECT_NE(trusted.body().find("s_server"), std::string::npos) << trusted.body();

  struct Case {
    const char* what;
    std::string url;
    bool withCa;
    std::string bodyStarts;
  } cases[] = {
      // Wine's policy alone would take this one: the server sends only its own certificate.
      {"unknown CA", "https://" + origin + "/", false, "TLS handshake with localhost: certificate verify failed"},
      {"another name", "https://127.0.0.1:" + std::to_string(port) + "/", true,
       "TLS handshake with 127.0.0.1: certificate verify failed"},
  };
  for (const Case& c : cases) {
    auto strict = c.withCa ? std::move(proxy) : startProxy();
    auto res = get(*strict, c.url);
    EXPECT_EQ(res.result_int(), 502u) << c.what;
    EXPECT_TRUE(res.body().starts_with(c.bodyStarts)) << c.what << ": " << res.body();
  }
}
