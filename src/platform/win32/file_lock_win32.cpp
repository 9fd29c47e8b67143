#include "platform/file_lock.hpp"

#include <utility>

#include "platform/win32/wide_text.hpp"

namespace platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& lockFile) {
  Handle file(CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return failWindows(GetLastError(), "open", lockFile);
  // A lock on the file's first byte, waited for. Windows locks are per handle, so two threads of
  // this process exclude each other too.
  OVERLAPPED at{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    return failWindows(GetLastError(), "lock", lockFile);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

}  // namespace platform
