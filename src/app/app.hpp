#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "browser/browser_session.hpp"
#include "catalogue/exit_watch.hpp"
#include "catalogue/geo.hpp"
#include "catalogue/proxy_scan.hpp"
#include "catalogue/scan_progress.hpp"
#include "platform/paths.hpp"
#include "platform/window_shell.hpp"
#include "local_proxy/proxy_server.hpp"
#include "settings.hpp"
#include "update/update_check.hpp"
#include "update/update_installer.hpp"

struct BrowserProxyStatus {
  std::string LocalAddr;
  std::string Upstream;
  bool IsDirect = true;
};
void to_json(nlohmann::ordered_json& j, const BrowserProxyStatus& s);
void to_json(nlohmann::ordered_json& j, const DeviceSummary& d);
void to_json(nlohmann::ordered_json& j, const ExitWatchView& v);

// The backend object of the page. Bound methods stay thin: the work is in the units they call.
class App {
 public:
  explicit App(Settings settings = buildSettings(), ProxyServerOptions proxyOptions = {},
               ExitWatch::Timing exitWatchTiming = {});
  ~App();

  // Window hooks. startup creates and publishes the local proxy (called once, on a thread of its
  // own); shutdown closes its listener, leaving accepted connections to run on.
  void startup(platform::WindowHandle* context);
  void shutdown(platform::WindowHandle* context);

  // Local proxy status and upstream choice.
  BrowserProxyStatus GetBrowserProxyStatus();
  BrowserProxyStatus SetBrowserProxy(const std::string& entry);

  // Proxy catalogue: AddCustomProxy, RemoveCustomProxy, ScanProxies, GetScanProgress, CancelScan,
  // CheckCurrentIP.
  // False for an entry that is no proxy entry; true when it is in the custom file afterwards
  // (stored now or already there); fails with the user's text when it could not be stored.
  Result<bool> AddCustomProxy(const std::string& entry);
  // True once the entry is no longer in the custom file; fails with the user's text when the file
  // could not be written.
  Result<bool> RemoveCustomProxy(const std::string& entry);
  std::vector<ProxyItem> ScanProxies();
  ScanProgress GetScanProgress();
  // Stops the scans under way, which then return what they found so far; whether one ran.
  bool CancelScan();
  std::string CheckCurrentIP();
  // Where the exits of proxies and addresses are, as scans and exit checks found them.
  const PlaceBook& places() const { return geo_.places; }

  // The watch on the route's exit: GetExitWatch, SetBlockOnExitChange, ConfirmExit.
  // Whether blocking is on, and the change of exit that waits for the user, if any.
  ExitWatchView GetExitWatch();
  // On, the local proxy refuses new requests while a changed exit waits for the user.
  ExitWatchView SetBlockOnExitChange(bool block);
  // Accepts the waiting change to the exit `address`; false when none to that address waits.
  bool ConfirmExit(const std::string& address);
  // Tests: the watch itself, to run a round at once.
  ExitWatch& exitWatch() { return exitWatch_; }

  // Browser launch and device profile: LaunchBrowser, ResetDeviceProfile, GetTimeZoneNotice,
  // GetDeviceSummary.
  std::string LaunchBrowser(const std::string& url, bool blockImages);
  // The new device's ID; fails with the user's text when the new device could not be kept (the
  // old one then stays in use).
  Result<std::string> ResetDeviceProfile();
  // Empty, or the sentence asking for a browser restart because the chosen route's place has a
  // time zone other than the running browser's.
  std::string GetTimeZoneNotice();
  // The device the page shows under its header: the running browser's, else the next launch's.
  DeviceSummary GetDeviceSummary();
  // Tests only: where to look for the browser instead of this platform's install locations.
  void setBrowserCandidates(BrowserCandidates candidates) { browser_.setCandidates(std::move(candidates)); }

  // Version and update: GetAppVersion, CheckForUpdate, ApplyUpdate.
  std::string GetAppVersion();
  Result<UpdateCheckResponse> CheckForUpdate();
  // Answers "OK" and ends the process one second later; the updater then replaces the executable.
  Result<std::string> ApplyUpdate(const std::string& url);

  // The bound methods by name, as the page calls them.
  MethodTable boundMethods();

  // The published local proxy, or null before start-up or when it could not be created.
  LocalProxyServer* localProxy() const { return proxySrv.load(std::memory_order_acquire); }

 private:
  // The time zone and language of the chosen upstream's known place; empty when direct or unknown.
  BrowserLocale exitLocale();
  // The local proxy's route now; empty when there is no local proxy.
  RouteState routeState() const;

  const Settings settings_;
  const ProxyServerOptions proxyOptions_;
  // Where the device and the local proxy's port are kept between runs.
  const std::filesystem::path configFolder_ = platform::configFolder();
  // Owns what proxySrv points at; written by startup before the release store, never reset.
  std::unique_ptr<LocalProxyServer> ownedProxy_;

  platform::WindowHandle* ctx = nullptr;
  std::atomic<LocalProxyServer*> proxySrv{nullptr};
  // Proxy catalogue: scans under way, the geolocation service's limit and the places it told.
  ScanBoard scans_;
  Geolocation geo_;

  // The launched browser and the device identity, with their own lock.
  BrowserSession browser_{configFolder_};

  // Version and update.
  UpdateInstaller updateInstaller_{settings_};

  // Last: its thread reads the local proxy and the places above.
  ExitWatch exitWatch_;
};
