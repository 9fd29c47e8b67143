/*
 * Identifies a file's state by its inode number and the nanosecond part of its last modification
 * time, joined by a slash.
 */
#include <sys/stat.h>

#include "data_files.hpp"

namespace testing_support {

std::string fileVersion(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace testing_support
