// The launched browser really goes through the local proxy, follows an upstream switch without a
// restart, and sends nothing around the proxy: Debian's Chromium, headless, behind a wrapper in the
// browser's place.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "platform/process.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kChromium = "/usr/bin/chromium";
// A cold Chromium start on a loaded machine takes its time.
constexpr auto kBrowserWait = std::chrono::seconds(90);

bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves this thread, and whatever it starts afterwards, into a network namespace that has only a
// loopback interface. Chromium calls home through its proxy; in here those calls fail at once
// instead of leaving the machine. Empty on success, else why not.
std::string isolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return std::string("unshare: ") + std::strerror(errno);
    // Not root: a user namespace of our own grants the right (the process is still single-threaded).
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user namespace";
    }
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP;
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  int err = errno;
  ::close(s);
  return up ? std::string() : std::string("loopback up: ") + std::strerror(err);
}

// True when the TCP socket bound to 127.0.0.1:port is one of this process's descriptors, i.e. the
// connection was opened by the in-process local proxy rather than by the browser itself.
bool socketOfThisProcess(uint16_t port) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line, inode;
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, skip;
    fields >> slot >> localAddr;
    if (localAddr != local) continue;
    for (int i = 0; i < 7; ++i) fields >> skip;
    fields >> inode;
    break;
  }
  if (inode.empty()) return false;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// PIDs of processes whose command line mentions `needle`.
std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The second interface: a veth pair inside the test's namespace, the STUN server on one end.
constexpr const char* kStunAddress = "10.77.0.1";
constexpr uint16_t kStunPort = 3478;

// Runs `ip` with `args` in this thread's namespace; empty on success, else what failed.
std::string ip(const std::vector<std::string>& args) {
  auto started = platform::Process::start("/bin/ip", args);
  if (!started) return started.error().detail;
  if (!(*started)->waitExited(30s)) return "ip did not end";
  auto status = (*started)->waitStatus();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::string command = "ip";
    for (const auto& arg : args) command += " " + arg;
    return command + " failed";
  }
  return {};
}

std::string addVethPair() {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "cvrtc0", "type", "veth", "peer", "name", "cvrtc1"},
           {"addr", "add", std::string(kStunAddress) + "/24", "dev", "cvrtc0"},
           {"addr", "add", "10.77.0.2/24", "dev", "cvrtc1"},
           {"link", "set", "cvrtc0", "up"},
           {"link", "set", "cvrtc1", "up"},
       }) {
    if (auto failed = ip(args); !failed.empty()) return failed;
  }
  return {};
}

// Counts the UDP datagrams that reach address:port, and never answers.
class StunListener {
 public:
  StunListener(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    timeval wake{0, 100000};
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return;
    }
    listening_ = true;
    thread_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++datagrams_;
      }
    });
  }
  ~StunListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }
  int datagrams() const { return datagrams_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

// Every exit the exit check finds is in Seoul.
FakeResponse seoulExit(const FakeRequest&) {
  return {.body = R"({"status":"success","country":"South Korea","countryCode":"KR","city":"Seoul",)"
                  R"("isp":"Fake Telecom","timezone":"Asia/Seoul","query":"203.0.113.7"})"};
}

// What a site's scripts read about the device, in the page, in a dedicated worker and in a popup;
// the page sends the three records to /report with the page's query.
const char* const kProbe = R"(
async function probe(where) {
  const n = navigator;
  const found = { where, ua: n.userAgent, platform: n.platform, language: n.language, languages: [...n.languages],
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone, webdriver: n.webdriver ?? null };
  if (n.userAgentData) {
    found.brands = n.userAgentData.brands;
    found.uaPlatform = n.userAgentData.platform;
    found.high = await n.userAgentData.getHighEntropyValues(['fullVersionList', 'platform', 'uaFullVersion']);
  }
  return found;
})";

std::string devicePage() {
  return std::string("<!doctype html><title>device</title><script>") + kProbe + R"(
(async () => {
  const records = [];
  try {
    records.push(await probe('page'));
    const worker = new Worker('/worker.js');
    records.push(await new Promise((resolve) => { worker.onmessage = (e) => resolve(e.data); }));
    const popup = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
    window.open('/popup' + location.search);
    records.push(await popup);
  } catch (error) {
    records.push({ where: 'error', error: String(error) });
  }
  await fetch('/report' + location.search, { method: 'POST', body: JSON.stringify(records) });
})();</script>)";
}

