/*
 * Creates a file anew, removing whatever stood at the path first, and writes it through a
 * FreshFile that owns the descriptor; writeFreshFile chains create, write and close.
 */
#include "platform/fresh_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errno_error.hpp"

namespace platform {

Result<FreshFile> FreshFile::create(const std::filesystem::path& path, unsigned mode) {
  // Removing first lets O_EXCL succeed below; O_EXCL with O_NOFOLLOW then refuses any file or link
  // that appears at the path in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno(errno, "remove", path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failErrno(errno, "open", path);
  return FreshFile(path, fd);
}

FreshFile::FreshFile(FreshFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

FreshFile::~FreshFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FreshFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "write", path_);
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

Result<void> FreshFile::close() {
  // The field is cleared before closing, so the destructor never closes the descriptor again, even
  // when close fails.
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return failErrno(errno, "close", path_);
  return {};
}

Result<void> writeFreshFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto file = FreshFile::create(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

}  // namespace platform
