#include "app.hpp"

#include "version_windows.hpp"

void to_json(nlohmann::ordered_json& j, const BrowserProxyStatus& s) {
  j = nlohmann::ordered_json{{"local_addr", s.LocalAddr}, {"upstream", s.Upstream}, {"is_direct", s.IsDirect}};
}

App::App(Settings settings, ProxyServerOptions proxyOptions)
    : settings_(std::move(settings)), proxyOptions_(std::move(proxyOptions)) {}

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

  // Browser launch and device profile.

  // Version and update.
  table["GetAppVersion"] = [this](const json&) -> Result<ojson> { return ojson(GetAppVersion()); };
  table["CheckForUpdate"] = [this](const json&) -> Result<ojson> {
    auto answer = CheckForUpdate();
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
