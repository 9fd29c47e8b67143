/*
 * Reads whole files and replaces files atomically. replaceFile writes the new content into a
 * hidden sibling named .NAME.XXXXXX in the same folder, syncs it and renames it over the target,
 * so readers see either the old file or the complete new one. removeStaleTemporaries deletes such
 * siblings left behind by an interrupted replace. Fd closes its descriptor on every early return
 * unless release() has handed it off.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/errno_error.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Owns one descriptor; a negative value means it holds none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readWholeFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failErrno(errno, "open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failErrno(errno, "stat", path);
  // Only regular files are read: a directory reports EISDIR and anything else, such as a fifo or
  // device, reports EINVAL.
  if (!S_ISREG(st.st_mode)) return failErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read", path);
  std::string content;
  // The size is only a hint: reading goes on until read returns 0, so a file that grows meanwhile
  // is still read whole.
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno, "read", path);
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

namespace {

fs::path folderOf(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// ".NAME." followed by mkstemp's six characters.
std::string temporaryPrefix(const fs::path& path) { return "." + path.filename().string() + "."; }
constexpr size_t kTemporarySuffixLength = 6;

}  // namespace

Result<void> replaceFile(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = folderOf(path);
  // For "/etc/app/conf.json" the pattern is "/etc/app/.conf.json.XXXXXX"; keeping it in the
  // target's folder lets the final rename stay on one filesystem.
  std::string pattern = (dir / (temporaryPrefix(path) + std::string(kTemporarySuffixLength, 'X'))).string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return failErrno(errno, "create temporary file for", path);
  fs::path temp = pattern;
  auto abandon = [&](const char* op) {
    auto error = failErrno(errno, op, temp);
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod");
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write");
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return abandon("sync");
  // The descriptor is released first, so Fd does not close it a second time; a failing close is
  // reported because it can mean the data never reached the file.
  if (::close(fd.release()) != 0) return abandon("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename");
  return {};
}

void removeStaleTemporaries(const fs::path& path) {
  std::string prefix = temporaryPrefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(folderOf(path), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only names of exactly the prefix plus six characters match, e.g. ".conf.json.a1B2c3" for
    // "conf.json".
    if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) continue;
    // is_regular_file follows links, so symlinks are checked separately and left alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace platform
