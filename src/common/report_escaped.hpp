#pragma once
// Tasks and threads report an exception that escapes them once on standard error instead of
// letting it vanish (or end the process).
#include <exception>
#include <string>
#include <utility>

// Writes "corvane: error in <what>: <exception text>" to standard error.
void reportEscapedException(const std::string& what, std::exception_ptr e);

// The completion handler for a task started with co_spawn that returns nothing.
inline auto reportEscaped(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (e) reportEscapedException(what, e);
  };
}

// Runs `body` (the whole of a thread), reporting what escapes it.
template <class Body>
void runReportingEscapes(const std::string& what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    reportEscapedException(what, std::current_exception());
  }
}
