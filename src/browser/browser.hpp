#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// What the browser is started with besides its URL.
struct LaunchSwitches {
  std::string_view proxyAddr;  // the local proxy's "127.0.0.1:PORT"
  std::filesystem::path profileDir;
  std::string_view userAgent;  // empty: the browser's own
  bool blockImages = false;
  std::string_view language;   // empty: the browser's own
};

// The browser's arguments, one switch per element: the proxy, the profile and the device, then the
// switches that keep UDP from going around the proxy and the language, the URL last.
std::vector<std::string> browserArguments(const LaunchSwitches& switches, std::string_view url);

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
