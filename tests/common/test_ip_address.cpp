/*
 * Checks that canonicalIpAddress accepts only complete IPv4 and IPv6 texts and gives each address
 * a single spelling: lower-case hex, the longest zero run shortened to "::", and IPv4-mapped
 * addresses in dotted form.
 */
#include <gtest/gtest.h>

#include "common/ip_address.hpp"

TEST(IpAddress, OneTextPerAddressAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"0:0:0:0:0:ffff:cb00:7107", "203.0.113.7"},
      {"64:ff9b::203.0.113.7", "64:ff9b::cb00:7107"},
      {"", std::nullopt},
      {" 203.0.113.7", std::nullopt},
      {"203.0.113", std::nullopt},
      {"203.0.113.7.1", std::nullopt},
      {"203.0.113.256", std::nullopt},
      {"203.0.113.07", std::nullopt},
      {"203.0.113.", std::nullopt},
      {"203.0.113.7:80", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:::2", std::nullopt},
      {":1::2", std::nullopt},
      {"12345::1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"1.2.3.4::1", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalIpAddress(c.text), c.canonical) << c.text;
}
