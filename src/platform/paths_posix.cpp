/*
 * Resolves per-user POSIX locations: the XDG config and data folders with a fixed subfolder added,
 * the running executable through the /proc/self/exe link, the temporary folder, and the file a
 * bare command name would run. Every lookup reads the environment again on each call, so a change
 * to HOME, the XDG variables or PATH takes effect at once.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {
namespace {

fs::path homeDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the root folder, so paths built from it stay absolute.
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
  if (ec) return fail("executable path: " + ec.message());
  return path;
}

fs::path tempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  // When the standard lookup reports an error, /tmp is used, so the caller always gets a path.
  return ec ? fs::path("/tmp") : dir;
}

fs::path dataFileFolder() { return xdgDir("XDG_CONFIG_HOME", ".config") / "corvane"; }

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
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current folder.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return {};
}

}  // namespace platform
