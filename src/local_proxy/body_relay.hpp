#pragma once
// Message bodies of plain forwarding, relayed piece by piece from one stream to another, and the
// response head fitted to the framing the client gets.
#include <cstddef>
#include <string>

#include "local_proxy/net.hpp"
#include "local_proxy/proxy_copy.hpp"
#include "local_proxy/proxy_message.hpp"

namespace proxy {

inline constexpr size_t kBodyChunk = 64 * 1024;
// For a response head, and for what the parser may leave unconsumed inside a body (a chunk-size
// line or a trailer), where it has no bound of its own.
inline constexpr size_t kHeadLimit = 64 * 1024;

enum class RelayEnd { done, readFailed, writeFailed };
struct Relayed {
  RelayEnd end;
  error_code ec;
  bool prefixSent = false;
};

// How a body reaches the other side.
enum class Framing {
  asIs,         // the raw bytes, framing included
  chunkEncode,  // a body that ends with the connection, put into chunks
  dechunk,      // the data of a chunked body, ending with the connection (HTTP/1.0 clients)
};

// Relays the rest of the message whose head `parser` has read, from `inBuffer` and then `in`,
// each piece written before the next is read. `prefix` (the head) goes out with the first piece,
// or alone when no body byte is there yet.
// Instantiated for requests from the client socket to each outbound stream, and for answers back.
template <class In, class Out, bool isRequest>
task<Relayed> relayBody(In& in, beast::flat_buffer& inBuffer, HeadParser<isRequest>& parser, Out& out,
                        std::string prefix, Framing framing, CopyScratch& scratch);

// The head the client gets: the origin's code with this server's reason phrase and every field in
// order, with the transfer codings fitted to `framing`.
std::string clientHead(const ResponseHead& in, Framing framing);

}  // namespace proxy
