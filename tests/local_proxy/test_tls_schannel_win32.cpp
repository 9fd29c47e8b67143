// TLS to https origins through the local proxy on Windows (SChannel), against a real TLS server
// (openssl's s_server under Wine). Skipped where there is none, as on Windows itself.
#include <gtest/gtest.h>

#include "win32/machine_tls_origin.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

ProxyClient::Response get(LocalProxyServer& proxy, const std::string& url) {
  ProxyClient client(proxy.Addr(), 30s);
  client.send("GET " + url + " HTTP/1.1\r\nHost: ignored.invalid\r\n\r\n");
  return client.response();
}

}  // namespace

TEST(SchannelTls, TrustsTheExtraCaChecksTheNameAndRefusesAnUnknownCa) {
  if (auto why = MachineTlsOrigin::missing(); !why.empty()) GTEST_SKIP() << why;
  MachineTlsOrigin server(3);
  ASSERT_TRUE(server.listening());
  uint16_t port = server.port();

  ProxyServerOptions trusting;
  trusting.extraCaFile = MachineTlsOrigin::caFile().string();
  auto proxy = startProxy(trusting);
  std::string origin = "localhost:" + std::to_string(port);
  auto trusted = get(*proxy, "https://" + origin + MachineTlsOrigin::kPath);
  EXPECT_EQ(trusted.result_int(), 200u) << trusted.body();
  EXPECT_EQ(trusted.body(), MachineTlsOrigin::kBody);

  struct Case {
    const char* what;
    std::string url;
    bool withCa;
    std::string bodyStarts;
  } cases[] = {
      // Wine's policy alone would take this one: the server sends only its own certificate.
      {"unknown CA", "https://" + origin + MachineTlsOrigin::kPath, false, "TLS handshake with localhost: certificate verify failed"},
      {"another name", "https://127.0.0.1:" + std::to_string(port) + MachineTlsOrigin::kPath, true,
       "TLS handshake with 127.0.0.1: certificate verify failed"},
  };
  for (const Case& c : cases) {
    auto strict = c.withCa ? std::move(proxy) : startProxy();
    auto res = get(*strict, c.url);
    EXPECT_EQ(res.result_int(), 502u) << c.what;
    EXPECT_TRUE(res.body().starts_with(c.bodyStarts)) << c.what << ": " << res.body();
  }
}
