#pragma once
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "local_proxy/net.hpp"

namespace proxy {

// The token of the X-Corvane-Error header (common/proxy_error_header.hpp) that names `code`: one
// of the proxy's own failures, a refused connection, or any other failure of the network.
std::string_view errorToken(const std::error_code& code);

// Answers a failure with `status`, a plain-text body of the error's detail and a line feed, and
// the error's token in the X-Corvane-Error header. Callers pass a named Error (or a function's
// result): g++ 12 destroys a braced temporary inside a co_await expression twice. An answer to a
// HEAD (`toHead`) has the same head and no body: the client reads none, and the next answer on the
// connection would otherwise be taken from the middle of that text.
task<error_code> writeErrorReply(tcp::socket& client, http::status status, Error error, bool keepAlive,
                                 bool toHead = false);

}  // namespace proxy
