#pragma once
// How the POSIX layer reports a failed system call: errno's code, with "op path: " and the
// system's text for it as the detail.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace platform {

inline Error errnoError(int err, std::string_view op, const std::filesystem::path& path) {
  return systemError(err, std::string(op) + " " + path.string());
}

inline Error errnoError(int err, std::string_view op) { return systemError(err, std::string(op)); }

inline std::unexpected<Error> failErrno(int err, std::string_view op, const std::filesystem::path& path) {
  return std::unexpected(errnoError(err, op, path));
}

inline std::unexpected<Error> failErrno(int err, std::string_view op) { return std::unexpected(errnoError(err, op)); }

}  // namespace platform
