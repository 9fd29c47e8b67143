// The launched browser really goes through the local proxy, and follows an upstream switch
// without a restart: Debian's Chromium, headless, behind a wrapper in the browser's place.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_server.hpp"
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
  app_.ResetDeviceProfile();
  std::string profile = "--user-data-dir=" + (tmp_ / "CorvaneProfile_default").string();
  EXPECT_TRUE(waitUntil([&] { return processesMentioning(profile).empty(); }, 30s))
      << processesMentioning(profile).size() << " browser processes left";
}
