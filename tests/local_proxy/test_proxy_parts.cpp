// Small parts of the local proxy on their own.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <stdexcept>

#include "local_proxy/host_port.hpp"
#include "local_proxy/proxy_errors.hpp"

using namespace proxy;

TEST(HostPort, SplitsHostAndRequiredPort) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    ProxyErrc error;  // when the split fails
  };
  // A port must be all decimal digits and at most 65535, and leading zeros are allowed, so "00080"
  // gives 80. An empty port counts as missing. IPv6 with a port needs brackets, so "::1:80" is an
  // invalid address rather than a split at the last colon.
  const Case cases[] = {
      {"example.org:443", "example.org", 443, {}},
      {"[::1]:8080", "::1", 8080, {}},
      {"127.0.0.1:00080", "127.0.0.1", 80, {}},
      {"a:65535", "a", 65535, {}},
      {"a:65536", "", 0, ProxyErrc::invalidPort},
      {"a:99999999999999999999", "", 0, ProxyErrc::invalidPort},
      {"a:8o", "", 0, ProxyErrc::invalidPort},
      {"a:-1", "", 0, ProxyErrc::invalidPort},
      {"a", "", 0, ProxyErrc::missingPort},
      {"a:", "", 0, ProxyErrc::missingPort},
      {"[::1]", "", 0, ProxyErrc::missingPort},
      {"[::1]:", "", 0, ProxyErrc::missingPort},
      {"::1:80", "", 0, ProxyErrc::invalidAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = splitHostPort(c.text);
    // The zero value ProxyErrc{} marks the cases where the split must succeed.
    if (c.error == ProxyErrc{}) {
      ASSERT_TRUE(split) << split.error().detail;
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().code, make_error_code(c.error));
    }
  }
}

