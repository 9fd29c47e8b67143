/*
 * Checks percent-decoding, strict port parsing, and how proxy URLs and plain URLs split
 * credentials from the host differently.
 */
#include <gtest/gtest.h>

#include "common/url.hpp"

TEST(Url, PercentDecodeTakesStrayPercentSignsLiterally) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%41%2f%2F", "aA//"}, {"%", "%"}, {"%4", "%4"}, {"%zz1", "%zz1"}, {"100%", "100%"}, {"%%41", "%A"}, {"", ""},
  };
  // A percent sign without two hex digits after it is copied as is, and decoding resumes at the
  // next character. So in "%%41" the first sign stays and "%41" becomes "A".
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(Url, PortIsDecimalDigitsUpTo65535) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"80", 80},
      {"0", 0},
      {"65535", 65535},
      {"00080", 80},
      {"65536", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {"8o", std::nullopt},
      {" 80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
}

TEST(Url, ProxyUrlCredentialsReachToTheLastAt) {
  // The credentials end at the last "@", so the password takes "p@a:1/x". parseUrl instead ends
  // the authority at the first "/", which leaves that "@" in the path.
  auto url = parseProxyUrl("http://u:p@a:1/x@b:2");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user, "u");
  EXPECT_EQ(url->password, "p@a:1/x");
  EXPECT_EQ(url->hostPort, "b:2");
  auto plain = parseUrl("http://u:p@a:1/x@b:2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hostPort, "a:1");
  EXPECT_EQ(plain->pathAndQuery, "/x@b:2");
  for (const char* bad : {"http://a:1x/", "http://a b:1/", "http://[::1/", "http://:80/", "1.2.3.4:80", "://a"}) {
    auto refused = parseUrl(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, CommonErrc::invalidInput) << bad;
  }
}
