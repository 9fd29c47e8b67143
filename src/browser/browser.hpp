#pragma once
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
  bool blockImages = false;
  std::string_view language;   // empty: the browser's own
};

// The browser's arguments, one switch per element: the proxy and the profile, then the switches
// that keep UDP from going around the proxy and the language, the URL last. The browser presents
// its own user-agent, which its client hints and scripts agree with.
std::vector<std::string> browserArguments(const LaunchSwitches& switches, std::string_view url);
