#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "browser/browser_build.hpp"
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

// The device as a site sees it: the browser and its version, the platform, the language and the
// time zone, and the user-agent the browser presents.
struct DeviceSummary {
  // "Chromium", "Chrome", "Edge"; the executable's file name when the browser did not tell what it
  // is; empty when no browser is found.
  std::string browser;
  std::string version;    // "156.0.8078.149"; empty when the browser did not tell
  std::string platform;   // "Linux", "Windows"
  std::string language;   // "ko-KR"
  std::string timeZone;   // "Asia/Seoul"
  std::string userAgent;  // empty when the version is not known
  bool running = false;   // of the running browser; otherwise of the browser the next launch starts
  bool operator==(const DeviceSummary&) const = default;
};

// The launched browser and the device it appears as: the browser started last, the profile
// directory it runs in and what it was started with, under one lock held beside them. The device
// itself is kept in a file that every launch and reset reads under a lock shared with other copies
// of the program.
class BrowserSession {
 public:
  // The device is kept in `configFolder` across runs.
  explicit BrowserSession(std::filesystem::path configFolder,
                          BrowserCandidates candidates = platformBrowserCandidates());

  // Starts the browser through the local proxy in the current device's profile directory under
  // the temporary directory and tracks it, unless the tracked browser still runs in that same
  // directory (the new one hands its URL over to it and exits). The browser gets the place's
  // language, or the machine's, and the place's time zone when it is known.
  Result<void> launch(const LaunchContext& context, std::string_view url, bool blockImages);

  // Replaces the current device with a new one and returns the new ID. The new device is kept
  // first: when it cannot be, the reset fails (BrowserErrc::deviceNotSaved) and the old device
  // goes on whole, browser and directories. Then every browser of the old device ends (found by
  // its profile switch, with its helpers) and both its profile directories are removed.
  Result<std::string> resetDevice();

  // True when the tracked browser still runs with a time zone (or without one, the machine's)
  // other than `timeZone`: it must be restarted to follow. False for an empty `timeZone`.
  bool keepsAnotherTimeZone(std::string_view timeZone);

  // The running browser's device; when none runs, the device that a launch with `place` would
  // start (the browser read afresh).
  DeviceSummary summary(const BrowserLocale& place);

  // The current device: the one kept in the config folder, else a new one (kept from now on).
  DeviceIdentity identity();

  // Tests: where to look for the browser instead of this platform's install locations.
  void setCandidates(BrowserCandidates candidates);

 private:
  // The kept device; a new one, kept, when there is none. Call under mu_ and the device lock.
  DeviceIdentity keptIdentity();
  // What the browser at `executable` (empty: none found) of `build` shows with `locale`.
  static DeviceSummary describe(const Result<BrowserBuild>& build, const std::filesystem::path& executable,
                                const BrowserLocale& locale, bool running);

  const std::filesystem::path configFolder_;
  std::mutex mu_;
  BrowserCandidates candidates_;               // guarded by mu_
  std::shared_ptr<platform::Process> browser_;  // guarded by mu_; the browser a reset kills
  std::filesystem::path browserDir_;           // guarded by mu_; the profile browser_ runs in
  std::string browserTimeZone_;                // guarded by mu_; the TZ browser_ got, empty for none
  DeviceSummary browserDevice_;                // guarded by mu_; what browser_ shows
  // Guarded by mu_: a device made in this run that could not be kept (the folder takes no file);
  // it serves this run until a kept one exists.
  DeviceIdentity unsaved_;
};
