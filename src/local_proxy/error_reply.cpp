#include "local_proxy/error_reply.hpp"

#include <string>

namespace proxy {

task<error_code> writeErrorReply(tcp::socket& client, http::status status, std::string_view text, bool keepAlive) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(client, res, withErrorCode);
  co_return ec;
}

}  // namespace proxy
