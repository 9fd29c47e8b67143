#include "platform/paths.hpp"

#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "platform/win32/wide_text.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The user's local application data: %LOCALAPPDATA% when it names an absolute folder (so a test
// can give a program another one, as XDG_CONFIG_HOME does elsewhere), else the known folder.
fs::path localAppData() {
  if (const wchar_t* value = _wgetenv(L"LOCALAPPDATA"); value && *value && fs::path(value).is_absolute()) {
    return fs::path(value);
  }
  wchar_t* folder = nullptr;
  fs::path path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder))) path = folder;
  CoTaskMemFree(folder);
  return path.empty() ? tempDir() : path;
}

bool isExecutableFile(const fs::path& candidate) {
  DWORD attributes = GetFileAttributesW(candidate.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> splitList(const wchar_t* text, wchar_t separator) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (const wchar_t* c = text; c && *c; ++c) {
    if (*c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

Result<fs::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return failWindows(GetLastError(), "executable path");
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

fs::path tempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (!ec) return dir;
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return n ? fs::path(std::wstring(buffer, n)) : fs::path(L"C:\\Windows\\Temp");
}

fs::path configFolder() { return localAppData() / L"Corvane"; }

fs::path dataFileFolder() { return configFolder(); }

fs::path webDataDir() { return localAppData() / L"Corvane" / L"WebView"; }

// A name with a folder is taken as it is; otherwise the folders of PATH are searched, each with the
// name as given and then with the extensions of PATHEXT when the name has none.
std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  fs::path given(widen(name));
  std::vector<std::wstring> extensions{L""};
  if (!given.has_extension()) {
    const wchar_t* pathext = _wgetenv(L"PATHEXT");
    for (auto& ext : splitList(pathext && *pathext ? pathext : L".COM;.EXE;.BAT;.CMD", L';')) extensions.push_back(ext);
  }
  auto tryWith = [&](const fs::path& base) -> std::string {
    for (const auto& ext : extensions) {
      fs::path candidate = base;
      candidate += ext;
      if (isExecutableFile(candidate)) return pathText(candidate);
    }
    return {};
  };
  if (given.has_parent_path() || given.is_absolute()) return tryWith(given);
  for (const auto& dir : splitList(_wgetenv(L"PATH"), L';')) {
    if (auto found = tryWith(fs::path(dir) / given); !found.empty()) return found;
  }
  return {};
}

// The file itself can be opened for writing, or a new file can be made beside it. A running
// program's file refuses writers (sharing) but may still be replaced once it has ended.
bool mayReplaceFile(const fs::path& file) {
  Handle opened(CreateFileW(file.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (opened || GetLastError() == ERROR_SHARING_VIOLATION) return true;
  fs::path probe = file.parent_path() / (L".corvane-probe-" + std::to_wstring(GetCurrentProcessId()));
  Handle made(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return bool(made);
}

// Windows has no mode bits; the folders get the inherited access of their parent.
Result<void> makeDirectories(const fs::path& dir, fs::perms) {
  fs::path partial;
  for (const auto& element : dir) {
    partial /= element;
    if (!partial.has_relative_path()) continue;  // the drive or root
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return failWindows(GetLastError(), "mkdir", partial);
    }
    DWORD attributes = GetFileAttributesW(partial.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(std::make_error_code(std::errc::not_a_directory),
                  "mkdir " + pathText(dir) + ": Not a directory");
    }
  }
  return {};
}

// The user's own folders (local application data, the temporary folder) are closed to other
// users already by their inherited access; the folder is made there and must be a directory.
Result<void> makePrivateDirectory(const fs::path& dir) {
  if (auto made = makeDirectories(dir, fs::perms::owner_all); !made) return made;
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWindows(GetLastError(), "stat", dir);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(std::make_error_code(std::errc::not_a_directory), pathText(dir) + " is not a directory");
  }
  return {};
}

// The temporary folder is the user's own on Windows, so no other user plants names there; a link
// or junction is still neither used nor removed.
Result<void> checkOwnDirectory(const fs::path& dir) {
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return failWindows(error, "stat", dir);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(std::make_error_code(std::errc::not_a_directory), pathText(dir) + " is not a directory");
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(std::make_error_code(std::errc::permission_denied), pathText(dir) + " is a link");
  }
  return {};
}

}  // namespace platform
