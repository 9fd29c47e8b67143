#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace platform {

// A file made anew: whatever had its name is removed first, and the file is then created
// exclusively without following a symbolic link. In a temporary directory shared with other
// users, no one else can then hold the file open or point its name elsewhere.
class FreshFile {
 public:
  // `mode` as for open(2); the process's umask applies.
  static Result<FreshFile> create(const std::filesystem::path& path, unsigned mode);
  FreshFile(FreshFile&& other) noexcept;
  FreshFile& operator=(FreshFile&&) = delete;
  ~FreshFile();

  Result<void> write(std::string_view bytes);
  Result<void> close();

 private:
  // A descriptor, or on Windows a HANDLE; -1 for none.
  FreshFile(std::filesystem::path path, std::intptr_t fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  std::intptr_t fd_ = -1;
};

// Creates `path` afresh with `bytes` as its whole content.
Result<void> writeFreshFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace platform
