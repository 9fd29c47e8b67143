#include "browser/browser.hpp"

#include <chrono>
#include <system_error>

#include "platform/paths.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace {

// The Windows install locations; data here, used by the Windows build.
const BrowserCandidates kWindowsCandidates{
    {R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
     R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
     R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
     R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)"},
    {"msedge", "chrome"},
};

const BrowserCandidates kLinuxCandidates{
    {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome"},
    {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable", "chromium"},
};

uint64_t wallClockNanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

const BrowserCandidates& platformBrowserCandidates() {
#ifdef _WIN32
  return kWindowsCandidates;
#else
  (void)kWindowsCandidates;
  return kLinuxCandidates;
#endif
}

std::string findBrowserExecutable(const BrowserCandidates& candidates) {
  for (const auto& path : candidates.paths) {
    std::error_code ec;
    if (fs::exists(fs::status(path, ec))) return path.string();
  }
  for (const auto& name : candidates.searchNames) {
    if (std::string found = platform::lookPath(name); !found.empty()) return found;
  }
  return {};
}

std::string normalizeLaunchUrl(std::string_view url, std::string_view defaultStartPage) {
  url = trimUnicodeSpace(url);
  if (url.empty()) return std::string(defaultStartPage);
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return "https://" + std::string(url);
}

fs::path profileDirectory(const fs::path& tempDir, std::string_view profileID, bool blockImages) {
  std::string name = "CorvaneProfile_" + std::string(profileID);
  if (blockImages) name += "_noimg";
  return tempDir / name;
}

std::vector<std::string> browserArguments(std::string_view proxyAddr, const fs::path& profileDir,
                                          std::string_view userAgent, bool blockImages, std::string_view url) {
  std::vector<std::string> args{
      "--proxy-server=http://" + std::string(proxyAddr),
      "--user-data-dir=" + profileDir.string(),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (!userAgent.empty()) args.push_back("--user-agent=" + std::string(userAgent));
  if (blockImages) args.emplace_back("--blink-settings=imagesEnabled=false");
  args.emplace_back(url);
  return args;
}

std::string_view userAgentForReading(uint64_t nanosSinceEpoch) {
  return kUserAgents[nanosSinceEpoch % kUserAgents.size()];
}

std::string launchBrowser(DeviceProfile device, const LaunchContext& context, std::string_view url,
                          bool blockImages) {
  if (!context.proxyAddr) return std::string(kLocalProxyNotRunningText);
  std::string target = normalizeLaunchUrl(url, context.defaultStartPage);
  std::string executable = findBrowserExecutable(context.candidates);
  if (executable.empty()) return std::string(kNoBrowserText);

  std::string profileID, userAgent;
  {
    std::lock_guard lock(device.mu);
    if (device.deviceProfileID.empty()) device.deviceProfileID = "default";
    profileID = device.deviceProfileID;
    userAgent = device.deviceUserAgent;
  }

  fs::path dir = profileDirectory(platform::tempDir(), profileID, blockImages);
  (void)platform::makeDirectories(dir, fs::perms(0755));  // the browser reports a missing one itself
  // Another user may have planted this predictable name in a shared /tmp; never hand it over.
  if (auto own = platform::checkOwnDirectory(dir); !own) return std::string(kLaunchFailedPrefix) + own.error().detail;

  auto started = platform::Process::start(
      executable, browserArguments(*context.proxyAddr, dir, userAgent, blockImages, target));
  if (!started) return std::string(kLaunchFailedPrefix) + started.error().detail;

  std::lock_guard lock(device.mu);
  // A Chromium-family browser hands the URL to the instance already running on this profile
  // directory and exits at once; that instance is the one a reset must kill.
  bool handedOver = device.browserCmd && device.browserDir == dir && !device.browserCmd->hasExited();
  if (!handedOver) {
    device.browserCmd = std::move(*started);
    device.browserDir = dir;
  }
  return "OK";
}

std::string resetDeviceProfile(DeviceProfile device) {
  std::lock_guard lock(device.mu);
  if (device.browserCmd) {
    // The whole browser, helpers included, so none of them writes into the directory removed next.
    (void)device.browserCmd->killGroup();
    device.browserCmd.reset();
    device.browserDir.clear();
  }
  if (!device.deviceProfileID.empty()) {
    fs::path dir = profileDirectory(platform::tempDir(), device.deviceProfileID);
    if (platform::checkOwnDirectory(dir)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  device.deviceProfileID = std::to_string(wallClockNanos());
  device.deviceUserAgent = std::string(userAgentForReading(wallClockNanos()));
  return device.deviceProfileID;
}
