// URL parsing as the local proxy and the catalogue use it, with the properties callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool isHostByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos;
}

void checkUrl(const Url& url) {
  check(isUrlScheme(url.scheme));
  check(!url.host.empty());
  for (char c : url.host) check(isHostByte(c));  // nothing that could end a line or a request target
  check(url.pathAndQuery.starts_with('/'));
  check(url.pathAndQuery.find('#') == std::string::npos);
  check(url.hostPort.find_first_of("/?#@") == std::string::npos);
  if (url.hasPort) check(url.portOrDefault() == url.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (auto url = parseUrl(text)) checkUrl(*url);
  if (auto url = parseProxyUrl(text)) {
    checkUrl(*url);
    check(url->hostPort.find('@') == std::string::npos);
  }
  std::string decoded = percentDecode(text);
  check(decoded.size() <= text.size());
  if (auto port = parsePort(text)) check(std::to_string(*port).size() <= text.size());
  if (auto raw = base64Decode(text)) check(base64Decode(base64Encode(*raw)) == *raw);
  return 0;
}
