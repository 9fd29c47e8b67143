#include "catalogue/proxy_entry.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool allowedInUserinfo(char c) { return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos; }

bool allowedInHost(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || isAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Host and optional ":port" of an authority; the bracketed form allows colons inside.
bool validHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return false;
    host = hostPort.substr(0, close + 1);
    port = hostPort.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon);
  }
  if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), isDigit)) return false;
  if (!std::all_of(host.begin(), host.end(), allowedInHost)) return false;
  return percentDecode(host).has_value();
}

}  // namespace

std::string stripScheme(std::string_view entry) {
  std::string_view text = trimUnicodeSpace(entry);
  if (text.starts_with("http://")) text.remove_prefix(7);
  if (text.starts_with("https://")) text.remove_prefix(8);
  return std::string(text);
}

std::string extractIP(std::string_view entry) {
  std::string text = stripScheme(entry);
  std::string_view rest = text;
  if (size_t at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> probeProxyUrl(std::string_view entry) {
  auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::any_of(entry.begin(), entry.end(), isControl)) return std::nullopt;
  if (!percentDecode(entry)) return std::nullopt;

  std::string_view authority = entry.substr(0, entry.find_first_of("/?#"));
  std::string_view hostPort = authority, userinfo;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    if (!std::all_of(userinfo.begin(), userinfo.end(), allowedInUserinfo)) return std::nullopt;
  }
  if (!validHostPort(hostPort)) return std::nullopt;

  std::string url = "http://";
  if (at != std::string_view::npos) {
    size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    url += percentEncode(*user);
    if (colon != std::string_view::npos) url += ":" + percentEncode(*percentDecode(userinfo.substr(colon + 1)));
    url += "@";
  }
  url += hostPort;
  return url;
}
