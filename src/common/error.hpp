#pragma once
#include <expected>
#include <string>

// A failure as the user or the caller sees it: its text.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}
