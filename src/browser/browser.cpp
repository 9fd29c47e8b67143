#include "browser/browser.hpp"

#include <system_error>

#include "browser/browser_locale.hpp"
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

std::vector<std::string> browserArguments(const LaunchSwitches& switches, std::string_view url) {
  std::vector<std::string> args{
      "--proxy-server=http://" + std::string(switches.proxyAddr),
      "--user-data-dir=" + switches.profileDir.string(),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (switches.blockImages) args.emplace_back("--blink-settings=imagesEnabled=false");
  // WebRTC would send STUN over UDP around the proxy and show sites the machine's own address;
  // builds read one spelling or the other. QUIC is UDP too and would skip the proxy.
  args.emplace_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  args.emplace_back("--webrtc-ip-handling-policy=disable_non_proxied_udp");
  args.emplace_back("--disable-quic");
  if (!switches.language.empty()) {
    // The interface's language, and the list that Accept-Language and navigator.languages show.
    args.push_back("--lang=" + std::string(switches.language));
    args.push_back("--accept-lang=" + acceptLanguages(switches.language));
  }
  args.emplace_back(url);
  return args;
}
