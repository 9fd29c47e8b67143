#pragma once
// Installing a new release over the running program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "update/updater_launch.hpp"
#include "settings.hpp"

// "https://..." as it is; another scheme fails; anything else is a path on the update server,
// appended to the base URL as it is.
Result<std::string> resolveDownloadUrl(const std::string& baseUrl, const std::string& url);

// Far above any release of the program (a few MiB stripped, some 40 MiB with debug information),
// far below what would exhaust the disk or memory it is checked in.
inline constexpr uint64_t kMaxUpdateDownloadBytes = uint64_t{256} << 20;

// What the installer takes from the platform, how it starts the updater, and its download limit.
// Tests replace parts of it so that nothing reaches the real executable or ends the test process.
struct InstallerOptions {
  std::function<Result<std::filesystem::path>()> executablePath = platform::executablePath;
  std::function<std::filesystem::path()> tempDir = platform::tempDir;
  std::function<Result<void>(const UpdateInstall&)> installUpdate = startUpdater;
  std::function<bool(const std::filesystem::path&)> mayReplace = platform::mayReplaceFile;
  // Called one second after a successful install; ends the process with status 0.
  std::function<void()> exitProcess = [] { platform::exitProcess(0); };
  uint64_t maxDownloadBytes = kMaxUpdateDownloadBytes;
};

inline constexpr std::chrono::seconds kExitDelayAfterUpdate{1};

class UpdateInstaller {
 public:
  explicit UpdateInstaller(Settings settings, InstallerOptions options = {})
      : settings_(std::move(settings)), options_(std::move(options)) {}

  // Downloads the release at `url` into the temporary directory, checks it and hands it to the
  // updater (startUpdater); answers "OK", after which the process ends one second later. Once a call
  // has succeeded, later ones are refused.
  Result<std::string> apply(const std::string& url);

 private:
  Result<void> downloadAndHandOver(const std::string& url, const std::filesystem::path& executable,
                                   const std::filesystem::path& tempDir, const std::filesystem::path& downloadPath);

  const Settings settings_;
  const InstallerOptions options_;
  // Held for a whole call: the download has a fixed name, so a second install at the same time
  // would replace the first one's file under it.
  std::mutex installing_;
  // Guarded by installing_. Set once the updater runs: from then on the download is its input
  // and must stay as it is.
  bool handedOver_ = false;
};
