#pragma once
#include <filesystem>

#include "common/error.hpp"
#include "update/update_scripts.hpp"

namespace platform {

struct UpdaterLaunch {
  UpdaterValues values;
  std::filesystem::path launcher;  // the VBScript launcher, already written
  std::filesystem::path tempDir;
};

// Starts the updater detached from the program, without waiting for it. On Windows that is
// "wscript.exe" //B //NoLogo with the launcher; elsewhere the sh updater, written to
// "corvane_update.sh" in the temporary directory and run by /bin/sh.
Result<void> startUpdater(const UpdaterLaunch& launch);

}  // namespace platform
