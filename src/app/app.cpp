#include "app/app.hpp"

#include "catalogue/geo.hpp"
#include "catalogue/proxy_entry.hpp"
#include "catalogue/proxy_sources.hpp"
#include "update/version_windows.hpp"

void to_json(nlohmann::ordered_json& j, const BrowserProxyStatus& s) {
  j = nlohmann::ordered_json{{"local_addr", s.LocalAddr}, {"upstream", s.Upstream}, {"is_direct", s.IsDirect}};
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
  auto created = NewLocalProxyServer(proxyOptions_);
  if (!created) return;  // runs on without a local proxy
  ownedProxy_ = std::move(*created);
  proxySrv.store(ownedProxy_.get(), std::memory_order_release);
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
  if (auto* proxy = localProxy()) proxy->SetUpstream(entry);
  return GetBrowserProxyStatus();
}

// Proxy catalogue.

bool App::AddCustomProxy(const std::string& entry) {
  std::string normalised = stripScheme(entry);
  if (normalised.empty()) return false;
  // False when not stored, so the page keeps the text instead of reporting it saved.
  return saveCustomProxy(normalised).has_value();
}

std::vector<ProxyItem> App::ScanProxies() { return scanProxies(settings_); }

std::string App::CheckCurrentIP() {
  auto* proxy = localProxy();
  return checkCurrentIP(proxy ? std::string_view(proxy->Addr()) : std::string_view(), settings_);
}

// Browser launch and device profile.

std::string App::LaunchBrowser(const std::string& url, bool blockImages) {
  auto* proxy = localProxy();
  LaunchContext context{proxy ? &proxy->Addr() : nullptr, browserCandidates_, settings_.defaultStartPage};
  return launchBrowser({browserCmd, browserDir, deviceProfileID, deviceUserAgent, mu}, context, url, blockImages);
}

std::string App::ResetDeviceProfile() {
  return resetDeviceProfile({browserCmd, browserDir, deviceProfileID, deviceUserAgent, mu});
}

// Version and update.

std::string App::GetAppVersion() { return getRunningAppVersion(); }

Result<UpdateCheckResponse> App::CheckForUpdate() { return ::CheckForUpdate(settings_); }

Result<std::string> App::ApplyUpdate(const std::string& url) { return ::ApplyUpdate(settings_, url); }

MethodTable App::boundMethods() {
  MethodTable table;
  table["GetBrowserProxyStatus"] = bindMethod([this] { return GetBrowserProxyStatus(); });
  table["SetBrowserProxy"] = bindMethod([this](const std::string& entry) { return SetBrowserProxy(entry); });

  // Proxy catalogue.
  table["AddCustomProxy"] = bindMethod([this](const std::string& entry) { return AddCustomProxy(entry); });
  // An empty scan reaches the page as [], never null.
  table["ScanProxies"] = bindMethod([this] { return nlohmann::ordered_json(ScanProxies()); });
  table["CheckCurrentIP"] = bindMethod([this] { return CheckCurrentIP(); });

  // Browser launch and device profile.
  table["LaunchBrowser"] =
      bindMethod([this](const std::string& url, bool blockImages) { return LaunchBrowser(url, blockImages); });
  table["ResetDeviceProfile"] = bindMethod([this] { return ResetDeviceProfile(); });

  // Version and update.
  table["GetAppVersion"] = bindMethod([this] { return GetAppVersion(); });
  table["CheckForUpdate"] = bindMethod([this] { return CheckForUpdate(); });
  table["ApplyUpdate"] = bindMethod([this](const std::string& url) { return ApplyUpdate(url); });

  return table;
}
