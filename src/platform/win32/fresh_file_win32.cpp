/*
 * Makes a file anew at a path. Whatever is there is removed first: a plain file, or a link as
 * itself, while a real directory is refused. The file is then made with CREATE_NEW, so a name that
 * appears in between makes creation fail rather than open it. A FreshFile owns the handle as an
 * integer, with -1 meaning none. write pushes out every byte, close releases the handle and
 * reports failure, and writeFreshFile chains create, write and close.
 */
#include "platform/fresh_file.hpp"

#include "platform/win32/wide_text.hpp"

namespace platform {

namespace {

HANDLE handleOf(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

Result<FreshFile> FreshFile::create(const std::filesystem::path& path, unsigned mode) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // A junction or directory link has both flags and passes on to be removed as a link.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail(std::make_error_code(std::errc::is_a_directory), "remove " + pathText(path) + ": Is a directory");
  }
  // A link is removed itself, never what it points to.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // The read-only attribute is cleared first because DeleteFileW refuses read-only files.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    // A name that vanished meanwhile counts as removed.
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return failWindows(GetLastError(), "remove", path);
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // For example, mode 0444 gives 0444 & 0222 == 0, so the file is created read-only.
  if ((mode & 0222) == 0) flags |= FILE_ATTRIBUTE_READONLY;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failWindows(GetLastError(), "open", path);
  return FreshFile(path, reinterpret_cast<std::intptr_t>(file));
}

FreshFile::FreshFile(FreshFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

FreshFile::~FreshFile() {
  if (fd_ != -1) CloseHandle(handleOf(fd_));
}

Result<void> FreshFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call; a short write leaves the rest
    // for the next round.
    DWORD chunk = DWORD(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handleOf(fd_), bytes.data(), chunk, &n, nullptr)) return failWindows(GetLastError(), "write", path_);
    bytes.remove_prefix(n);
  }
  return {};
}

Result<void> FreshFile::close() {
  // fd_ is cleared before closing, so the destructor never closes the handle again, even when
  // CloseHandle fails.
  std::intptr_t fd = fd_;
  fd_ = -1;
  if (fd != -1 && !CloseHandle(handleOf(fd))) return failWindows(GetLastError(), "close", path_);
  return {};
}

Result<void> writeFreshFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto file = FreshFile::create(path, mode);
  if (!file) return std::unexpected(file.error());
  // On a failed write the destructor closes the handle, and the partly written file stays.
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

}  // namespace platform
