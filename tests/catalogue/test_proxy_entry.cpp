#include <gtest/gtest.h>

#include "catalogue/catalogue_errors.hpp"
#include "catalogue/proxy_entry.hpp"
#include "common/utf8.hpp"

namespace {

struct Case {
  std::string input;
  std::string expected;
};

}  // namespace

TEST(ProxyEntry, ExtractIPTakesHostPart) {
  const Case cases[] = {
      {"user:pass@1.2.3.4:8080", "1.2.3.4"},
      {"http://1.2.3.4:8080", "1.2.3.4"},
      {"1.2.3.4", "1.2.3.4"},
      {"user:pass@:8080", ""},
      // Credentials reach to the last "@", as wherever an entry is used.
      {"a@b@1.2.3.4:80", "1.2.3.4"},
      {"[::1]:8080", "["},
      {" https://proxy.example:3128 ", "proxy.example"},
      {"SOCKS5://u:p@proxy.example:1080", "proxy.example"},
      {"socks4a://192.0.2.1:1080:u:p", "192.0.2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractIP(c.input), c.expected) << "input: " << c.input;
}

TEST(ProxyEntry, NormalisedFormKeepsTheKindAndRewritesTheSellerForm) {
  const Case cases[] = {
      {"  http://1.2.3.4:8080 \t", "1.2.3.4:8080"},
      {"HTTP://1.2.3.4:8080", "1.2.3.4:8080"},
      {"\r\n1.2.3.4:8080/\r\n", "1.2.3.4:8080/"},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"\u00a01.2.3.4:8080\u3000\u2028", "1.2.3.4:8080"},
      // A stray byte is no white space and stops the trim.
      {"\xa0 1.2.3.4:8080 \xe3", "\xa0 1.2.3.4:8080 \xe3"},
      {"http://", ""},
      {"  ", ""},
      {"https://u:p@1.2.3.4:8080", "https://u:p@1.2.3.4:8080"},
      {"SOCKS5://u:p@1.2.3.4:1080", "socks5://u:p@1.2.3.4:1080"},
      {"socks5h://1.2.3.4:1080", "socks5h://1.2.3.4:1080"},
      {"Socks4://1.2.3.4:1080", "socks4://1.2.3.4:1080"},
      {"ftp://1.2.3.4:21", "ftp://1.2.3.4:21"},  // no kind: only trimmed
      // What is left of an HTTP entry must not read as a scheme of its own.
      {"http://https://1.2.3.4:8080", "http://https://1.2.3.4:8080"},
      {"http://s://a@1.2.3.4:80", "http://s://a@1.2.3.4:80"},
      {"u:a://b@1.2.3.4:80", "u:a://b@1.2.3.4:80"},
      // The seller form, behind any scheme.
      {"192.0.2.4:8080:alice:s3cret", "alice:s3cret@192.0.2.4:8080"},
      {" http://proxy.example:3128:u:pa:ss ", "u:pa:ss@proxy.example:3128"},  // the password keeps its colons
      {"socks5://proxy.example:1080:user-country-kr:pw", "socks5://user-country-kr:pw@proxy.example:1080"},
      {"h:80::", ":@h:80"},
      {"1.2.3.4:8080", "1.2.3.4:8080"},
      // Not the seller form: left as it is.
      {"u:p@h:80:x:y", "u:p@h:80:x:y"},
      {"h:port:u:p", "h:port:u:p"},
      {"h:0:u:p", "h:0:u:p"},
      {"h:70000:u:p", "h:70000:u:p"},
      {":80:u:p", ":80:u:p"},
      {"h:80:u", "h:80:u"},
      {"2001:db8::1:8080", "2001:db8::1:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseProxyEntry(c.input), c.expected) << "input: " << c.input;
}

TEST(ProxyEntry, ParsesAsTheLocalProxyReadsItsUpstream) {
  struct Parsed {
    std::string input;
    ProxyKind kind;
    std::string host;
    uint16_t port;
    std::string user, password;
    std::string url;  // what the HTTP client is given
  } parsed[] = {
      {"1.2.3.4:8080", ProxyKind::http, "1.2.3.4", 8080, "", "", "http://1.2.3.4:8080"},
      {" https://host.example:3128 ", ProxyKind::https, "host.example", 3128, "", "", "https://host.example:3128"},
      {"[::1]:8080", ProxyKind::http, "::1", 8080, "", "", "http://[::1]:8080"},
      {"1.2.3.4:80/path?q#f", ProxyKind::http, "1.2.3.4", 80, "", "", "http://1.2.3.4:80"},
      // Credentials end at the last "@"; escapes are decoded and written again.
      {"us@er:p:ss@1.2.3.4:80", ProxyKind::http, "1.2.3.4", 80, "us@er", "p:ss", "http://us%40er:p%3Ass@1.2.3.4:80"},
      {"u:p@a:1/x@b:2", ProxyKind::http, "b", 2, "u", "p@a:1/x", "http://u:p%40a%3A1%2Fx@b:2"},
      {"u%41:p%2F@1.2.3.4:80", ProxyKind::http, "1.2.3.4", 80, "uA", "p/", "http://uA:p%2F@1.2.3.4:80"},
      {"u%zz:p@1.2.3.4:80", ProxyKind::http, "1.2.3.4", 80, "u%zz", "p", "http://u%25zz:p@1.2.3.4:80"},  // a stray "%"
      {":secret@1.2.3.4:80", ProxyKind::http, "1.2.3.4", 80, "", "secret", "http://:secret@1.2.3.4:80"},
      {"us er:p@1.2.3.4:80", ProxyKind::http, "1.2.3.4", 80, "us er", "p", "http://us%20er:p@1.2.3.4:80"},
      {"192.0.2.4:8080:alice:s3cret", ProxyKind::http, "192.0.2.4", 8080, "alice", "s3cret",
       "http://alice:s3cret@192.0.2.4:8080"},
      // Each kind with the scheme the HTTP client speaks it by: socks5 as socks5h, so the probe
      // never looks a name up itself.
      {"socks5://u:p@h.example:1080", ProxyKind::socks5, "h.example", 1080, "u", "p", "socks5h://u:p@h.example:1080"},
      {"SOCKS5H://h.example:1080", ProxyKind::socks5h, "h.example", 1080, "", "", "socks5h://h.example:1080"},
      {"socks4a://h.example:1080", ProxyKind::socks4a, "h.example", 1080, "", "", "socks4a://h.example:1080"},
      {"socks4://192.0.2.1:1080", ProxyKind::socks4, "192.0.2.1", 1080, "", "", "socks4://192.0.2.1:1080"},
      {"socks5://h.example:1080:us%er:pw", ProxyKind::socks5, "h.example", 1080, "us%er", "pw",
       "socks5h://us%25er:pw@h.example:1080"},
  };
  for (const auto& c : parsed) {
    auto entry = parseProxyEntry(c.input);
    ASSERT_TRUE(entry) << "input: " << c.input << ": " << entry.error().detail;
    EXPECT_EQ(entry->kind, c.kind) << c.input;
    EXPECT_EQ(entry->host, c.host) << c.input;
    EXPECT_EQ(entry->port, c.port) << c.input;
    EXPECT_EQ(entry->user, c.user) << c.input;
    EXPECT_EQ(entry->password, c.password) << c.input;
    EXPECT_EQ(proxyUrlOf(*entry), c.url) << c.input;
  }
  const std::string refused[] = {
      "",
      "  ",
      "http://",
      "1.2.3.4",
      "1.2.3.4:",
      "1.2.3.4:0",
      "1.2.3.4:65536",
      "1.2.3.4:80a",
      "1.2.3.4:-1",
      "my proxy 127.0.0.1",
      "bad host:80",
      "bad{host}:80",
      "a|b:80",
      "1.2.3.4:80%zz",
      "1.2.3.4\t:80",
      "[::1:80",
      "u:p@:8080",
      "ftp://h:1",
      "socks5://h",
      "h:80:u",
      "usér@h\xc3:1",
  };
  for (const auto& entry : refused) {
    auto result = parseProxyEntry(entry);
    ASSERT_FALSE(result) << "input: " << entry;
    EXPECT_EQ(result.error().code, CatalogueErrc::notAProxyEntry) << entry;
  }
}

TEST(ProxyEntry, ValidUtf8ReplacesStrayBytesOnly) {
  EXPECT_EQ(toValidUtf8("a\xff"
                        "b\xe3\x80"
                        "c"),
            "a\uFFFD"
            "b\uFFFD\uFFFD"
            "c");
  EXPECT_EQ(toValidUtf8("서울 \u2028"), "서울 \u2028");
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(toValidUtf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong
}
