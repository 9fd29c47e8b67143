#include "update/version_windows.hpp"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/paths.hpp"
#include "platform/version_info.hpp"

namespace fs = std::filesystem;

std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path) {
  // The system call takes a NUL-terminated text, so a path with a NUL in it names no file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  fs::path file(std::u8string(path.begin(), path.end()));
  uint32_t size = platform::fileVersionInfoSize(file);
  if (size == 0) return std::nullopt;
  std::vector<std::byte> buffer(size);
  if (!platform::fileVersionInfo(file, size, buffer.data())) return std::nullopt;
  const void* value = nullptr;
  uint32_t length = 0;
  if (!platform::verQueryValue(buffer.data(), size, "\\", &value, &length) || !value) return std::nullopt;
  return decodeFixedFileInfo(static_cast<const std::byte*>(value));
}

std::string getFileVersionInfo(const std::string& path) {
  auto info = readFixedFileInfo(path);
  if (!info) return kFallbackVersion;
  // The fourth number (low half of the second word) never counts.
  unsigned major = info->dwProductVersionMS >> 16, minor = info->dwProductVersionMS & 0xFFFF,
           build = info->dwProductVersionLS >> 16;
  if (major == 0 && minor == 0 && build == 0) {
    major = info->dwFileVersionMS >> 16;
    minor = info->dwFileVersionMS & 0xFFFF;
    build = info->dwFileVersionLS >> 16;
  }
  if (major == 0 && minor == 0 && build == 0) return kFallbackVersion;
  char text[3 * 5 + 3];
  std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, build);
  return text;
}

std::string getRunningAppVersion() {
  auto exe = platform::executablePath();
  if (!exe) return kFallbackVersion;
  std::error_code ec;
  fs::path resolved = fs::canonical(*exe, ec);
  if (ec) return kFallbackVersion;
  auto text = resolved.u8string();
  return getFileVersionInfo(std::string(text.begin(), text.end()));
}
