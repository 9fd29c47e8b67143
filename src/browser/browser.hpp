#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

// Where the browser may be installed, tried in order: fixed paths, where existence alone counts,
// then program names looked up on the search path.
struct BrowserCandidates {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> searchNames;
};

// This platform's table: the Edge and Chrome install paths, their names on the search path, then
// the distribution's Chromium.
const BrowserCandidates& platformBrowserCandidates();

// Full path of the browser to start, or empty when none is found. Looks again on every call.
std::string findBrowserExecutable(const BrowserCandidates& candidates = platformBrowserCandidates());

// The URL the browser opens: trimmed of Unicode white space, `defaultStartPage` when empty, kept when it starts with
// exactly "http://" or "https://", otherwise with "https://" in front. Nothing else is checked.
std::string normalizeLaunchUrl(std::string_view url, std::string_view defaultStartPage);

// `tempDir`/CorvaneProfile_<id>, with "_noimg" behind the ID when images are blocked.
std::filesystem::path profileDirectory(const std::filesystem::path& tempDir, std::string_view profileID,
                                       bool blockImages = false);

// The browser's arguments, one switch per element, the URL last.
std::vector<std::string> browserArguments(std::string_view proxyAddr, const std::filesystem::path& profileDir,
                                          std::string_view userAgent, bool blockImages, std::string_view url);

// The user-agents a device reset chooses from.
inline constexpr std::array<std::string_view, 5> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Safari/537.36 Edg/129.0.0.0",
    "Mozilla/5.0 (Windows NT 11.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
};

// The table entry for a wall-clock reading in nanoseconds since the epoch.
std::string_view userAgentForReading(uint64_t nanosSinceEpoch);

inline constexpr std::string_view kLocalProxyNotRunningText = "로컬 프록시 서버가 실행 중이지 않습니다.";
inline constexpr std::string_view kNoBrowserText = "Edge 또는 Chrome 실행 파일을 찾을 수 없습니다.";
inline constexpr std::string_view kLaunchFailedPrefix = "브라우저 실행 실패: ";

// App's device profile: the tracked browser and the profile directory it runs in, the profile ID
// and the user-agent, and the lock that guards them all.
struct DeviceProfile {
  std::shared_ptr<platform::Process>& browserCmd;
  std::filesystem::path& browserDir;
  std::string& deviceProfileID;
  std::string& deviceUserAgent;
  std::mutex& mu;
};

// What a launch takes from the rest of the program.
struct LaunchContext {
  // The local proxy's "127.0.0.1:PORT"; null when the local proxy did not start.
  const std::string* proxyAddr = nullptr;
  const BrowserCandidates& candidates;
  std::string_view defaultStartPage;
};

// Starts the browser through the local proxy in the current profile's directory under the
// temporary directory and tracks it as the last launch, unless the tracked browser still runs in
// that same directory (the new one hands its URL over to it and exits). "OK", or the text the user
// is shown. Holds `mu` only to read the profile and to store the new process.
std::string launchBrowser(DeviceProfile device, const LaunchContext& context, std::string_view url,
                          bool blockImages);

// Under `mu` throughout: kills the tracked browser, removes its profile's directory (not
// the image-blocking twin) and picks a new ID and user-agent from the wall clock. The new ID.
std::string resetDeviceProfile(DeviceProfile device);
