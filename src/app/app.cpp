/*
 * Implements the page's backend object and wires the exit watch to the local proxy. The
 * constructor forces cut-on-switch and gives the watch callbacks that read the route and hold or
 * release new requests. startup reuses the previous run's port when no port is preferred,
 * publishes the proxy, records a port that changed, and only then starts the watch; shutdown stops
 * the watch before closing the proxy. The remaining methods pass work to the scan board,
 * geolocation, browser session and update installer, turning their errors into the user's words.
 * boundMethods exposes them to the page by name.
 */
#include "app/app.hpp"

#include "app/kept_port.hpp"
#include "app/user_texts.hpp"
#include "browser/browser_errors.hpp"
#include "catalogue/geo.hpp"
#include "catalogue/proxy_entry.hpp"
#include "catalogue/proxy_sources.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "update/version_windows.hpp"

void to_json(nlohmann::ordered_json& j, const BrowserProxyStatus& s) {
  j = nlohmann::ordered_json{{"local_addr", s.LocalAddr}, {"upstream", s.Upstream}, {"is_direct", s.IsDirect}};
}

void to_json(nlohmann::ordered_json& j, const DeviceSummary& d) {
  j = nlohmann::ordered_json{{"browser", d.browser},   {"version", d.version},     {"platform", d.platform},
                             {"language", d.language}, {"time_zone", d.timeZone}, {"user_agent", d.userAgent},
                             {"running", d.running}};
}

// exit flattens one exit check into its address and the place fields found for it.
void to_json(nlohmann::ordered_json& j, const ExitWatchView& v) {
  auto exit = [](const ExitCheck& e) {
    return nlohmann::ordered_json{{"address", e.address},   {"country", e.place.country}, {"city", e.place.city},
                                  {"isp", e.place.isp},       {"time_zone", e.place.timezone}};
  };
  // Stays JSON null when no change of exit waits for the user; otherwise it holds both exits and
  // whether requests are held.
  nlohmann::ordered_json change = nullptr;
  if (v.change) change = {{"before", exit(v.change->before)}, {"after", exit(v.change->after)}, {"held", v.change->held}};
  j = nlohmann::ordered_json{{"block_on_change", v.blockOnChange}, {"change", std::move(change)}};
}

namespace {

// The app always ends the connections of the previous route on a switch, so sites already open
// in the browser follow the new route too.
ProxyServerOptions cuttingOnSwitch(ProxyServerOptions options) {
  options.cutOnSwitch = true;
  return options;
}

}  // namespace

// exitWatch_ is declared last in App, so settings_ and geo_ exist before it is built. Its
// callbacks reach the proxy through localProxy(), which is null before startup; hold then answers
// false and release does nothing.
App::App(Settings settings, ProxyServerOptions proxyOptions, ExitWatch::Timing exitWatchTiming)
    : settings_(std::move(settings)),
      proxyOptions_(cuttingOnSwitch(std::move(proxyOptions))),
      exitWatch_(settings_, geo_,
                 {.read = [this] { return routeState(); },
                  .hold =
                      [this](uint64_t generation, std::string reason) {
                        auto* proxy = localProxy();
                        // False tells the watch that no requests were held, since there is no
                        // proxy to hold them.
                        return proxy && proxy->HoldNewRequests(generation, std::move(reason));
                      },
                  .release =
                      [this] {
                        if (auto* proxy = localProxy()) proxy->ReleaseNewRequests();
                      }},
                 exitWatchTiming) {}

App::~App() = default;

