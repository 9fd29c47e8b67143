/*
 * Loads version.dll's three version-resource calls once, through VersionDll::get, and wraps each
 * one for the platform layer. fileVersionInfoSize gives the size of a file's version block,
 * fileVersionInfo fills a caller's buffer of that size, and verQueryValue finds a named value
 * inside that buffer. A wrapper whose function could not be found returns 0 or false, so a missing
 * DLL reads as a failed lookup.
 */
#include "platform/version_info.hpp"

#include "platform/win32/wide_text.hpp"

namespace platform {
namespace {

// version.dll's three calls, looked up by name once, on first use; a static's initialisation is
// safe against two first calls at once.
struct VersionDll {
  using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  SizeFn size = nullptr;
  InfoFn info = nullptr;
  QueryFn query = nullptr;

  static const VersionDll& get() {
    static const VersionDll dll = [] {
      VersionDll d;
      // The DLL is searched for only in the system directory. If it cannot be loaded, all three
      // pointers stay null.
      HMODULE module = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!module) return d;
      d.size = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoSizeW")));
      d.info = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoW")));
      d.query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(module, "VerQueryValueW")));
      return d;
    }();
    return dll;
  }
};

}  // namespace

uint32_t fileVersionInfoSize(const std::filesystem::path& file) {
  const auto& dll = VersionDll::get();
  return dll.size ? dll.size(file.c_str(), nullptr) : 0;
}

bool fileVersionInfo(const std::filesystem::path& file, uint32_t size, void* data) {
  const auto& dll = VersionDll::get();
  // A null buffer fails before version.dll is called.
  return dll.info && data && dll.info(file.c_str(), 0, size, data);
}

bool verQueryValue(const void* block, uint32_t blockSize, std::string_view subBlock, const void** value,
                   uint32_t* length) {
  const auto& dll = VersionDll::get();
  if (!dll.query || !block || !value || !length) return false;
  void* found = nullptr;
  UINT size = 0;
  // The sub-block name is converted from UTF-8 to UTF-16 for the wide call.
  if (!dll.query(block, widen(subBlock).c_str(), &found, &size) || !found) return false;
  // The value must lie inside the block the caller owns.
  auto begin = static_cast<const std::byte*>(block), at = static_cast<const std::byte*>(found);
  // Example: with a 100-byte block, a value found at offset 90 with size 20 is refused, because
  // only 10 bytes remain.
  if (at < begin || at > begin + blockSize || size > size_t(begin + blockSize - at)) return false;
  *value = found;
  *length = size;
  return true;
}

}  // namespace platform
