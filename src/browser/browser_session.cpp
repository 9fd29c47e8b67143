#include "browser/browser_session.hpp"

#include <system_error>

#include "browser/browser_errors.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

BrowserSession::BrowserSession(BrowserCandidates candidates) : candidates_(std::move(candidates)) {}

bool BrowserSession::keepsAnotherTimeZone(std::string_view timeZone) {
  std::lock_guard lock(mu_);
  return !timeZone.empty() && browser_ && !browser_->hasExited() && browserTimeZone_ != timeZone;
}

DeviceIdentity BrowserSession::identity() {
  std::lock_guard lock(mu_);
  return identity_;
}

void BrowserSession::setCandidates(BrowserCandidates candidates) {
  std::lock_guard lock(mu_);
  candidates_ = std::move(candidates);
}

Result<void> BrowserSession::launch(const LaunchContext& context, std::string_view url, bool blockImages) {
  if (context.proxyAddr.empty()) return fail(BrowserErrc::localProxyNotRunning, "no local proxy");
  std::string target = normalizeLaunchUrl(url, context.defaultStartPage);

  std::string profileID, userAgent;
  BrowserCandidates candidates;
  {
    std::lock_guard lock(mu_);
    candidates = candidates_;
  }
  std::string executable = findBrowserExecutable(candidates);
  if (executable.empty()) return fail(BrowserErrc::noBrowser, "no browser among the candidates");
  {
    std::lock_guard lock(mu_);
    if (identity_.profileID.empty()) identity_.profileID = "default";
    profileID = identity_.profileID;
    userAgent = identity_.userAgent;
  }

  fs::path dir = profileDirectory(platform::tempDir(), profileID, blockImages);
  (void)platform::makeDirectories(dir, fs::perms(0755));  // the browser reports a missing one itself
  // Another user may have planted this predictable name in a shared /tmp; never hand it over.
  if (auto own = platform::checkOwnDirectory(dir); !own) return fail(BrowserErrc::launchFailed, own.error().detail);

  LaunchSwitches switches{context.proxyAddr, dir, userAgent, blockImages, context.locale.language};
  platform::SpawnOptions options;
  if (!context.locale.timeZone.empty()) options.environment.emplace_back("TZ", context.locale.timeZone);
  auto started = platform::Process::start(executable, browserArguments(switches, target), options);
  if (!started) return fail(BrowserErrc::launchFailed, started.error().detail);

  std::lock_guard lock(mu_);
  // A Chromium-family browser hands the URL to the instance already running on this profile
  // directory and exits at once; that instance is the one a reset must kill.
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
  if (browser_) {
    // The whole browser, helpers included, so none of them writes into the directory removed next.
    (void)browser_->killGroup();
    browser_.reset();
    browserDir_.clear();
    browserTimeZone_.clear();
  }
  if (!identity_.profileID.empty()) {
    fs::path dir = profileDirectory(platform::tempDir(), identity_.profileID);
    if (platform::checkOwnDirectory(dir)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  identity_ = freshIdentity();
  return identity_.profileID;
}
