#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "fake_server.hpp"
#include "proxy_client.hpp"

using namespace testing_support;

namespace {

std::string statusJson(App& app, std::string_view method, std::string_view args = "[]") {
  auto r = dispatchCall(app.boundMethods(), method, args);
  EXPECT_TRUE(r.has_value()) << r.error().detail;
  return r.value_or("");
}

}  // namespace

TEST(App, WithoutProxyStatusIsDirectAndSetIsDropped) {
  App app;  // startup never ran: same as a run whose proxy could not be created
  EXPECT_EQ(statusJson(app, "GetBrowserProxyStatus"), R"({"local_addr":"","upstream":"","is_direct":true})");
  EXPECT_EQ(statusJson(app, "SetBrowserProxy", R"(["1.2.3.4:8080"])"),
            R"({"local_addr":"","upstream":"","is_direct":true})");
  EXPECT_EQ(statusJson(app, "GetBrowserProxyStatus"), R"({"local_addr":"","upstream":"","is_direct":true})");
  app.shutdown(nullptr);  // nothing to close
}

TEST(App, SetBrowserProxyStoresTheEntryAsTheProxyDoes) {
  App app;
  app.startup(nullptr);
  ASSERT_NE(app.localProxy(), nullptr);
  const std::string addr = app.localProxy()->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;

  struct Case {
    const char* entry;
    const char* upstream;
  };
  const Case cases[] = {
      {"1.2.3.4:8080", "http://1.2.3.4:8080"},
      {"  user:pa ss@1.2.3.4:8080\t\n", "http://user:pa ss@1.2.3.4:8080"},
      {"https://5.6.7.8:443 ", "https://5.6.7.8:443"},
      {"http://9.9.9.9:3128", "http://9.9.9.9:3128"},
      // The seller form host:port:user:password is stored with its credentials in front.
      {" 192.0.2.4:8080:alice:s3cret ", "http://alice:s3cret@192.0.2.4:8080"},
      {"https://h.example:3128:u:p:w", "https://u:p:w@h.example:3128"},
      // Every kind keeps its scheme, the seller form too.
      {"socks5://h.example:1080:u:p:w", "socks5://u:p:w@h.example:1080"},
      {" SOCKS4A://1.2.3.4:1080", "socks4a://1.2.3.4:1080"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    nlohmann::json args = nlohmann::json::array({c.entry});
    auto set = nlohmann::json::parse(statusJson(app, "SetBrowserProxy", args.dump()));
    auto expected = nlohmann::ordered_json{{"local_addr", addr}, {"upstream", c.upstream}, {"is_direct", !*c.upstream}};
    EXPECT_EQ(set.dump(), nlohmann::json(expected).dump()) << "entry: '" << c.entry << "'";
    // Exactly three keys in this order on the wire.
    EXPECT_EQ(statusJson(app, "GetBrowserProxyStatus"), expected.dump());
  }
}

TEST(App, ShutdownClosesTheListener) {
  App app;
  app.startup(nullptr);
  ASSERT_NE(app.localProxy(), nullptr);
  uint16_t port = portOf(app.GetBrowserProxyStatus().LocalAddr);
  EXPECT_TRUE(canConnect(port));
  app.shutdown(nullptr);
  EXPECT_FALSE(canConnect(port));
  // The proxy stays published: status still reports its address.
  EXPECT_EQ(app.GetBrowserProxyStatus().LocalAddr, "127.0.0.1:" + std::to_string(port));
}

TEST(App, TwoAppsHaveTheirOwnProxyAndUpstream) {
  App a, b;
  a.startup(nullptr);
  b.startup(nullptr);
  a.SetBrowserProxy("1.1.1.1:80");
  EXPECT_NE(a.GetBrowserProxyStatus().LocalAddr, b.GetBrowserProxyStatus().LocalAddr);
  EXPECT_TRUE(b.GetBrowserProxyStatus().IsDirect);
}

// Status and set calls race each other and the start-up that publishes the proxy. Every answer
// must be one of the two consistent forms: no proxy at all, or the proxy's address with an
// upstream from the set written and IsDirect matching it. Run under ThreadSanitizer as well.
TEST(App, RacingCallsSeeNoProxyOrTheWholeProxy) {
  App app;
  const std::set<std::string> written = {"", "http://10.0.0.1:1", "http://10.0.0.2:2", "https://10.0.0.3:3"};
  const std::vector<std::string> entries = {"", "10.0.0.1:1", " 10.0.0.2:2 ", "https://10.0.0.3:3"};
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::mutex seenMu;
  std::set<std::string> addrs;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    app.startup(nullptr);
  });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto methods = app.boundMethods();
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        nlohmann::json args = nlohmann::json::array({entries[(t + i) % entries.size()]});
        auto r = (i % 2) ? dispatchCall(methods, "GetBrowserProxyStatus", "[]")
                         : dispatchCall(methods, "SetBrowserProxy", args.dump());
        auto s = nlohmann::json::parse(r.value());
        std::string addr = s["local_addr"], upstream = s["upstream"];
        bool direct = s["is_direct"];
        bool ok = addr.empty() ? (upstream.empty() && direct)
                               : (addr.starts_with("127.0.0.1:") && written.count(upstream) && direct == upstream.empty());
        if (!ok) ++bad;
        std::lock_guard lock(seenMu);
        addrs.insert(addr);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  addrs.erase("");
  ASSERT_LE(addrs.size(), 1u);  // one proxy, published once
  ASSERT_NE(app.localProxy(), nullptr);
  if (!addrs.empty()) {
    EXPECT_EQ(*addrs.begin(), app.GetBrowserProxyStatus().LocalAddr);
  }
  EXPECT_TRUE(written.count(app.GetBrowserProxyStatus().Upstream));
}
