#pragma once
// Text between the program (UTF-8) and the Windows API (UTF-16), and the Windows layer's errors.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path as UTF-8 text, whatever the code page.
std::string pathText(const std::filesystem::path& path);

// The error for a failed Windows call: the code as std::errc where one fits (so callers compare
// codes alike on every system), else the Windows code; the detail "op path: " and the system's text.
Error windowsError(DWORD code, std::string_view op, const std::filesystem::path& path);
Error windowsError(DWORD code, std::string_view op);

inline std::unexpected<Error> failWindows(DWORD code, std::string_view op, const std::filesystem::path& path) {
  return std::unexpected(windowsError(code, op, path));
}
inline std::unexpected<Error> failWindows(DWORD code, std::string_view op) {
  return std::unexpected(windowsError(code, op));
}

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform
