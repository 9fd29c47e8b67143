#pragma once
#include <string_view>

#include "local_proxy/net.hpp"

namespace proxy {

// Answers a failure with `status`, a plain-text body of `text` and a line feed.
task<error_code> writeErrorReply(tcp::socket& client, http::status status, std::string_view text, bool keepAlive);

}  // namespace proxy