void App::startup(platform::WindowHandle* context) {
  ctx = context;
  ProxyServerOptions options = proxyOptions_;
  // The previous run's port, so that a browser it left open finds its proxy again.
  uint16_t kept = loadKeptPort(configFolder_);
  // An explicitly preferred port wins over the kept one.
  if (options.preferredPort == 0) options.preferredPort = kept;
  auto created = NewLocalProxyServer(options);
  if (!created) return;  // runs on without a local proxy
  ownedProxy_ = std::move(*created);
  proxySrv.store(ownedProxy_.get(), std::memory_order_release);

  const std::string& addr = ownedProxy_->Addr();
  uint16_t port = static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  // Written only when the port differs; a failed write is ignored and only costs the next run a
  // fresh port.
  if (port != kept) (void)keepPort(configFolder_, port);  // unkept, the next run gets a new port
  // Started after publishing, so its read callback sees the proxy; if creation failed, the early
  // return means the watch never starts.
  exitWatch_.start();
}

void App::shutdown(platform::WindowHandle*) {
  // The watch stops first, so its thread no longer calls into the proxy while it closes.
  exitWatch_.stop();
  if (auto* proxy = localProxy()) proxy->Close();
}

RouteState App::routeState() const {
  auto* proxy = localProxy();
  if (!proxy) return {};
  UpstreamRoute route = proxy->GetRoute();
  return {proxy->Addr(), route.upstream, route.generation, proxy->RequestsTaken(), proxy->HoldsNewRequests()};
}

BrowserProxyStatus App::GetBrowserProxyStatus() {
  auto* proxy = localProxy();
  if (!proxy) return {};
  std::string upstream = proxy->GetUpstream();
  return {proxy->Addr(), upstream, upstream.empty()};
}

BrowserProxyStatus App::SetBrowserProxy(const std::string& entry) {
  // The entry is rewritten by rewriteSellerForm before it becomes the upstream.
  if (auto* proxy = localProxy()) proxy->SetUpstream(rewriteSellerForm(entry));
  return GetBrowserProxyStatus();
}

// Proxy catalogue.

Result<bool> App::AddCustomProxy(const std::string& entry) {
  // An entry that does not parse is answered with false, not a failure; what gets stored is the
  // normalised form.
  if (!parseProxyEntry(entry)) return false;
  auto saved = saveCustomProxy(normaliseProxyEntry(entry));
  // The store's detail is kept under customFileNotSaved, then turned into the user's text.
  if (!saved) return inUserWords<bool>(fail(CatalogueErrc::customFileNotSaved, saved.error().detail));
  return true;
}

Result<bool> App::RemoveCustomProxy(const std::string& entry) {
  auto removed = removeCustomProxy(entry);
  if (!removed) return inUserWords<bool>(fail(CatalogueErrc::customFileNotSaved, removed.error().detail));
  return true;
}

std::vector<ProxyItem> App::ScanProxies() {
  auto* proxy = localProxy();
  // The ticket registers this scan with scans_, so GetScanProgress and CancelScan reach it while
  // the call runs.
  auto ticket = scans_.start();
  return scanProxies(settings_, {.ownAddress = proxy ? proxy->Addr() : std::string()}, ticket.run(), geo_);
}

ScanProgress App::GetScanProgress() { return scans_.progress(); }

bool App::CancelScan() { return scans_.stopAll(); }

std::string App::CheckCurrentIP() {
  // The watch hears of this request before the check goes out through the route.
  exitWatch_.noteOwnRequest();
  auto found = checkRouteExit([this] { return routeState(); }, settings_, geo_);
  if (!found) return userText(found.error());
  // The exit is recorded against a route generation only when the check found one.
  if (found->generation) exitWatch_.noteExit(*found->generation, found->exit);
  return exitCheckText(found->exit);
}

// The exit watch.

ExitWatchView App::GetExitWatch() { return exitWatch_.view(); }

ExitWatchView App::SetBlockOnExitChange(bool block) {
  exitWatch_.setBlockOnChange(block);
  return exitWatch_.view();
}

bool App::ConfirmExit(const std::string& address) { return exitWatch_.confirm(address); }

// Browser launch and device profile.