// The user-agent a windowed browser of the same build presents: headless mode names itself.
std::string windowed(std::string userAgent) {
  if (auto at = userAgent.find("HeadlessChrome/"); at != std::string::npos) userAgent.erase(at, 8);
  return userAgent;
}

// Chrome's list for a language, with its usual weights: "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7".
std::vector<std::string> languageList(const std::string& language) {
  std::vector<std::string> list{language};
  std::string base = language.substr(0, language.find('-'));
  if (base != language) list.push_back(base);
  if (base != "en") list.insert(list.end(), {"en-US", "en"});
  return list;
}
std::string acceptLanguageHeader(const std::vector<std::string>& list) {
  std::string header = list[0];
  for (size_t i = 1; i < list.size(); ++i) header += "," + list[i] + ";q=0." + std::to_string(10 - i);
  return header;
}

bool holds(const nlohmann::json& array, const nlohmann::json& element) {
  return array.is_array() && std::find(array.begin(), array.end(), element) != array.end();
}

// Everything a site can read tells the story of `device`: the records of the page, its worker and
// its popup, and the headers of the requests of run `run` that reached `origin`.
void expectOneStory(const nlohmann::json& records, const std::vector<FakeRequest>& requests, const std::string& run,
                    const DeviceSummary& device) {
  SCOPED_TRACE("run " + run + ": " + records.dump());
  const std::string major = device.version.substr(0, device.version.find('.'));
  const std::vector<std::string> languages = languageList(device.language);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& found : records) {
    SCOPED_TRACE(found.value("where", "?"));
    EXPECT_EQ(windowed(found.value("ua", "")), device.userAgent);
    EXPECT_TRUE(found.value("platform", "").starts_with(device.platform));
    EXPECT_EQ(found.value("uaPlatform", ""), device.platform);
    EXPECT_TRUE(holds(found["brands"], {{"brand", device.browser}, {"version", major}}));
    EXPECT_EQ(found["high"].value("platform", ""), device.platform);
    EXPECT_EQ(found["high"].value("uaFullVersion", ""), device.version);
    EXPECT_TRUE(holds(found["high"]["fullVersionList"], {{"brand", device.browser}, {"version", device.version}}));
    EXPECT_EQ(found.value("language", ""), device.language);
    EXPECT_EQ(found["languages"], nlohmann::json(languages));
    EXPECT_EQ(found.value("timeZone", ""), device.timeZone);
    EXPECT_NE(found["webdriver"], true);
  }
  int navigations = 0;
  for (const auto& request : requests) {
    if (!request.target.ends_with("?run=" + run) && request.target != "/worker.js") continue;
    SCOPED_TRACE(request.target);
    EXPECT_EQ(windowed(request.header("User-Agent")), device.userAgent);
    if (request.target.starts_with("/device") || request.target.starts_with("/popup")) {
      ++navigations;
      EXPECT_EQ(request.header("Accept-Language"), acceptLanguageHeader(languages));
      EXPECT_NE(request.header("Sec-CH-UA").find("\"" + device.browser + "\";v=\"" + major + "\""), std::string::npos)
          << request.header("Sec-CH-UA");
      EXPECT_EQ(request.header("Sec-CH-UA-Platform"), "\"" + device.platform + "\"");
      EXPECT_EQ(request.header("Sec-CH-UA-Mobile"), "?0");
    }
  }
  EXPECT_EQ(navigations, 2) << "the page and the popup";
}

// Whether one of the request heads `upstream` got starts with `prefix`.
bool saw(const FakeConnectProxy& upstream, const std::string& prefix) {
  auto heads = upstream.heads();
  return std::any_of(heads.begin(), heads.end(), [&](const std::string& head) { return head.starts_with(prefix); });
}

}  // namespace

void PrintTo(const DeviceSummary& d, std::ostream* out) {
  *out << '{' << d.browser << ' ' << d.version << ", " << d.platform << ", " << d.language << ", " << d.timeZone
       << ", " << d.userAgent << (d.running ? ", running}" : "}");
}

class ChromiumEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { isolation_ = new std::string(isolateNetwork()); }
  static void TearDownTestSuite() { delete isolation_; }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing; scripts/install-deps.sh test installs it";
    if (!isolation_->empty()) GTEST_SKIP() << "no private network namespace (" << *isolation_ << ")";
    // In the browser's place: Chromium made headless, told to send loopback hosts through its
    // proxy too, and to accept the test CA's certificate. The product's own switches follow.
    writeFile(wrapper_, std::string("#!/bin/sh\nexec ") + kChromium +
                            " --headless=new --no-sandbox --disable-gpu"
                            " --disable-background-networking --disable-component-update --disable-sync"
                            " --disable-popup-blocking"
                            " --ignore-certificate-errors '--proxy-bypass-list=<-loopback>' \"$@\"\n");
    fs::permissions(wrapper_, fs::perms(0755));
    app_.startup(nullptr);
    ASSERT_NE(app_.localProxy(), nullptr);
    app_.setBrowserCandidates({{wrapper_}, {}});
  }

  void TearDown() override {
    if (app_.localProxy()) (void)app_.ResetDeviceProfile();  // the browser goes, helpers and all
  }

  Settings settings() {
    Settings s = buildSettings();
    s.geoBaseUrl = geo_.url();
    s.extraCaFile = ca_.caCertFile.string();
    return s;
  }

  static std::string* isolation_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  fs::path wrapper_ = tmp_ / "browser-wrapper";
  TempDir caDir_;
  TestCa ca_ = makeTestCa(caDir_.path());
  FakeHttpServer geo_{seoulExit, ca_};
  App app_{settings()};
};
std::string* ChromiumEndToEnd::isolation_ = nullptr;

