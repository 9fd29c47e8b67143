/*
 * Gives SocksErrc its std::error_category and its header tokens. kTokens pairs each of the 17
 * codes with a proxy_error_token text, and both socksErrorToken and socksErrcOfToken search it
 * linearly. The two stay inverse as long as each code and each token appears once. SocksCategory
 * supplies the category name and an English message for each code. socksCategory returns one
 * function-local static instance, which make_error_code uses so that every error_code shares the
 * same category object.
 */
#include "common/socks_errors.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/proxy_error_header.hpp"

namespace {

namespace token = proxy_error_token;

// The array size must match the entry count; with fewer entries the rest would be
// value-initialized pairs.
constexpr std::array<std::pair<SocksErrc, std::string_view>, 17> kTokens = {{
    {SocksErrc::noAcceptableMethod, token::socksNoAcceptableMethod},
    {SocksErrc::credentialsRefused, token::socksCredentialsRefused},
    {SocksErrc::credentialsUnusable, token::socksCredentialsUnusable},
    {SocksErrc::socks4NeedsAddress, token::socks4NeedsAddress},
    {SocksErrc::malformedReply, token::socksMalformedReply},
    {SocksErrc::truncatedReply, token::socksTruncatedReply},
    {SocksErrc::generalFailure, token::socksGeneralFailure},
    {SocksErrc::notAllowed, token::socksNotAllowed},
    {SocksErrc::networkUnreachable, token::socksNetworkUnreachable},
    {SocksErrc::hostUnreachable, token::socksHostUnreachable},
    {SocksErrc::connectionRefused, token::socksConnectionRefused},
    {SocksErrc::ttlExpired, token::socksTtlExpired},
    {SocksErrc::commandNotSupported, token::socksCommandNotSupported},
    {SocksErrc::addressTypeNotSupported, token::socksAddressTypeNotSupported},
    {SocksErrc::socks4Rejected, token::socks4Rejected},
    {SocksErrc::socks4IdentUnreachable, token::socks4IdentUnreachable},
    {SocksErrc::socks4IdentMismatch, token::socks4IdentMismatch},
}};

class SocksCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "SOCKS"; }
  // Values outside the enum match no case and fall through to the generic message after the
  // switch.
  std::string message(int value) const override {
    switch (static_cast<SocksErrc>(value)) {
      case SocksErrc::noAcceptableMethod: return "SOCKS server accepts none of the offered authentication methods";
      case SocksErrc::credentialsRefused: return "SOCKS server refused the user name and password";
      case SocksErrc::credentialsUnusable: return "credentials the SOCKS protocol cannot carry";
      case SocksErrc::socks4NeedsAddress: return "SOCKS4 carries only IPv4 addresses";
      case SocksErrc::malformedReply: return "malformed SOCKS reply";
      case SocksErrc::truncatedReply: return "SOCKS reply cut short";
      case SocksErrc::generalFailure: return "general SOCKS server failure";
      case SocksErrc::notAllowed: return "connection not allowed by ruleset";
      case SocksErrc::networkUnreachable: return "network unreachable";
      case SocksErrc::hostUnreachable: return "host unreachable";
      case SocksErrc::connectionRefused: return "connection refused";
      case SocksErrc::ttlExpired: return "TTL expired";
      case SocksErrc::commandNotSupported: return "command not supported";
      case SocksErrc::addressTypeNotSupported: return "address type not supported";
      case SocksErrc::socks4Rejected: return "request rejected or failed";
      case SocksErrc::socks4IdentUnreachable: return "request rejected: the SOCKS server cannot reach the client's identd";
      case SocksErrc::socks4IdentMismatch: return "request rejected: identd reports another user id";
    }
    return "unknown SOCKS error";
  }
};

}  // namespace

const std::error_category& socksCategory() {
  // Built once on first call, with thread-safe initialization of function-local statics; the
  // returned reference stays valid for the program's life.
  static const SocksCategory category;
  return category;
}

std::string_view socksErrorToken(SocksErrc code) {
  for (const auto& [c, t] : kTokens) {
    if (c == code) return t;
  }
  // A code with no table entry maps to the generic network token.
  return token::network;
}

std::optional<SocksErrc> socksErrcOfToken(std::string_view text) {
  for (const auto& [c, t] : kTokens) {
    // Exact, case-sensitive match against the header text.
    if (t == text) return c;
  }
  return std::nullopt;
}