BrowserLocale App::exitLocale() {
  auto* proxy = localProxy();
  std::string upstream = proxy ? proxy->GetUpstream() : std::string();
  // A direct route, like an upstream with no known place, gives the default locale.
  if (upstream.empty()) return {};
  if (auto place = geo_.places.placeOfProxy(upstream)) return browserLocaleFor(place->countryCode, place->timezone);
  return {};
}

std::string App::LaunchBrowser(const std::string& url, bool blockImages) {
  auto* proxy = localProxy();
  LaunchContext context{proxy ? proxy->Addr() : std::string(), settings_.defaultStartPage, exitLocale()};
  auto launched = browser_.launch(context, url, blockImages);
  // "OK" on success, otherwise the failure in the user's words.
  return launched ? "OK" : userText(launched.error());
}

Result<std::string> App::ResetDeviceProfile() { return inUserWords(browser_.resetDevice()); }

std::string App::GetTimeZoneNotice() {
  // Empty unless the running browser keeps a time zone other than the route's place.
  if (!browser_.keepsAnotherTimeZone(exitLocale().timeZone)) return {};
  return userText(Error{BrowserErrc::staleTimeZone, "the running browser keeps its time zone"});
}

DeviceSummary App::GetDeviceSummary() { return browser_.summary(exitLocale()); }

// Version and update.

std::string App::GetAppVersion() { return getRunningAppVersion(); }

Result<UpdateCheckResponse> App::CheckForUpdate() { return inUserWords(checkForUpdate(settings_)); }

Result<std::string> App::ApplyUpdate(const std::string& url) { return inUserWords(updateInstaller_.apply(url)); }

MethodTable App::boundMethods() {
  MethodTable table;
  table["GetBrowserProxyStatus"] = bindMethod([this] { return GetBrowserProxyStatus(); });
  table["SetBrowserProxy"] = bindMethod([this](const std::string& entry) { return SetBrowserProxy(entry); });

  // Proxy catalogue.
  table["AddCustomProxy"] = bindMethod([this](const std::string& entry) { return AddCustomProxy(entry); });
  table["RemoveCustomProxy"] = bindMethod([this](const std::string& entry) { return RemoveCustomProxy(entry); });
  // An empty scan reaches the page as [], never null.
  table["ScanProxies"] = bindMethod([this] { return nlohmann::ordered_json(ScanProxies()); });
  // Wrapping in ordered_json makes the to_json overloads decide the page's field names.
  table["GetScanProgress"] = bindMethod([this] { return nlohmann::ordered_json(GetScanProgress()); });
  table["CancelScan"] = bindMethod([this] { return CancelScan(); });
  table["CheckCurrentIP"] = bindMethod([this] { return CheckCurrentIP(); });

  // The exit watch.
  table["GetExitWatch"] = bindMethod([this] { return nlohmann::ordered_json(GetExitWatch()); });
  table["SetBlockOnExitChange"] =
      bindMethod([this](bool block) { return nlohmann::ordered_json(SetBlockOnExitChange(block)); });
  table["ConfirmExit"] = bindMethod([this](const std::string& address) { return ConfirmExit(address); });

  // Browser launch and device profile.
  table["LaunchBrowser"] =
      bindMethod([this](const std::string& url, bool blockImages) { return LaunchBrowser(url, blockImages); });
  table["ResetDeviceProfile"] = bindMethod([this] { return ResetDeviceProfile(); });
  table["GetTimeZoneNotice"] = bindMethod([this] { return GetTimeZoneNotice(); });
  table["GetDeviceSummary"] = bindMethod([this] { return nlohmann::ordered_json(GetDeviceSummary()); });

  // Version and update.
  table["GetAppVersion"] = bindMethod([this] { return GetAppVersion(); });
  table["CheckForUpdate"] = bindMethod([this] { return CheckForUpdate(); });
  table["ApplyUpdate"] = bindMethod([this](const std::string& url) { return ApplyUpdate(url); });

  return table;
}
