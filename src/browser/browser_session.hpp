#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "browser/browser_locale.hpp"
#include "browser/device_identity.hpp"
#include "common/error.hpp"
#include "platform/process.hpp"

// What a launch takes from the rest of the program.
struct LaunchContext {
  // The local proxy's "127.0.0.1:PORT"; empty when the local proxy did not start.
  std::string proxyAddr;
  std::string_view defaultStartPage;
  // The time zone and language of the place the chosen route leaves from; empty when direct or
  // when that place is not known.
  BrowserLocale locale;
};

// The launched browser and the device it appears as: the profile ID and user-agent, the browser
// started last and the profile directory it runs in, all under one lock held beside them.
class BrowserSession {
 public:
  // The device is kept in `configFolder` across runs.
  explicit BrowserSession(std::filesystem::path configFolder,
                          BrowserCandidates candidates = platformBrowserCandidates());

  // Starts the browser through the local proxy in the current device's profile directory under
  // the temporary directory and tracks it, unless the tracked browser still runs in that same
  // directory (the new one hands its URL over to it and exits).
  Result<void> launch(const LaunchContext& context, std::string_view url, bool blockImages);

  // Ends the current device: kills every browser running in either of its profile directories,
  // removes both, and only then picks and keeps a new ID and user-agent. The new ID.
  std::string resetDevice();

  // True when the tracked browser still runs with a time zone (or without one, the machine's)
  // other than `timeZone`: it must be restarted to follow. False for an empty `timeZone`.
  bool keepsAnotherTimeZone(std::string_view timeZone);

  // The current device: the one kept from an earlier run, else a new one (kept from now on).
  DeviceIdentity identity();

  // Tests: where to look for the browser instead of this platform's install locations.
  void setCandidates(BrowserCandidates candidates);

 private:
  // The device, loaded or made on first use. Call under mu_.
  const DeviceIdentity& currentIdentity();

  const std::filesystem::path configFolder_;
  std::mutex mu_;
  BrowserCandidates candidates_;               // guarded by mu_
  std::shared_ptr<platform::Process> browser_;  // guarded by mu_; the browser a reset kills
  std::filesystem::path browserDir_;           // guarded by mu_; the profile browser_ runs in
  std::string browserTimeZone_;                // guarded by mu_; the TZ browser_ got, empty for none
  DeviceIdentity identity_;                    // guarded by mu_; empty until first used
};
