#pragma once
// Completion handlers for tasks started with co_spawn: an exception that escapes a task is
// reported once on standard error instead of vanishing.
#include <exception>
#include <string>

namespace proxy {

// Writes "corvane: error in <what>: <exception text>" to standard error.
void reportEscapedException(const std::string& what, std::exception_ptr e);

// The completion handler for a task that returns nothing.
inline auto reportEscaped(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (e) reportEscapedException(what, e);
  };
}

}  // namespace proxy