TEST_F(ChromiumEndToEnd, LoadsThroughTheLocalProxyAndFollowsAnUpstreamSwitchWithoutRestart) {
  TestCa ca = makeTestCa(tmp_.path());
  std::atomic<bool> pageViaLocalProxy{false}, tunnelViaLocalProxy{false};
  std::atomic<int> tunnelsSeen{0};
  // A secure origin that closes every connection, so each fetch needs a new tunnel.
  FakeHttpServer secure(
      [&](const FakeRequest& req) {
        if (req.target.starts_with("/tunnel")) {
          if (socketOfThisProcess(req.peerPort)) tunnelViaLocalProxy = true;
          ++tunnelsSeen;
        }
        FakeResponse res;
        res.body = "secure";
        res.close = true;
        return res;
      },
      ca);
  FakeHttpServer origin([&](const FakeRequest& req) {
    FakeResponse res;
    if (req.target == "/page") {
      pageViaLocalProxy = socketOfThisProcess(req.peerPort);
      res.headers = {{"Content-Type", "text/html"}};
      // Keeps asking both origins, so the switch shows in the browser's next connections.
      res.body = "<!doctype html><title>origin</title><script>setInterval(() => {"
                 "fetch('/poll?' + Date.now()).catch(() => {});"
                 "fetch('https://" + secure.addr() + "/tunnel?' + Date.now(), {mode: 'no-cors'}).catch(() => {});"
                 "}, 250);</script>";
    } else if (!req.target.starts_with("/poll")) {
      res.status = 404;
    }
    return res;
  });
  auto polled = [&] {
    for (const auto& r : origin.requests()) {
      if (r.target.starts_with("/poll")) return true;
    }
    return false;
  };

  ASSERT_EQ(app_.LaunchBrowser(origin.url() + "/page", false), "OK");
  ASSERT_TRUE(waitUntil([&] { return polled() && tunnelsSeen > 0; }, kBrowserWait))
      << "the page and its requests did not arrive";
  EXPECT_TRUE(pageViaLocalProxy) << "the page came straight from the browser, not through the local proxy";
  EXPECT_TRUE(tunnelViaLocalProxy) << "the secure origin was not reached through a tunnel of the local proxy";

  // Records the request heads and turns each one away.
  FakeConnectProxy upstream("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  BrowserProxyStatus status = app_.SetBrowserProxy(upstream.addr());
  ASSERT_EQ(status.Upstream, "http://" + upstream.addr());
  EXPECT_TRUE(waitUntil([&] {
    return saw(upstream, "GET " + origin.url() + "/poll") && saw(upstream, "CONNECT " + secure.addr() + " ");
  }, kBrowserWait)) << "the browser's requests did not move to the upstream";

  // A reset takes the whole browser down: no process is left on its profile directory.
  std::string profiles = "--user-data-dir=" + (tmp_ / "CorvaneProfile_").string();
  ASSERT_FALSE(processesMentioning(profiles).empty());
  app_.ResetDeviceProfile();
  EXPECT_TRUE(waitUntil([&] { return processesMentioning(profiles).empty(); }, 30s))
      << processesMentioning(profiles).size() << " browser processes left";
}

// Chromium cannot give a SOCKS5 proxy a password itself; through the local proxy it loads a page
// and opens a tunnel by a name that only the SOCKS server knows (nothing here could look it up).
TEST_F(ChromiumEndToEnd, LoadsThroughASocks5UpstreamThatAsksForAPassword) {
  const std::string name = "socks-side.invalid";
  std::atomic<int> tunnelsSeen{0};
  FakeHttpServer secure(
      [&](const FakeRequest& req) {
        if (req.target.starts_with("/tunnel")) ++tunnelsSeen;
        return FakeResponse{.body = "secure"};
      },
      ca_);
  FakeHttpServer origin([&](const FakeRequest& req) {
    FakeResponse res;
    if (req.target == "/page") {
      res.headers = {{"Content-Type", "text/html"}};
      res.body = "<!doctype html><title>origin</title><script>setInterval(() => {"
                 "fetch('/poll?' + Date.now()).catch(() => {});"
                 "fetch('https://" + name + ":" + std::to_string(secure.port()) + "/tunnel?' + Date.now(), {mode: 'no-cors'}).catch(() => {});"
                 "}, 250);</script>";
    } else if (!req.target.starts_with("/poll")) {
      res.status = 404;
    }
    return res;
  });
  FakeSocksServer socks({.credentials = std::pair<std::string, std::string>{"browser", "pä:ss"}, .names = {name}});
  BrowserProxyStatus status = app_.SetBrowserProxy("socks5://browser:p%C3%A4%3Ass@" + socks.addr());
  ASSERT_EQ(status.Upstream, "socks5://browser:p%C3%A4%3Ass@" + socks.addr());

  auto polled = [&] {
    auto requests = origin.requests();
    return std::any_of(requests.begin(), requests.end(), [](const FakeRequest& r) { return r.target.starts_with("/poll"); });
  };
  ASSERT_EQ(app_.LaunchBrowser("http://" + name + ":" + std::to_string(origin.port()) + "/page", false), "OK");
  ASSERT_TRUE(waitUntil([&] { return polled() && tunnelsSeen > 0; }, kBrowserWait))
      << "the page and its requests did not arrive through the SOCKS server";
  std::set<std::string> targets;
  for (const auto& r : socks.requests()) {
    if (r.host.empty()) continue;  // a connection standing ready, past its authentication
    EXPECT_EQ(r.methods, std::vector<uint8_t>{2}) << "only user/password is offered";
    EXPECT_EQ(r.user, "browser");
    EXPECT_EQ(r.password, "pä:ss");
    if (r.host == name) EXPECT_EQ(r.addressType, 3) << "the name went as a name";
    targets.insert(r.host + ":" + std::to_string(r.port));
  }
  EXPECT_TRUE(targets.contains(name + ":" + std::to_string(origin.port())));
  EXPECT_TRUE(targets.contains(name + ":" + std::to_string(secure.port())));
}

// WebRTC asks a STUN server over UDP for the machine's public address, around any HTTP proxy.
// The STUN server listens on a second interface of the test's own namespace (Chromium leaves
// loopback out of WebRTC): not one datagram may reach it from a page loaded through the proxy.
TEST_F(ChromiumEndToEnd, WebRtcSendsNoDatagramAroundTheProxy) {
  if (auto failed = addVethPair(); !failed.empty()) GTEST_SKIP() << "no second interface: " << failed;
  struct VethPair {
    ~VethPair() { ip({"link", "del", "cvrtc0"}); }  // its peer goes with it
  } veth;
  StunListener stun(kStunAddress, kStunPort);
  ASSERT_TRUE(stun.listening()) << "cannot bind " << kStunAddress;

  std::atomic<bool> done{false};
  FakeHttpServer origin([&](const FakeRequest& req) {
    FakeResponse res;
    if (req.target == "/rtc") {
      res.headers = {{"Content-Type", "text/html"}};
      res.body = std::string("<!doctype html><title>rtc</title><script>(async () => {"
                             "const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:") +
                 kStunAddress + ":" + std::to_string(kStunPort) +
                 "'}]});"
                 "pc.createDataChannel('probe');"
                 "const gathered = new Promise((resolve) => {"
                 "  pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };"
                 "  setTimeout(resolve, 20000); });"
                 "await pc.setLocalDescription(await pc.createOffer());"
                 "await gathered;"
                 "fetch('/done');"
                 "})();</script>";
    } else if (req.target == "/done") {
      done = true;
    } else {
      res.status = 404;
    }
    return res;
  });

  ASSERT_EQ(app_.LaunchBrowser(origin.url() + "/rtc", false), "OK");
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, kBrowserWait)) << "the page did not finish gathering";
  // Retries of a binding request follow within a few seconds.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stun.datagrams(), 0) << "WebRTC reached the STUN server around the proxy";
}

