#include "browser/browser_session.hpp"

#include <system_error>

#include "browser/browser_errors.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace {

// How long a reset waits for the killed browsers to end before it removes their directories.
constexpr auto kBrowserEndLimit = std::chrono::seconds(10);

}  // namespace

BrowserSession::BrowserSession(fs::path configFolder, BrowserCandidates candidates)
    : configFolder_(std::move(configFolder)), candidates_(std::move(candidates)) {}

bool BrowserSession::keepsAnotherTimeZone(std::string_view timeZone) {
  std::lock_guard lock(mu_);
  return !timeZone.empty() && browser_ && !browser_->hasExited() && browserTimeZone_ != timeZone;
}

DeviceIdentity BrowserSession::identity() {
  std::lock_guard lock(mu_);
  return currentIdentity();
}

void BrowserSession::setCandidates(BrowserCandidates candidates) {
  std::lock_guard lock(mu_);
  candidates_ = std::move(candidates);
}

const DeviceIdentity& BrowserSession::currentIdentity() {
  if (identity_.profileID.empty()) {
    auto kept = loadIdentity(configFolder_);
    if (kept) {
      identity_ = std::move(*kept);
    } else {
      // A first start, or a file that holds no device: a new device rather than a shared default.
      identity_ = freshIdentity();
      (void)saveIdentity(configFolder_, identity_);  // unsaved, the device lasts for this run
    }
  }
  return identity_;
}

Result<void> BrowserSession::launch(const LaunchContext& context, std::string_view url, bool blockImages) {
  if (context.proxyAddr.empty()) return fail(BrowserErrc::localProxyNotRunning, "no local proxy");
  std::string target = normalizeLaunchUrl(url, context.defaultStartPage);

  // Held throughout, so a reset never runs between reading the device and tracking its browser:
  // a browser started into a profile the reset has just removed would bring the old device back.
  std::lock_guard lock(mu_);
  std::string executable = findBrowserExecutable(candidates_);
  if (executable.empty()) return fail(BrowserErrc::noBrowser, "no browser among the candidates");
  const DeviceIdentity& device = currentIdentity();

  fs::path dir = profileDirectory(platform::tempDir(), device.profileID, blockImages);
  (void)platform::makeDirectories(dir, fs::perms(0755));  // the browser reports a missing one itself
  // Another user may have planted this predictable name in a shared /tmp; never hand it over.
  if (auto own = platform::checkOwnDirectory(dir); !own) return fail(BrowserErrc::launchFailed, own.error().detail);

  LaunchSwitches switches{context.proxyAddr, dir, device.userAgent, blockImages, context.locale.language};
  platform::SpawnOptions options;
  if (!context.locale.timeZone.empty()) options.environment.emplace_back("TZ", context.locale.timeZone);
  auto started = platform::Process::start(executable, browserArguments(switches, target), options);
  if (!started) return fail(BrowserErrc::launchFailed, started.error().detail);

  // A Chromium-family browser hands the URL to the instance already running on this profile
  // directory and exits at once; that instance is the one whose time zone counts.
  bool handedOver = browser_ && browserDir_ == dir && !browser_->hasExited();
  if (!handedOver) {
    browser_ = std::move(*started);
    browserDir_ = dir;
    browserTimeZone_ = context.locale.timeZone;
  }
  return {};
}

std::string BrowserSession::resetDevice() {
  std::lock_guard lock(mu_);
  const DeviceIdentity& old = currentIdentity();
  const fs::path dirs[] = {profileDirectory(platform::tempDir(), old.profileID, false),
                           profileDirectory(platform::tempDir(), old.profileID, true)};

  // Every browser on the old device goes before its directories do: the tracked one with its
  // helpers, and any other found by its profile switch (one left by an earlier run, or one that
  // a quick second launch started).
  if (browser_) {
    (void)browser_->killGroup();
    browser_.reset();
    browserDir_.clear();
    browserTimeZone_.clear();
  }
  std::vector<std::string> switches;
  for (const auto& dir : dirs) switches.push_back("--user-data-dir=" + dir.string());
  (void)platform::killProcessesWithArgument(switches, kBrowserEndLimit);
  for (const auto& dir : dirs) {
    if (platform::checkOwnDirectory(dir)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  identity_ = freshIdentity();
  (void)saveIdentity(configFolder_, identity_);
  return identity_.profileID;
}
