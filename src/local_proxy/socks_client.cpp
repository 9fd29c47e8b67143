/*
 * Builds the client-side messages of the SOCKS5 and SOCKS4/4a handshakes and parses the server's
 * replies, as pure byte work with no socket in sight. Each builder returns the bytes to send, or
 * an error for a target or credentials the protocol cannot carry. Each reader takes whatever bytes
 * have arrived so far and fails as soon as a byte is wrong. Otherwise it reports how many more
 * bytes it needs, or, once the whole reply is there, how long that reply was. The SOCKS5 exchange
 * runs greeting, method reply, password request and reply when credentials were offered, then
 * connect request and reply.
 */
#include "local_proxy/socks_client.hpp"

#include <boost/asio/ip/address.hpp>

namespace socks {
namespace {

constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kVersion4 = 4;
constexpr uint8_t kPasswordVersion = 1;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIPv6 = 4;
constexpr uint8_t kSocks4Granted = 90;
constexpr size_t kMaxField = 255;

// Cast to unsigned so that bytes above 127 compare with the constants as protocol values.
uint8_t byteAt(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// Network byte order, high byte first: port 443 goes out as 0x01 0xBB.
void putPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// One length byte precedes the field, so callers check the size against kMaxField before calling.
void putField(std::string& out, std::string_view field) {
  out.push_back(static_cast<char>(field.size()));
  out.append(field);
}

// Two lowercase hex digits from the high and low nibble: 171 gives "0xab".
std::string hexByte(uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// The first member is how many more bytes are needed and the second the length of the complete
// reply: needs(5, 2) gives {3, 0}, while needs(2, 3) gives {0, 2}.
Progress needs(size_t total, size_t have) { return total > have ? Progress{total - have, 0} : Progress{0, total}; }

struct Literal {
  bool v4 = false;
  bool v6 = false;
  boost::asio::ip::address address;
};

// A host that does not parse as an address leaves both flags false, and the callers send it as a
// name.
Literal literalOf(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return {};
  return {address.is_v4(), address.is_v6(), address};
}

}  // namespace

std::string greeting(bool withCredentials) {
  // Version, a count of one method, and the only method offered, so the server's choice can be
  // checked against it.
  return {static_cast<char>(kVersion5), 1, static_cast<char>(withCredentials ? kUserPassword : kNoAuthentication)};
}

Result<std::string> passwordRequest(std::string_view user, std::string_view password) {
  if (user.size() > kMaxField || password.size() > kMaxField) {
    return fail(SocksErrc::credentialsUnusable, "SOCKS5 user name and password are each at most 255 bytes; the " +
                                                   std::string(user.size() > kMaxField ? "user name" : "password") +
                                                   " has more");
  }
  // The subnegotiation version, then the user name and the password, each with its length byte.
  std::string out(1, static_cast<char>(kPasswordVersion));
  putField(out, user);
  putField(out, password);
  return out;
}

Result<std::string> connectRequest(const Target& target) {
  // Version, command and the reserved zero byte, then the address type, the address and the port.
  std::string out{static_cast<char>(kVersion5), static_cast<char>(kConnect), 0};
  Literal literal = literalOf(target.host);
  if (literal.v4) {
    out.push_back(static_cast<char>(kAddressIPv4));
    auto bytes = literal.address.to_v4().to_bytes();
    out.append(bytes.begin(), bytes.end());
  } else if (literal.v6) {
    out.push_back(static_cast<char>(kAddressIPv6));
    auto bytes = literal.address.to_v6().to_bytes();
    out.append(bytes.begin(), bytes.end());
  } else {
    // The name's length must fit its one length byte, and an empty name is refused.
    if (target.host.empty() || target.host.size() > kMaxField) {
      return fail(CommonErrc::invalidInput,
                  "a SOCKS5 target name has 1 to 255 bytes, not " + std::to_string(target.host.size()));
    }
    out.push_back(static_cast<char>(kAddressName));
    putField(out, target.host);
  }
  putPort(out, target.port);
  return out;
}

Result<std::string> socks4Request(const Target& target, std::string_view userId, bool names) {
  // The user id ends at the NUL appended after it, so a NUL inside it would end it early.
  if (userId.find('\0') != std::string_view::npos) {
    return fail(SocksErrc::credentialsUnusable, "a SOCKS4 user id cannot hold a NUL byte");
  }
  std::string out{static_cast<char>(kVersion4), static_cast<char>(kConnect)};
  putPort(out, target.port);
  Literal literal = literalOf(target.host);
  if (literal.v4) {
    auto bytes = literal.address.to_v4().to_bytes();
    out.append(bytes.begin(), bytes.end());
    out.append(userId);
    out.push_back('\0');
    return out;
  }
  if (!names || literal.v6) {
    std::string what = literal.v6 ? "an IPv6 address" : "a name";
    std::string hint = literal.v6 ? "" : "; use socks4a:// to send names";
    return fail(SocksErrc::socks4NeedsAddress, "SOCKS4 carries only IPv4 addresses, not " + what + " (" +
                                                   target.host + ")" + hint);
  }
  // The SOCKS4a form: an address 0.0.0.x with a nonzero last byte tells the server that a
  // NUL-terminated name follows the user id.
  out.append({0, 0, 0, 1});
  out.append(userId);
  out.push_back('\0');
  out.append(target.host);
  out.push_back('\0');
  return out;
}

Result<MethodReply> readMethodReply(std::string_view bytes, bool withCredentials) {
  // The version is checked once the first byte is in, so a reply that is not SOCKS5 fails without
  // waiting for a second byte.
  if (bytes.size() >= 1 && byteAt(bytes, 0) != kVersion5) {
    return fail(SocksErrc::malformedReply, "SOCKS5 method reply of version " + std::to_string(byteAt(bytes, 0)));
  }
  if (bytes.size() < 2) return MethodReply{needs(2, bytes.size())};
  uint8_t method = byteAt(bytes, 1);
  if (method == kNoAcceptableMethod) {
    return fail(SocksErrc::noAcceptableMethod,
                withCredentials ? "the SOCKS5 server does not take a user name and password"
                                : "the SOCKS5 server wants authentication; give a user name and password");
  }
  uint8_t offered = withCredentials ? kUserPassword : kNoAuthentication;
  // Only one method was offered, so any other choice is treated as a malformed reply.
  if (method != offered) {
    return fail(SocksErrc::malformedReply, "the SOCKS5 server chose method " + hexByte(method) + ", which was not offered");
  }
  return MethodReply{{0, 2}, withCredentials};
}

Result<Progress> readPasswordReply(std::string_view bytes) {
  // Either 1 or 5 is taken as the first byte.
  if (bytes.size() >= 1 && byteAt(bytes, 0) != kPasswordVersion && byteAt(bytes, 0) != kVersion5) {
    return fail(SocksErrc::malformedReply, "SOCKS5 authentication reply of version " + std::to_string(byteAt(bytes, 0)));
  }
  if (bytes.size() < 2) return needs(2, bytes.size());
  if (byteAt(bytes, 1) != 0) {
    return fail(SocksErrc::credentialsRefused,
                "the SOCKS5 server refused the user name and password (status " + std::to_string(byteAt(bytes, 1)) + ")");
  }
  return Progress{0, 2};
}

Result<ConnectReply> readConnectReply(std::string_view bytes) {
  static constexpr SocksErrc kReplyCodes[] = {
      SocksErrc::generalFailure,     SocksErrc::notAllowed, SocksErrc::networkUnreachable,
      SocksErrc::hostUnreachable,    SocksErrc::connectionRefused, SocksErrc::ttlExpired,
      SocksErrc::commandNotSupported, SocksErrc::addressTypeNotSupported,
  };
  if (bytes.size() >= 1 && byteAt(bytes, 0) != kVersion5) {
    return fail(SocksErrc::malformedReply, "SOCKS5 reply of version " + std::to_string(byteAt(bytes, 0)));
  }
  if (bytes.size() >= 2 && byteAt(bytes, 1) != 0) {
    uint8_t code = byteAt(bytes, 1);
    // Codes 1 to 8 map to the table in order, so code 5 gives kReplyCodes[4], connectionRefused; a
    // higher code falls back to generalFailure.
    SocksErrc errc = code <= std::size(kReplyCodes) ? kReplyCodes[code - 1] : SocksErrc::generalFailure;
    return fail(errc, "SOCKS5 server: " + make_error_code(errc).message() + " (reply " + std::to_string(code) + ")");
  }
  // Two bytes show a failure; five the length of any reply (the shortest, a name of no byte, has 7).
  if (bytes.size() < 2) return ConnectReply{needs(2, bytes.size())};
  if (bytes.size() < 5) return ConnectReply{needs(5, bytes.size())};
  size_t addressLength = 0;
  // Byte 3 gives the address type; byte 4 is the first byte of the address or, for a name, its
  // length.
  switch (byteAt(bytes, 3)) {
    case kAddressIPv4: addressLength = 4; break;
    case kAddressIPv6: addressLength = 16; break;
    case kAddressName: addressLength = 1 + byteAt(bytes, 4); break;
    default:
      return fail(SocksErrc::malformedReply, "SOCKS5 reply with address type " + std::to_string(byteAt(bytes, 3)));
  }
  // Version, status, reserved and type bytes, then the address and the port: 10 bytes for IPv4, 22
  // for IPv6, and 18 for an 11-byte name (4 + 12 + 2).
  size_t total = 4 + addressLength + 2;
  if (bytes.size() < total) return ConnectReply{needs(total, bytes.size())};
  ConnectReply reply{{0, total}};
  std::string_view address = bytes.substr(4, addressLength);
  if (byteAt(bytes, 3) == kAddressName) {
    // Skips the length byte at the front of the name.
    reply.boundHost = std::string(address.substr(1));
  } else if (addressLength == 4) {
    boost::asio::ip::address_v4::bytes_type raw;
    std::copy(address.begin(), address.end(), raw.begin());
    reply.boundHost = boost::asio::ip::address_v4(raw).to_string();
  } else {
    boost::asio::ip::address_v6::bytes_type raw;
    std::copy(address.begin(), address.end(), raw.begin());
    reply.boundHost = boost::asio::ip::address_v6(raw).to_string();
  }
  // The last two bytes of the reply, high byte first.
  reply.boundPort = static_cast<uint16_t>(byteAt(bytes, total - 2) << 8 | byteAt(bytes, total - 1));
  return reply;
}

Result<Progress> readSocks4Reply(std::string_view bytes) {
  if (bytes.size() >= 1 && byteAt(bytes, 0) != 0 && byteAt(bytes, 0) != kVersion4) {
    return fail(SocksErrc::malformedReply, "SOCKS4 reply of version " + std::to_string(byteAt(bytes, 0)));
  }
  if (bytes.size() >= 2 && byteAt(bytes, 1) != kSocks4Granted) {
    uint8_t code = byteAt(bytes, 1);
    // Codes 91 to 93 are the SOCKS4 refusals; any other code that is not 90 counts as malformed.
    SocksErrc errc = code == 91   ? SocksErrc::socks4Rejected
                     : code == 92 ? SocksErrc::socks4IdentUnreachable
                     : code == 93 ? SocksErrc::socks4IdentMismatch
                                  : SocksErrc::malformedReply;
    return fail(errc, "SOCKS4 server: " + make_error_code(errc).message() + " (reply " + std::to_string(code) + ")");
  }
  // A granted SOCKS4 reply has 8 bytes. With fewer than 2 bytes in, only 2 are asked for, because
  // the status could still be a refusal. Three bytes give {5, 0}, and 8 or more give {0, 8}.
  return needs(bytes.size() < 2 ? 2 : 8, bytes.size());
}

}  // namespace socks
