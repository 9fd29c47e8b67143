#include "catalogue/proxy_entry.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace {

struct Case {
  std::string input;
  std::string expected;
};

}  // namespace

TEST(ProxyEntry, StripSchemeRemovesEachPrefixOnceInOrder) {
  const Case cases[] = {
      {"  http://1.2.3.4:8080 \t", "1.2.3.4:8080"},
      {"https://u:p@1.2.3.4:8080", "u:p@1.2.3.4:8080"},
      {"http://https://1.2.3.4:8080", "1.2.3.4:8080"},
      {"https://http://1.2.3.4:8080", "http://1.2.3.4:8080"},
      {"HTTP://1.2.3.4:8080", "HTTP://1.2.3.4:8080"},
      {"http://", ""},
      {"  ", ""},
      {"http:// 1.2.3.4:8080", " 1.2.3.4:8080"},  // no second trim
      {"\r\n1.2.3.4:8080/\r\n", "1.2.3.4:8080/"},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"\u00a01.2.3.4:8080\u3000\u2028", "1.2.3.4:8080"},
      // A stray byte is no white space and stops the trim.
      {"\xa0 1.2.3.4:8080 \xe3", "\xa0 1.2.3.4:8080 \xe3"},
      {"1.2.3.4:8080\xe3\x80", "1.2.3.4:8080\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripScheme(c.input), c.expected) << "input: " << c.input;
}

TEST(ProxyEntry, ExtractIPTakesHostPart) {
  const Case cases[] = {
      {"user:pass@1.2.3.4:8080", "1.2.3.4"},
      {"http://1.2.3.4:8080", "1.2.3.4"},
      {"1.2.3.4", "1.2.3.4"},
      {"user:pass@:8080", ""},
      {"a@b@1.2.3.4:80", "b@1.2.3.4"},
      {"[::1]:8080", "["},
      {" https://proxy.example:3128 ", "proxy.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractIP(c.input), c.expected) << "input: " << c.input;
}

TEST(ProxyEntry, ProbeUrlParsesOrRefuses) {
  const Case parsed[] = {
      {"1.2.3.4:8080", "http://1.2.3.4:8080"},
      {"host.example:3128", "http://host.example:3128"},
      {"1.2.3.4:", "http://1.2.3.4:"},
      {"[::1]:8080", "http://[::1]:8080"},
      // Credentials end at the last "@"; escapes are decoded and written again.
      {"us@er:p:ss@1.2.3.4:80", "http://us%40er:p%3Ass@1.2.3.4:80"},
      {"u%41:p%2F@1.2.3.4:80", "http://uA:p%2F@1.2.3.4:80"},
      {":secret@1.2.3.4:80", "http://:secret@1.2.3.4:80"},
      {"1.2.3.4:80/path?q#f", "http://1.2.3.4:80"},
  };
  for (const auto& c : parsed) {
    auto url = probeProxyUrl(c.input);
    ASSERT_TRUE(url) << "input: " << c.input;
    EXPECT_EQ(*url, c.expected) << "input: " << c.input;
  }
  const std::string refused[] = {
      "1.2.3.4:80a", "1.2.3.4:-1", "bad host:80", " 1.2.3.4:80", "bad{host}:80", "a|b:80", "1.2.3.4:80%zz",
      "u%zz:p@1.2.3.4:80", "u%4:p@1.2.3.4:80", "us er:p@1.2.3.4:80", "usér:p@1.2.3.4:80", "1.2.3.4:80\n",
      "1.2.3.4\t:80", "[::1:80",
  };
  for (const auto& entry : refused) EXPECT_FALSE(probeProxyUrl(entry)) << "input: " << entry;
}

TEST(ProxyEntry, ValidUtf8ReplacesStrayBytesOnly) {
  EXPECT_EQ(toValidUtf8("a\xff" "b\xe3\x80" "c"), "a\uFFFD" "b\uFFFD\uFFFD" "c");
  EXPECT_EQ(toValidUtf8("서울 \u2028"), "서울 \u2028");
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(toValidUtf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong
}
