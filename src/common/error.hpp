#pragma once
#include <expected>
#include <string>
#include <system_error>
#include <utility>

// A failure: what kind (a code with its category, like Asio's error codes) and an English detail
// for tests and diagnostics. Which Korean sentence the user sees for a code is decided in one
// place, src/app/user_texts; the detail never decides it.
//
// Codes come from std::errc and the system category for operating-system failures, from
// Boost.Asio for network failures (boost::system::error_code converts to std::error_code), and
// from each subsystem's own enum (ProxyErrc, CatalogueErrc, BrowserErrc, UpdateErrc) for the
// failures that are the program's own.
struct Error {
  std::error_code code;
  std::string detail;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::error_code code, std::string detail) {
  return std::unexpected<Error>(Error{code, std::move(detail)});
}

// The program's own failures that belong to no subsystem.
enum class CommonErrc {
  invalidInput = 1,  // input from a caller or the user that cannot be used
  invalidAnswer,     // an answer from outside (a peer, a service, a file) that cannot be used
  outsideFailure,    // an outside request failed (libcurl's text in the detail)
  tooLarge,          // an outside answer exceeded its size limit
  cancelled,
};

const std::error_category& commonCategory();
inline std::error_code make_error_code(CommonErrc e) { return {static_cast<int>(e), commonCategory()}; }
template <>
struct std::is_error_code_enum<CommonErrc> : std::true_type {};

// The system error for errno value err, with "op path: " in front of its text.
inline Error systemError(int err, std::string context) {
  std::error_code code(err, std::system_category());
  return Error{code, context.empty() ? code.message() : std::move(context) + ": " + code.message()};
}
