#include "browser/browser_session.hpp"

#include <system_error>

#include "browser/browser_errors.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace {

// How long a reset waits for the killed browsers to end before it removes their directories.
constexpr auto kBrowserEndLimit = std::chrono::seconds(10);

std::string userDataSwitch(const fs::path& dir) { return "--user-data-dir=" + dir.string(); }

}  // namespace

BrowserSession::BrowserSession(fs::path configFolder, BrowserCandidates candidates)
    : configFolder_(std::move(configFolder)), candidates_(std::move(candidates)) {}

bool BrowserSession::keepsAnotherTimeZone(std::string_view timeZone) {
  std::lock_guard lock(mu_);
  return !timeZone.empty() && browser_ && !browser_->hasExited() && browserTimeZone_ != timeZone;
}

DeviceIdentity BrowserSession::identity() {
  std::lock_guard lock(mu_);
  auto deviceLock = lockDevice(configFolder_);  // without it, read all the same
  return keptIdentity();
}

void BrowserSession::setCandidates(BrowserCandidates candidates) {
  std::lock_guard lock(mu_);
  candidates_ = std::move(candidates);
}

DeviceIdentity BrowserSession::keptIdentity() {
  if (auto kept = loadIdentity(configFolder_)) {
    unsaved_ = {};
    return *kept;
  }
  // A first start, or a file that holds no device: a new device rather than a shared default.
  DeviceIdentity device = unsaved_.profileID.empty() ? freshIdentity() : unsaved_;
  unsaved_ = saveIdentity(configFolder_, device) ? DeviceIdentity{} : device;
  return device;
}

DeviceSummary BrowserSession::describe(const Result<BrowserBuild>& build, const fs::path& executable,
                                       const BrowserLocale& locale, bool running) {
  DeviceSummary device;
  if (build) {
    device.browser = build->product;
    device.version = build->version;
    device.userAgent = presentedUserAgent(*build);
  } else {
    device.browser = executable.filename().string();  // found, but it did not say what it is
  }
  device.platform = std::string(platformName());
  device.language = locale.language;
  device.timeZone = locale.timeZone;
  device.running = running;
  return device;
}

DeviceSummary BrowserSession::summary(const BrowserLocale& place) {
  std::lock_guard lock(mu_);
  BrowserLocale machine = machineLocale();
  if (browser_ && !browser_->hasExited()) {
    DeviceSummary running = browserDevice_;
    if (running.timeZone.empty()) running.timeZone = machine.timeZone;  // it follows the machine's
    return running;
  }
  std::string executable = findBrowserExecutable(candidates_);
  if (executable.empty()) {
    return describe(fail(BrowserErrc::noBrowser, "no browser among the candidates"), {}, localeOr(place, machine), false);
  }
  return describe(readBrowserBuild(executable), executable, localeOr(place, machine), false);
}

Result<void> BrowserSession::launch(const LaunchContext& context, std::string_view url, bool blockImages) {
  if (context.proxyAddr.empty()) return fail(BrowserErrc::localProxyNotRunning, "no local proxy");
  std::string target = normalizeLaunchUrl(url, context.defaultStartPage);

  // Held throughout, so a reset never runs between reading the device and tracking its browser:
  // a browser started into a profile the reset has just removed would bring the old device back.
  std::lock_guard lock(mu_);
  std::string executable = findBrowserExecutable(candidates_);
  if (executable.empty()) return fail(BrowserErrc::noBrowser, "no browser among the candidates");
  // Read at every launch: an update of the browser moves it. One that does not tell still starts.
  Result<BrowserBuild> build = readBrowserBuild(executable);

  // Other copies of the program wait from reading the device until its browser runs. Where the
  // lock cannot be had (a read-only folder), the device cannot be replaced either.
  auto deviceLock = lockDevice(configFolder_);
  DeviceIdentity device = keptIdentity();
  std::string presented = build ? presentedUserAgent(*build) : std::string();
  if (!presented.empty() && presented != device.userAgent) {
    device.userAgent = presented;
    if (unsaved_.profileID.empty()) {
      (void)saveIdentity(configFolder_, device);  // a record only: the device is its ID
    } else {
      unsaved_ = device;
    }
  }

  fs::path dir = profileDirectory(platform::tempDir(), device.profileID, blockImages);
  (void)platform::makeDirectories(dir, fs::perms(0755));  // the browser reports a missing one itself
  // Another user may have planted this predictable name in a shared /tmp; never hand it over.
  if (auto own = platform::checkOwnDirectory(dir); !own) return fail(BrowserErrc::launchFailed, own.error().detail);

  BrowserLocale locale = localeOr(context.locale, machineLocale());
  LaunchSwitches switches{context.proxyAddr, dir, blockImages, locale.language};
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
    // Without a zone of its own the browser follows the machine's, whatever it is when asked.
    browserDevice_ = describe(build, executable, {context.locale.timeZone, locale.language}, true);
  }
  return {};
}

Result<std::string> BrowserSession::resetDevice() {
  std::lock_guard lock(mu_);
  auto deviceLock = lockDevice(configFolder_);
  if (!deviceLock) return fail(BrowserErrc::deviceNotSaved, deviceLock.error().detail);
  auto kept = loadIdentity(configFolder_);
  DeviceIdentity old = kept ? *kept : unsaved_;

  // The new device is kept before anything of the old one goes: a reset that cannot keep it
  // leaves the old device whole rather than bringing it back at the next start.
  DeviceIdentity fresh = freshIdentity();
  while (fresh.profileID == old.profileID) fresh = freshIdentity();
  fresh.userAgent = old.userAgent;  // the same browser presents the same
  if (auto saved = saveIdentity(configFolder_, fresh); !saved) {
    return fail(BrowserErrc::deviceNotSaved, saved.error().detail);
  }
  unsaved_ = {};

  // Every browser on the old device goes before its directories do: the tracked one, and any other
  // found by its profile switch (one left by an earlier run, one that another copy of the program
  // or a quick second launch started), each with the helpers of its own executable below it.
  std::vector<std::string> switches;
  std::vector<fs::path> dirs;
  if (!old.profileID.empty()) {
    dirs = {profileDirectory(platform::tempDir(), old.profileID, false),
            profileDirectory(platform::tempDir(), old.profileID, true)};
  }
  for (const auto& dir : dirs) switches.push_back(userDataSwitch(dir));
  if (browser_) switches.push_back(userDataSwitch(browserDir_));
  (void)platform::killProcessesWithArgument(switches, kBrowserEndLimit);
  browser_.reset();
  browserDir_.clear();
  browserTimeZone_.clear();
  browserDevice_ = {};
  for (const auto& dir : dirs) {
    if (platform::checkOwnDirectory(dir)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  return fresh.profileID;
}