// One story per device: the user-agent, the client hints, the platform, the language and the time
// zone agree in the page, a dedicated worker and a popup, and with the device line's summary, for
// a fresh device, after a reset, and through an upstream whose exit place is known.
TEST_F(ChromiumEndToEnd, EverythingASiteReadsTellsTheDevicesOneStory) {
  std::mutex mu;
  std::map<std::string, nlohmann::json> reports;
  FakeHttpServer origin(
      [&](const FakeRequest& req) {
        FakeResponse res;
        if (req.target.starts_with("/device")) {
          res.headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "seen=1; Secure"}};
          res.body = devicePage();
        } else if (req.target == "/worker.js") {
          res.headers = {{"Content-Type", "text/javascript"}};
          res.body = std::string(kProbe) + "probe('worker').then((found) => postMessage(found));";
        } else if (req.target.starts_with("/popup")) {
          res.headers = {{"Content-Type", "text/html"}};
          res.body = std::string("<!doctype html><script>") + kProbe +
                     "probe('popup').then((found) => window.opener.postMessage(found, '*'));</script>";
        } else if (req.target.starts_with("/report?run=")) {
          std::lock_guard lock(mu);
          reports[req.target.substr(12)] = nlohmann::json::parse(req.body, nullptr, false);
        } else {
          res.status = 404;
        }
        return res;
      },
      ca_);
  auto runDevice = [&](const std::string& run) -> nlohmann::json {
    EXPECT_EQ(app_.LaunchBrowser(origin.url() + "/device?run=" + run, false), "OK");
    EXPECT_TRUE(waitUntil([&] { std::lock_guard lock(mu); return reports.contains(run); }, kBrowserWait))
        << "run " << run << " did not report";
    std::lock_guard lock(mu);
    return reports[run];
  };
  auto cookieOf = [&](const std::string& target) {
    for (const auto& r : origin.requests()) {
      if (r.target == target) return r.header("Cookie");
    }
    return std::string("<no request>");
  };

  // A fresh device, direct: the machine's language and zone.
  const BrowserLocale machine = machineLocale();
  nlohmann::json fresh = runDevice("1");
  DeviceSummary device = app_.GetDeviceSummary();
  EXPECT_TRUE(device.running);
  EXPECT_EQ(device.browser, "Chromium");
  EXPECT_EQ(device.language, machine.language);
  EXPECT_EQ(device.timeZone, machine.timeZone);
  expectOneStory(fresh, origin.requests(), "1", device);
  EXPECT_EQ(cookieOf("/popup?run=1"), "seen=1") << "the profile keeps what the page set";

  // After a reset: a new profile (the cookie is gone) and the same story.
  ASSERT_TRUE(app_.ResetDeviceProfile());
  nlohmann::json reset = runDevice("2");
  EXPECT_EQ(cookieOf("/device?run=2"), "");
  EXPECT_EQ(app_.GetDeviceSummary(), device);
  expectOneStory(reset, origin.requests(), "2", device);

  // Through an upstream whose exit the check has placed in Seoul: the place's language and zone.
  FakeConnectProxy upstream;
  app_.SetBrowserProxy(upstream.addr());
  ASSERT_TRUE(app_.CheckCurrentIP().starts_with("203.0.113.7")) << app_.CheckCurrentIP();
  ASSERT_TRUE(app_.ResetDeviceProfile());  // the running browser keeps its zone until it restarts
  DeviceSummary seoul = app_.GetDeviceSummary();
  EXPECT_FALSE(seoul.running);
  EXPECT_EQ(seoul.language, "ko-KR");
  EXPECT_EQ(seoul.timeZone, "Asia/Seoul");
  nlohmann::json placed = runDevice("3");
  seoul.running = true;
  EXPECT_EQ(app_.GetDeviceSummary(), seoul);
  expectOneStory(placed, origin.requests(), "3", seoul);
  EXPECT_TRUE(saw(upstream, "CONNECT " + origin.addr() + " ")) << "the page did not come through the upstream";
  EXPECT_EQ(acceptLanguageHeader(languageList("ko-KR")), "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7");
}
