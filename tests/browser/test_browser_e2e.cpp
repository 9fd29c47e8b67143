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
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_server.hpp"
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

// Whether one of the request heads `upstream` got starts with `prefix`.
bool saw(const FakeConnectProxy& upstream, const std::string& prefix) {
  auto heads = upstream.heads();
  return std::any_of(heads.begin(), heads.end(), [&](const std::string& head) { return head.starts_with(prefix); });
}

}  // namespace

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
                            " --ignore-certificate-errors '--proxy-bypass-list=<-loopback>' \"$@\"\n");
    fs::permissions(wrapper_, fs::perms(0755));
    app_.startup(nullptr);
    ASSERT_NE(app_.localProxy(), nullptr);
    app_.setBrowserCandidates({{wrapper_}, {}});
  }

  void TearDown() override {
    if (app_.localProxy()) app_.ResetDeviceProfile();  // the browser goes, helpers and all
  }

  static std::string* isolation_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  fs::path wrapper_ = tmp_ / "browser-wrapper";
  App app_;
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
