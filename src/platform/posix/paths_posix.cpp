/*
 * Resolves per-user locations and prepares directories. Config and data folders follow the XDG
 * variables, with fallbacks under HOME. makeDirectories builds a path one element at a time,
 * makePrivateDirectory adds an owner and permission check on top of it, and checkOwnDirectory only
 * inspects an existing path without creating anything.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "platform/posix/errno_error.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

fs::path homeDir() {
  const char* home = std::getenv("HOME");
  return (home && *home) ? fs::path(home) : fs::path("/");
}

fs::path xdgDir(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  // The XDG rules ignore relative values.
  if (value && *value == '/') return fs::path(value);
  return homeDir() / fallbackUnderHome;
}

}  // namespace

Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec, "executable path: " + ec.message());
  return path;
}

fs::path tempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

fs::path configFolder() { return xdgDir("XDG_CONFIG_HOME", ".config") / "corvane"; }

// Data files share the config folder.
fs::path dataFileFolder() { return configFolder(); }

fs::path webDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share") / "corvane"; }

std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* pathEnv = std::getenv("PATH");
  std::stringstream dirs(pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return {};
}

bool mayReplaceFile(const fs::path& file) {
  // True when the file itself is writable, or when its folder allows creating and renaming
  // entries, which covers a missing or read-only file.
  return ::access(file.c_str(), W_OK) == 0 || ::access(file.parent_path().c_str(), W_OK | X_OK) == 0;
}

Result<void> makeDirectories(const fs::path& dir, fs::perms mode) {
  fs::path partial;
  // For "/a/b" the elements are "/", "a" and "b", so mkdir runs on "/", "/a" and "/a/b"; existing
  // ones report EEXIST and are skipped.
  for (const auto& element : dir) {
    partial /= element;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return failErrno(errno, "mkdir", partial);
    }
  }
  std::error_code ec;
  // EEXIST is also reported when a non-directory already sits at a path, so the final path is
  // checked to really be a directory.
  if (!fs::is_directory(dir, ec)) return failErrno(ENOTDIR, "mkdir", dir);
  return {};
}

Result<void> makePrivateDirectory(const fs::path& dir) {
  if (auto made = makeDirectories(dir, fs::perms::owner_all); !made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failErrno(errno, "stat", dir);
  // A directory that already exists but belongs to another user is refused rather than used.
  if (st.st_uid != ::geteuid()) {
    return fail(std::make_error_code(std::errc::permission_denied), dir.string() + " belongs to another user");
  }
  // Any group or other bit is removed; for example 0755 becomes 0700, while 0700 needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return failErrno(errno, "chmod", dir);
  }
  return {};
}

Result<void> checkOwnDirectory(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symlink at the path is reported as not a directory; a
  // missing path passes.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failErrno(errno, "stat", dir);
  }
  if (!S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory), dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail(std::make_error_code(std::errc::permission_denied), dir.string() + " belongs to another user");
  return {};
}

}  // namespace platform
