#pragma once
// The names every unit of the local proxy speaks in. Every coroutine of the proxy runs on the
// event loop of one worker thread.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
template <class T>
using task = asio::awaitable<T>;

// Completion token for awaiting an operation whose error comes back as a value (the first element
// of a tuple) instead of being thrown.
inline constexpr auto withErrorCode = asio::as_tuple(asio::use_awaitable);

// Closes a socket whose close outcome does not matter (torn down, timed out, cut).
inline void closeSocket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

}  // namespace proxy
