#pragma once
// Asking the update server for a newer release, and installing one over the running program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/updater.hpp"
#include "settings.hpp"

// The update server's answer. The decision is the server's; the program compares nothing.
struct UpdateCheckResponse {
  bool HasUpdate = false;
  std::string LatestVersion;
  int64_t VersionCode = 0;
  std::string DownloadURL;
  std::string ReleaseNotes;
  bool operator==(const UpdateCheckResponse&) const = default;
};
void to_json(nlohmann::ordered_json& j, const UpdateCheckResponse& r);

// Decodes the first JSON value of `body`; what follows it is ignored. "null" gives the zero
// record, unknown keys are skipped, missing or null keys stay zero, and a value of the wrong JSON
// type fails. Keys match regardless of ASCII letter case.
Result<UpdateCheckResponse> decodeUpdateCheckResponse(std::string_view body);

std::string updateCheckUrl(const std::string& baseUrl, const std::string& version);

// One GET within 8 seconds, direct (never through the local proxy or an upstream), whatever the
// answer's status code.
Result<UpdateCheckResponse> CheckForUpdate(const Settings& settings);

// "https://..." as it is; another scheme fails; anything else is a path on the update server,
// appended to the base URL as it is.
Result<std::string> resolveDownloadUrl(const std::string& baseUrl, const std::string& url);

// What the installer takes from the platform. Tests replace parts of it so that nothing reaches
// the real executable or ends the test process.
struct InstallerHooks {
  std::function<Result<std::filesystem::path>()> executablePath = platform::executablePath;
  std::function<std::filesystem::path()> tempDir = platform::tempDir;
  std::function<Result<void>(const platform::UpdaterLaunch&)> startUpdater = platform::startUpdater;
  // Called one second after a successful install; ends the process with status 0.
  std::function<void()> exitProcess = [] { platform::exitProcess(0); };
};

inline constexpr std::chrono::seconds kExitDelayAfterUpdate{1};

// Downloads the release at `url` into the temporary directory, checks it, writes the updater
// files and starts the updater; answers "OK", after which the process ends one second later.
Result<std::string> ApplyUpdate(const Settings& settings, const std::string& url, const InstallerHooks& hooks = {});
