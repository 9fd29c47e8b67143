// Linked into every suite: each test program runs with a config folder of its own, so no test
// reads the user's kept device, port or data files, or writes into them.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

class PrivateConfigHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>();
#ifdef _WIN32
    ::_wputenv_s(L"LOCALAPPDATA", dir_->path().c_str());
#else
    ::setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
#endif
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testing_support::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateConfigHome =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigHome);

}  // namespace
