#include "platform/file_io.hpp"

#include <random>

#include "platform/win32/wide_text.hpp"

namespace fs = std::filesystem;

namespace platform {

Result<std::string> readWholeFile(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return failWindows(GetLastError(), "open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return failWindows(GetLastError(), "stat", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return fail(std::make_error_code(std::errc::is_a_directory), "read " + pathText(path) + ": Is a directory");
  }
  std::string content;
  content.reserve((size_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return failWindows(GetLastError(), "read", path);
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

namespace {

fs::path folderOf(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// ".NAME." followed by six random letters, as on other systems.
std::wstring temporaryPrefix(const fs::path& path) { return L"." + path.filename().native() + L"."; }
constexpr size_t kTemporarySuffixLength = 6;
constexpr int kReplaceAttempts = 100;  // 20 ms apart

std::wstring randomSuffix() {
  static thread_local std::mt19937 random{std::random_device{}()};
  const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::wstring suffix;
  std::uniform_int_distribution<size_t> pick(0, 61);
  for (size_t i = 0; i < kTemporarySuffixLength; ++i) suffix += letters[pick(random)];
  return suffix;
}

Result<void> writeAll(HANDLE file, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    DWORD chunk = DWORD(std::min<size_t>(content.size(), 1u << 30)), n = 0;
    if (!WriteFile(file, content.data(), chunk, &n, nullptr)) return failWindows(GetLastError(), "write", path);
    content.remove_prefix(n);
  }
  return {};
}

}  // namespace

// The new content goes to a temporary file beside the target, is flushed, and is renamed over the
// target in one step (MoveFileExW), so a reader sees the old file or the new one.
Result<void> replaceFile(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = folderOf(path);
  fs::path temp;
  Handle file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = dir / (temporaryPrefix(path) + randomSuffix());
    file = Handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file) return failWindows(GetLastError(), "create temporary file for", path);
  auto abandon = [&](Error error) {
    file.reset();
    DeleteFileW(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = writeAll(file.get(), content, temp); !written) return abandon(written.error());
  if (!FlushFileBuffers(file.get())) return abandon(windowsError(GetLastError(), "sync", temp));
  file.reset();
  // Without any write permission in the mode the file is read-only, as far as Windows has modes.
  if ((mode & 0222) == 0) SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY);
  // A reader that has the file open keeps Windows from replacing it; readers hold it briefly.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD error = GetLastError();
    bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == kReplaceAttempts) return abandon(windowsError(error, "rename", temp));
    Sleep(20);
  }
}

void removeStaleTemporaries(const fs::path& path) {
  std::wstring prefix = temporaryPrefix(path);
  fs::path pattern = folderOf(path) / (prefix + L"*");
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring_view name(found.cFileName);
    if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) continue;
    // Only plain files: no folder, and no link, which would be removed in place of its target.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    DeleteFileW((folderOf(path) / found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace platform
