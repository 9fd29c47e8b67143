/*
 * Implements the page's backend object. startup creates the local proxy server and publishes it
 * through the atomic proxySrv with a release store, after ownedProxy_ has taken ownership; every
 * other method reads that pointer and copes with null, since start-up may have failed or not run
 * yet. The status, catalogue, launch and update methods hand their work to free functions, passing
 * settings_ and the local proxy's address. boundMethods maps the names the page calls to callables
 * that take the JSON argument array and return a Result holding ordered JSON.
 */
#include "app.hpp"

#include "geo.hpp"
#include "proxy_entry.hpp"
#include "proxy_sources.hpp"
#include "version_windows.hpp"

// Lets nlohmann turn a BrowserProxyStatus into an object with the keys local_addr, upstream and
// is_direct.
void to_json(nlohmann::ordered_json& j, const BrowserProxyStatus& s) {
  j = nlohmann::ordered_json{{"local_addr", s.LocalAddr}, {"upstream", s.Upstream}, {"is_direct", s.IsDirect}};
}

App::App(Settings settings, ProxyServerOptions proxyOptions)
    : settings_(std::move(settings)), proxyOptions_(std::move(proxyOptions)) {}

App::~App() = default;

void App::startup(platform::WindowHandle* context) {
  ctx = context;
  // On failure proxySrv stays null, so every later call behaves as if no local proxy exists.
  auto created = NewLocalProxyServer(proxyOptions_);
  if (!created) return;  // runs on without a local proxy
  // Ownership is taken before the pointer is published; a thread that loads it with acquire order
  // sees a finished server that stays alive.
  ownedProxy_ = std::move(*created);
  proxySrv.store(ownedProxy_.get(), std::memory_order_release);
}

void App::shutdown(platform::WindowHandle*) {
  // Does nothing when start-up never published a proxy.
  if (auto* proxy = localProxy()) proxy->Close();
}

BrowserProxyStatus App::GetBrowserProxyStatus() {
  auto* proxy = localProxy();
  if (!proxy) return {};
  std::string upstream = proxy->GetUpstream();
  return {proxy->Addr(), upstream, upstream.empty()};
}

BrowserProxyStatus App::SetBrowserProxy(const std::string& entry) {
  // Without a local proxy the entry is dropped, and the default status comes back.
  if (auto* proxy = localProxy()) proxy->SetUpstream(entry);
  return GetBrowserProxyStatus();
}

// Proxy catalogue.

bool App::AddCustomProxy(const std::string& entry) {
  // An entry that strips to nothing is refused before anything is saved.
  std::string normalised = stripScheme(entry);
  if (normalised.empty()) return false;
  // False when not stored, so the page keeps the text instead of reporting it saved.
  return saveCustomProxy(normalised).has_value();
}

std::vector<ProxyItem> App::ScanProxies() { return scanProxies(settings_); }

std::string App::CheckCurrentIP() {
  auto* proxy = localProxy();
  // Without a local proxy the check gets an empty address.
  return checkCurrentIP(proxy ? std::string_view(proxy->Addr()) : std::string_view(), settings_);
}

// Browser launch and device profile.

std::string App::LaunchBrowser(const std::string& url, bool blockImages) {
  auto* proxy = localProxy();
  // The context holds a pointer into the proxy's own address text, or null when there is no proxy.
  LaunchContext context{proxy ? &proxy->Addr() : nullptr, browserCandidates_, settings_.defaultStartPage};
  return launchBrowser({browserCmd, deviceProfileID, deviceUserAgent, mu}, context, url, blockImages);
}

std::string App::ResetDeviceProfile() {
  return resetDeviceProfile({browserCmd, deviceProfileID, deviceUserAgent, mu});
}

// Version and update.

std::string App::GetAppVersion() { return getRunningAppVersion(); }

Result<UpdateCheckResponse> App::CheckForUpdate() { return ::CheckForUpdate(settings_); }

Result<std::string> App::ApplyUpdate(const std::string& url) { return ::ApplyUpdate(settings_, url); }

MethodTable App::boundMethods() {
  using json = nlohmann::json;
  using ojson = nlohmann::ordered_json;
  MethodTable table;
  table["GetBrowserProxyStatus"] = bindMethod([this] { return GetBrowserProxyStatus(); });
  table["SetBrowserProxy"] = bindMethod([this](const std::string& entry) { return SetBrowserProxy(entry); });

  // Proxy catalogue.
  table["AddCustomProxy"] = [this](const json& args) -> Result<ojson> {
    // Malformed arguments give false rather than a failure, so the page sees the entry as not
    // saved.
    if (!args.is_array() || args.empty() || !args[0].is_string()) return ojson(false);
    return ojson(AddCustomProxy(args[0].get<std::string>()));
  };
  table["ScanProxies"] = [this](const json&) -> Result<ojson> {
    ojson items = ojson::array();  // an empty scan is [], never null
    for (const auto& item : ScanProxies()) items.push_back(item);
    return items;
  };
  table["CheckCurrentIP"] = [this](const json&) -> Result<ojson> { return ojson(CheckCurrentIP()); };

  // Browser launch and device profile.
  table["LaunchBrowser"] = [this](const json& args) -> Result<ojson> {
    // Both the count and the types are checked; a mismatch fails with a message instead of
    // throwing inside get.
    if (!args.is_array() || args.size() < 2 || !args[0].is_string() || !args[1].is_boolean()) {
      return fail("LaunchBrowser expects a URL text and an image-blocking flag");
    }
    return ojson(LaunchBrowser(args[0].get<std::string>(), args[1].get<bool>()));
  };
  table["ResetDeviceProfile"] = [this](const json&) -> Result<ojson> { return ojson(ResetDeviceProfile()); };

  // Version and update.
  table["GetAppVersion"] = [this](const json&) -> Result<ojson> { return ojson(GetAppVersion()); };
  table["CheckForUpdate"] = [this](const json&) -> Result<ojson> {
    auto answer = CheckForUpdate();
    // The update check's error is passed on unchanged as the method's failure.
    if (!answer) return std::unexpected(answer.error());
    return ojson(*answer);
  };
  table["ApplyUpdate"] = [this](const json& args) -> Result<ojson> {
    auto done = ApplyUpdate(args.at(0).get<std::string>());
    if (!done) return std::unexpected(done.error());
    return ojson(*done);
  };

  return table;
}
