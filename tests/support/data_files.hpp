#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "catalogue/proxy_sources.hpp"
#include "temp_dir.hpp"

namespace testing_support {

// A working directory, an executable folder and a data folder, each empty to begin with; the
// working directory is the process's for the test's life.
class DataFiles : public ::testing::Test {
 protected:
  static const TempDir& withFolders(const TempDir& dir) {
    for (const char* name : {"cwd", "exe", "data"}) std::filesystem::create_directory(dir / name);
    return dir;
  }
  void put(const char* dir, std::string_view name, const std::string& content) {
    writeFile(root / dir / std::string(name), content);
  }
  std::string customFile() const { return readFile(root / "cwd" / std::string(kCustomProxiesFile)); }

  TempDir tree;
  const TempDir& root = withFolders(tree);
  ScopedCwd cwd{root / "cwd"};
  DataFileFolders folders{root / "exe", root / "data"};
};

// The file's identity and the time it was last written: it changes when the file is written or
// replaced.
std::string fileVersion(const std::filesystem::path& path);

}  // namespace testing_support
