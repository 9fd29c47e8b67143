// The Windows name resolver on a worker-like event loop. Only names the hosts file answers and
// address literals: no lookup here may leave the machine.
#include <gtest/gtest.h>

#include "local_proxy/name_resolver.hpp"
#include "local_proxy/proxy_errors.hpp"

using namespace proxy;
using namespace std::chrono_literals;

namespace {

std::vector<Result<std::vector<asio::ip::address>>> resolveAll(const std::vector<std::string>& hosts) {
  asio::io_context io;
  NameResolver resolver(io);
  std::vector<Result<std::vector<asio::ip::address>>> results(hosts.size(), fail(ProxyErrc::nameNotResolved, "unset"));
  for (size_t i = 0; i < hosts.size(); ++i) {
    asio::co_spawn(io, [&, i]() -> task<void> {
      results[i] = co_await resolver.resolve(hosts[i], std::chrono::steady_clock::now() + 10s);
    }, asio::detached);
  }
  io.run();
  return results;
}

}  // namespace

TEST(NameResolverWindows, HostsFileNamesLiteralsAndTextThatIsNoName) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;  // empty: the lookup fails as not resolved
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"", {}},
      {"bad\xff" "name", {}},
      {std::string("local\0host", 10), {}},
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  auto results = resolveAll(hosts);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.addresses.empty()) {
      ASSERT_FALSE(results[i]) << c.host;
      EXPECT_EQ(results[i].error().code, ProxyErrc::nameNotResolved) << c.host;
      continue;
    }
    ASSERT_TRUE(results[i]) << c.host << ": " << results[i].error().detail;
    std::vector<std::string> got;
    for (const auto& a : *results[i]) got.push_back(a.to_string());
    EXPECT_EQ(got, c.addresses) << c.host;
  }
}

// Many lookups under way at once on one loop all end, each with the hosts file's answer.
TEST(NameResolverWindows, LookupsSideBySideOnOneLoop) {
  auto results = resolveAll(std::vector<std::string>(16, "localhost"));
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().detail;
    ASSERT_FALSE(result->empty());
    for (const auto& address : *result) EXPECT_TRUE(address.is_loopback()) << address.to_string();
  }
}
