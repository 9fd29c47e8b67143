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

namespace {

// The app always ends the connections of the previous route on a switch, so sites already open
// in the browser follow the new route too.
ProxyServerOptions cuttingOnSwitch(ProxyServerOptions options) {
  options.cutOnSwitch = true;
  return options;
}

}  // namespace

App::App(Settings settings, ProxyServerOptions proxyOptions)
    : settings_(std::move(settings)), proxyOptions_(cuttingOnSwitch(std::move(proxyOptions))) {}

App::~App() = default;

void App::startup(platform::WindowHandle* context) {
  ctx = context;
  ProxyServerOptions options = proxyOptions_;
  // The previous run's port, so that a browser it left open finds its proxy again.
  uint16_t kept = loadKeptPort(configFolder_);
  if (options.preferredPort == 0) options.preferredPort = kept;
  auto created = NewLocalProxyServer(options);
  if (!created) return;  // runs on without a local proxy
  ownedProxy_ = std::move(*created);
  proxySrv.store(ownedProxy_.get(), std::memory_order_release);

  const std::string& addr = ownedProxy_->Addr();
  uint16_t port = static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  if (port != kept) (void)keepPort(configFolder_, port);  // unkept, the next run gets a new port
}

void App::shutdown(platform::WindowHandle*) {
  if (auto* proxy = localProxy()) proxy->Close();
}

BrowserProxyStatus App::GetBrowserProxyStatus() {
  auto* proxy = localProxy();
  if (!proxy) return {};
  std::string upstream = proxy->GetUpstream();
  return {proxy->Addr(), upstream, upstream.empty()};
}

BrowserProxyStatus App::SetBrowserProxy(const std::string& entry) {
  if (auto* proxy = localProxy()) proxy->SetUpstream(rewriteSellerForm(entry));
  return GetBrowserProxyStatus();
}

// Proxy catalogue.

Result<bool> App::AddCustomProxy(const std::string& entry) {
  if (!parseProxyEntry(entry)) return false;
  auto saved = saveCustomProxy(normaliseProxyEntry(entry));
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
  auto ticket = scans_.start();
  return scanProxies(settings_, {.ownAddress = proxy ? proxy->Addr() : std::string()}, ticket.run(), geo_);
}

ScanProgress App::GetScanProgress() { return scans_.progress(); }

bool App::CancelScan() { return scans_.stopAll(); }

std::string App::CheckCurrentIP() {
  auto* proxy = localProxy();
  std::string upstream = proxy ? proxy->GetUpstream() : std::string();
  auto found = checkCurrentIP(proxy ? std::string_view(proxy->Addr()) : std::string_view(), settings_, geo_);
  if (!found) return userText(found.error());
  // The place belongs to the upstream only when the check surely went through it.
  if (!upstream.empty() && proxy->GetUpstream() == upstream) geo_.places.rememberProxy(upstream, found->place);
  return exitCheckText(*found);
}

// Browser launch and device profile.

BrowserLocale App::exitLocale() {
  auto* proxy = localProxy();
  std::string upstream = proxy ? proxy->GetUpstream() : std::string();
  if (upstream.empty()) return {};
  if (auto place = geo_.places.placeOfProxy(upstream)) return browserLocaleFor(place->countryCode, place->timezone);
  return {};
}

std::string App::LaunchBrowser(const std::string& url, bool blockImages) {
  auto* proxy = localProxy();
  LaunchContext context{proxy ? proxy->Addr() : std::string(), settings_.defaultStartPage, exitLocale()};
  auto launched = browser_.launch(context, url, blockImages);
  return launched ? "OK" : userText(launched.error());
}

Result<std::string> App::ResetDeviceProfile() { return inUserWords(browser_.resetDevice()); }

std::string App::GetTimeZoneNotice() {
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
  table["GetScanProgress"] = bindMethod([this] { return nlohmann::ordered_json(GetScanProgress()); });
  table["CancelScan"] = bindMethod([this] { return CancelScan(); });
  table["CheckCurrentIP"] = bindMethod([this] { return CheckCurrentIP(); });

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
