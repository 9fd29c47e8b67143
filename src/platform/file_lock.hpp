#pragma once
#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace platform {

// An exclusive advisory lock on a lock file, held until the object is destroyed. It excludes
// other processes and other threads of this one alike; the lock file itself stays (it holds
// nothing). Programs that do not take the lock are not held back.
class FileLock {
 public:
  // Creates the lock file when it is missing (readable by its owner only) and waits for the lock.
  static Result<FileLock> acquire(const std::filesystem::path& lockFile);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  // A descriptor, or on Windows a HANDLE; -1 for none.
  explicit FileLock(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

}  // namespace platform
