#pragma once
// The client side of SOCKS5 (RFC 1928, with RFC 1929's user name and password) and SOCKS4/4a,
// without any I/O: builders of the requests and parsers of the replies, which say how many bytes
// they still need before they can judge. socks_handshake.hpp drives them over a stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/socks_errors.hpp"

namespace socks {

// Where a tunnel should lead: a name, an IPv4 address or an IPv6 address (without brackets).
struct Target {
  std::string host;
  uint16_t port = 0;
};

// SOCKS5 method numbers.
inline constexpr uint8_t kNoAuthentication = 0x00;
inline constexpr uint8_t kUserPassword = 0x02;
inline constexpr uint8_t kNoAcceptableMethod = 0xFF;

// The greeting: one method offered, user name and password when the upstream has credentials
// (they may carry a seller's session or country, which must not be dropped silently by a server
// that would also take no authentication), otherwise no authentication.
std::string greeting(bool withCredentials);

// RFC 1929's request. Each field is at most 255 bytes; a longer one is refused (credentialsUnusable).
Result<std::string> passwordRequest(std::string_view user, std::string_view password);

// A CONNECT request: a name as a name (address type 3, at most 255 bytes), never looked up here;
// an IPv4 or IPv6 address as such (types 1 and 4).
Result<std::string> connectRequest(const Target& target);

// A SOCKS4 CONNECT with `userId` (no NUL in it: credentialsUnusable). With `names` (SOCKS4a) a name goes to the server
// behind the marker address 0.0.0.1; without, only an IPv4 address is carried and a name or an
// IPv6 address is refused (socks4NeedsAddress), nothing being looked up.
Result<std::string> socks4Request(const Target& target, std::string_view userId, bool names);

// How far a reply has come. While `needMore` is non-zero that many more bytes must arrive before
// the reader can say more (a failure only may show in fewer: a wrong version in the first byte);
// once it is zero the reply is whole and `consumed` bytes long, and the bytes after it are no
// longer the handshake's. Readers ask for the bytes that show a failure first, so a server that
// refuses with a short reply is not waited for.
struct Progress {
  size_t needMore = 0;
  size_t consumed = 0;
  bool done() const { return needMore == 0; }
};

struct MethodReply {
  Progress progress;
  bool authenticate = false;  // the server chose user name and password
};
// The server's choice of method, for a greeting made with `withCredentials`. A refusal of every method
// is noAcceptableMethod; another version or a method not offered is malformedReply.
Result<MethodReply> readMethodReply(std::string_view bytes, bool withCredentials);

// RFC 1929's answer: status 0 lets the client in, anything else is credentialsRefused. Version 1
// as the RFC says, or 5 as some servers send.
Result<Progress> readPasswordReply(std::string_view bytes);

struct ConnectReply {
  Progress progress;
  std::string boundHost;  // the address the server connected from, read whole (types 1, 3 and 4)
  uint16_t boundPort = 0;
};
// The reply to CONNECT: code 0 is success; codes 1-8 fail with their SocksErrc, unassigned ones as
// generalFailure; a version other than 5 or an unknown address type is malformedReply. A failure
// is decided as soon as its code has arrived.
Result<ConnectReply> readConnectReply(std::string_view bytes);

// The SOCKS4 reply: 8 bytes, version 0 (4 from some servers); 90 grants, 91-93 fail with their
// SocksErrc, anything else is malformedReply.
Result<Progress> readSocks4Reply(std::string_view bytes);

}  // namespace socks
