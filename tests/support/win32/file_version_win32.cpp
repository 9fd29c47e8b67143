#include <windows.h>

#include "data_files.hpp"

namespace testing_support {

// The file index stands for the inode; a replaced file gets a new one.
std::string fileVersion(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  auto join = [](DWORD high, DWORD low) { return std::to_string((uint64_t(high) << 32) | low); };
  return join(info.nFileIndexHigh, info.nFileIndexLow) + "/" +
         join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}

}  // namespace testing_support
