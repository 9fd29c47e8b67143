// The real window, page and App, driven through the page's own controls, with every outside
// service a fake on 127.0.0.1: scan, choose a row, check the exit address through it, add a
// custom proxy, launch and reset the browser, go direct, and find the list again at the next start.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/embedded_page.hpp"
#include "fake_server.hpp"
#include "common/json_codec.hpp"
#include "app/main_window.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "window_driver.hpp"
#include "x11_window.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char kExitIP[] = "203.0.113.7";
constexpr char kCurrentIPAnswer[] =
    R"({"status":"success","country":"South Korea","city":"Seoul","isp":"Fake Telecom","query":"203.0.113.7"})";

// Geolocation: the batch endpoint places every asked address in Seoul; the single lookup is the
// current exit address.
FakeResponse geoAnswer(const FakeRequest& request) {
  if (request.method != "POST") return {.body = kCurrentIPAnswer};
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  if (auto asked = parseJsonDocument(request.body)) {
    for (const auto& ip : *asked) records.push_back({{"query", ip}, {"country", "KR"}, {"city", "Seoul"}, {"isp", "Fake ISP"}});
  }
  return {.body = records.dump()};
}

ConnectReply after(std::chrono::milliseconds delay) { return {.delay = delay}; }

// Script snippets for the driver: controls are pressed by their label, as a user finds them.
std::string press(const std::string& label) {
  return "[...document.querySelectorAll('button')].find((b) => b.textContent === " + json(label).dump() + ").click();";
}
std::string textOf(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }
std::string textIs(const std::string& id, const std::string& text) { return textOf(id) + " === " + json(text).dump(); }
// A cell's own text, without the labels of controls in it.
const std::string kRows = R"([...document.querySelectorAll('#proxyTableBody > tr.proxy-row')].map((tr) =>
    [tr.dataset.proxy, tr.className, ...[...tr.cells].map((td) => td.firstChild.textContent), tr.cells[3].className]))";
const std::string kSelected = "[...document.querySelectorAll('#proxyTableBody > tr.selected')].map((tr) => tr.dataset.proxy)";

bool savePng(const std::vector<uint32_t>& pixels, int width, int height, const fs::path& file) {
  std::vector<guchar> rgb;
  rgb.reserve(pixels.size() * 3);
  for (uint32_t p : pixels) {
    rgb.push_back(static_cast<guchar>(p >> 16));
    rgb.push_back(static_cast<guchar>(p >> 8));
    rgb.push_back(static_cast<guchar>(p));
  }
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  bool saved = gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
  return saved;
}

size_t countColour(const std::vector<uint32_t>& pixels, uint32_t rgb) {
  return static_cast<size_t>(std::count(pixels.begin(), pixels.end(), rgb));
}

// Outside services, upstream proxies and the places the program reads and writes, all private to
// one test.
class ControlsEndToEnd : public ::testing::Test {
 protected:
  Settings settings() const {
    Settings s;
    s.ipEchoUrl = echo.url();
    s.judgeUrl = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/get";  // grades unknown
    s.geoBaseUrl = geo.url();
    s.freeListUrls = {list.url() + "/", "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/",
                      "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/"};
    s.socks4ListUrl = s.socks5ListUrl = "";
    s.updateBaseUrl = updates.url();
    s.extraCaFile = ca.caCertFile.string();
    return s;
  }

  platform::WindowOptions windowFor(App& app) {
    app.setBrowserCandidates({{FAKE_BROWSER}, {}});
    auto options = mainWindowOptions(app, embeddedIndexHtml());
    options.dataDir = webData.path();
    return options;
  }

  std::string credentialed() const { return "user:secret@" + fast.addr(); }

  TempDir dir;
  TempDir cwdDir;
  TempDir webData;
  TempDir browserRecords;
  TestCa ca = makeTestCa(dir.path());
  FakeHttpServer echo{[](const FakeRequest&) { return FakeResponse{.body = kExitIP}; }, ca};
  // TLS, so that the exit-address check reaches it through a CONNECT tunnel of the upstream.
  FakeHttpServer geo{geoAnswer, ca};
  FakeHttpServer updates{[](const FakeRequest&) { return FakeResponse{.body = R"({"has_update":false})"}; }, ca};
  FakeConnectProxy fast;                                              // custom, with credentials
  FakeConnectProxy pooled{[](const std::string&) { return after(350ms); }};  // provider pool
  FakeConnectProxy freeFast;                                          // public list
  FakeConnectProxy freeSlow{[](const std::string&) { return after(900ms); }};  // public list
  FakeConnectProxy added;                                             // typed in later
  FakeHttpServer list{[this](const FakeRequest&) {
    return FakeResponse{.body = freeFast.addr() + "\r\n" + freeSlow.addr() + "\r\n"};
  }};
  // Where to keep pictures of the filled window and of the window during the scan, if anywhere;
  // named before the working directory moves.
  static std::string picturePath(const char* variable) {
    const char* file = std::getenv(variable);
    return file ? fs::absolute(file).string() : std::string();
  }
  const std::string screenshot = picturePath("CORVANE_WINDOW_SCREENSHOT");
  const std::string scanScreenshot = picturePath("CORVANE_WINDOW_SCAN_SCREENSHOT");
  ScopedCwd cwd{cwdDir.path()};
  ScopedEnv config{"XDG_CONFIG_HOME", (cwdDir / "config").string()};
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  ScopedEnv records{"CORVANE_FAKE_BROWSER_DIR", browserRecords.path().string()};
};

}  // namespace

TEST_F(ControlsEndToEnd, EveryControlWorksAgainstTheRealBackend) {
  writeFile(cwdDir / "custom_proxies.json", json::array({credentialed()}).dump());
  writeFile(cwdDir / "webshare_proxy_pool.json", json::array({pooled.addr()}).dump());
  App app(settings());

  json started, rows, selected, badge, ipText, afterAdd, launchRecord, direct, directSelected;
  std::string upstreamChosen, upstreamAdded;
  std::vector<std::string> proxiedChecks, addedChecks;
  size_t headsBeforeDirect = 0, headsAfterDirect = 0;
  bool painted = false, scanStatusDuring = false;
  json scanStatusAfter;
  pid_t browserPid = 0;
  bool browserKilled = false;
  auto ran = runDriven(windowFor(app), [&](PageDriver& page) {
    // Start: the status, the version, and an update server that offers nothing.
    ASSERT_TRUE(page.waitFor(textIs("statusBadge", "Direct (프록시 미사용)")));
    ASSERT_TRUE(page.waitFor(textOf("verText") + ".startsWith('v')"));
    started = page.eval("return [" + textOf("localAddrText") + ", document.getElementById('updateBtn').style.display];")
                  .value_or(nullptr);

    // Scan: its progress and stop button while it runs (the slow free proxy keeps it going for a
    // while), then rows of every source, fastest first, with their places.
    auto window = findWindowOf(getpid(), 10s);
    page.eval("document.getElementById('scanBtn').click();");
    const std::string scanStatusShown =
        "document.getElementById('scanProgress').offsetParent !== null && "
        "document.getElementById('cancelScanBtn').offsetParent !== null";
    scanStatusDuring = page.waitFor(scanStatusShown, 10s);
    if (window && !scanScreenshot.empty()) {
      // The picture shows the probes' count, once the first progress answer has arrived.
      (void)page.waitFor("document.getElementById('scanProgress').textContent.includes('/')", 5s);
      savePng(capturePixels(*window), window->width, window->height, scanScreenshot);
    }
    ASSERT_TRUE(page.waitFor(textIs("scanBtn", "프록시 스캔") + " && document.querySelectorAll('tr.proxy-row').length > 0", 60s));
    rows = page.eval("return " + kRows + ";").value_or(nullptr);
    scanStatusAfter = page.eval("return " + scanStatusShown + ";").value_or(nullptr);

    // Choose the row with credentials: the badge masks the password, the backend has it whole.
    page.eval("document.querySelector('tr.proxy-row[data-proxy=" + json(credentialed()).dump() + "]').click();");
    ASSERT_TRUE(page.waitFor(textOf("statusBadge") + ".startsWith('프록시 적용됨: ')"));
    badge = page.eval("return [" + textOf("statusBadge") + ", document.getElementById('statusBadge').className];").value_or(nullptr);
    selected = page.eval("return " + kSelected + ";").value_or(nullptr);
    upstreamChosen = app.GetBrowserProxyStatus().Upstream;

    // The real window paints the chosen row and the green badge (and may keep a picture of it).
    if (window) {
      painted = waitUntil([&] {
        auto pixels = capturePixels(*window);
        if (countColour(pixels, 0x0c4a6e) < 2000 || countColour(pixels, 0x065f46) < 500) return false;
        if (!screenshot.empty()) savePng(pixels, window->width, window->height, screenshot);
        return true;
      }, 10s);
    }

    // The exit address, looked up through the chosen upstream as soon as it is chosen.
    ASSERT_TRUE(page.waitFor(textOf("ipResultText") + ".startsWith('현재 IP: ')", 30s));
    ipText = page.eval("return " + textOf("ipResultText") + ";").value_or(nullptr);
    for (const auto& head : fast.heads()) {
      if (head.starts_with("CONNECT " + geo.addr() + " ")) proxiedChecks.push_back(head);
    }

    // A custom proxy typed with blanks around it becomes the upstream at once, and the exit line
    // follows it.
    page.eval("document.getElementById('customProxyInput').value = '  " + added.addr() + " ';" + press("추가"));
    ASSERT_TRUE(page.waitFor(textIs("statusBadge", "프록시 적용됨: http://" + added.addr())));
    ASSERT_TRUE(page.waitFor(textOf("ipResultText") + ".startsWith('현재 IP: ')", 30s));
    afterAdd = page.eval("return [document.getElementById('customProxyInput').value, " + kSelected + "];").value_or(nullptr);
    upstreamAdded = app.GetBrowserProxyStatus().Upstream;
    for (const auto& head : added.heads()) {
      if (head.starts_with("CONNECT " + geo.addr() + " ")) addedChecks.push_back(head);
    }

    // Launch with images blocked, then a device reset closes that browser.
    page.eval("document.getElementById('urlInput').value = '127.0.0.1:9/start';"
              "document.getElementById('blockImagesChk').checked = true;" +
              press("독립 브라우저 열기"));
    waitUntil([&] {
      for (const auto& entry : fs::directory_iterator(browserRecords.path())) {
        if (entry.path().extension() == ".json") launchRecord = json::parse(readFile(entry.path()), nullptr, false);
      }
      return !launchRecord.is_null();
    }, 30s);
    if (launchRecord.is_object()) browserPid = launchRecord["pid"].get<pid_t>();
    page.eval(press("🔄 기기 갱신"));
    EXPECT_TRUE(page.waitFor(textOf("ipResultText") + ".startsWith('🔄 새 기기 프로필 적용됨 (')"));
    browserKilled = browserPid && waitUntil([&] { return processGone(browserPid); }, 10s);

    // Direct again: no row marked, no exit shown until asked, and the check then goes out
    // without any upstream.
    headsBeforeDirect = fast.heads().size() + added.heads().size();
    page.eval(press("Direct 전환"));
    ASSERT_TRUE(page.waitFor(textIs("statusBadge", "Direct (프록시 미사용)")));
    directSelected = page.eval("return [" + kSelected + ", " + textOf("ipResultText") + "];").value_or(nullptr);
    page.eval(press("현재 IP 확인"));
    ASSERT_TRUE(page.waitFor(textOf("ipResultText") + ".startsWith('현재 IP: ')", 30s));
    direct = page.eval("return [" + textOf("ipResultText") + ", localStorage.getItem('url_history')];").value_or(nullptr);
    headsAfterDirect = fast.heads().size() + added.heads().size();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;

  const std::string localAddr = app.GetBrowserProxyStatus().LocalAddr;
  EXPECT_EQ(started, json({"브라우저 전용 로컬 프록시: " + localAddr, "none"}));
  ASSERT_EQ(updates.requests().size(), 1u);

  EXPECT_TRUE(scanStatusDuring);
  EXPECT_EQ(scanStatusAfter, false);

  // [address, row class, source, shown address, place, speed, ISP, speed class], by latency.
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  std::multiset<std::vector<std::string>> shown;
  int64_t lastMs = -1;
  for (const auto& row : rows) {
    EXPECT_EQ(row[4], "KR (Seoul)");
    EXPECT_EQ(row[6], "Fake ISP");
    int64_t ms = std::stoll(row[5].get<std::string>());
    EXPECT_GE(ms, lastMs);
    lastMs = ms;
    std::vector<std::string> identity;
    for (int i = 0; i < 4; ++i) identity.push_back(row[i].get<std::string>());
    shown.insert(identity);
  }
  const std::string masked = "user:****@" + fast.addr();
  EXPECT_EQ(shown, (std::multiset<std::vector<std::string>>{{credentialed(), "proxy-row", "커스텀", masked},
                                                             {pooled.addr(), "proxy-row", "Webshare", pooled.addr()},
                                                             {freeFast.addr(), "proxy-row", "무료", freeFast.addr()},
                                                             {freeSlow.addr(), "proxy-row", "무료", freeSlow.addr()}}));
  for (const auto& row : rows) {
    if (row[0] == freeSlow.addr()) {
      EXPECT_EQ(row[7], "ms-slow");
    }
  }

  EXPECT_EQ(badge, json({"프록시 적용됨: http://" + masked, "badge active"}));
  EXPECT_EQ(selected, json::array({credentialed()}));
  EXPECT_EQ(upstreamChosen, "http://" + credentialed());
  EXPECT_TRUE(painted);

  EXPECT_EQ(ipText, "현재 IP: 203.0.113.7 (South Korea, Seoul - Fake Telecom)");
  ASSERT_EQ(proxiedChecks.size(), 1u);
  EXPECT_NE(proxiedChecks[0].find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << proxiedChecks[0];
  auto custom = parseJsonDocument(readFile(cwdDir / "custom_proxies.json"));
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(*custom, json::array({credentialed(), added.addr()}));

  EXPECT_EQ(afterAdd, json::array({"", json::array()}));
  EXPECT_EQ(upstreamAdded, "http://" + added.addr());
  EXPECT_EQ(addedChecks.size(), 1u);

  ASSERT_TRUE(launchRecord.is_object());
  const auto& args = launchRecord["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "--proxy-server=http://" + localAddr), args.end()) << args.dump();
  EXPECT_EQ(args.back(), "https://127.0.0.1:9/start");
  EXPECT_TRUE(browserKilled);

  EXPECT_EQ(directSelected, json::array({json::array(), ""}));
  EXPECT_EQ(direct, json({"현재 IP: 203.0.113.7 (South Korea, Seoul - Fake Telecom)", R"(["https://127.0.0.1:9/start"])"}));
  EXPECT_EQ(headsAfterDirect, headsBeforeDirect);
  EXPECT_EQ(app.GetBrowserProxyStatus().Upstream, "");

  // The next start shows the last scan again, unmarked, from the web view's own storage.
  App next(settings());
  json restored;
  ran = runDriven(windowFor(next), [&](PageDriver& page) {
    ASSERT_TRUE(page.waitFor(textIs("statusBadge", "Direct (프록시 미사용)")));
    restored = page.eval("return [" + kRows + ".map((r) => r[0]), " + kSelected + "];").value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  ASSERT_TRUE(rows.is_array());
  json addresses = json::array();
  for (const auto& row : rows) addresses.push_back(row[0]);
  EXPECT_EQ(restored, json::array({addresses, json::array()}));
}

// An offered update starts at once behind the overlay; its failure comes back as the alert with
// the backend's text, and the update button then tries again with the same download.
TEST_F(ControlsEndToEnd, AFailedUpdateComesBackToThePageForAnotherAttempt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeHttpServer offering(
      [&](const FakeRequest& r) {
        if (r.target.starts_with("/api/update/check")) {
          return FakeResponse{.body = R"({"has_update":true,"latest_version":"9.9.9","download_url":"/Corvane.exe"})"};
        }
        // Held until the test has looked at the overlay; a missing file then fails the installation.
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return release; });
        return FakeResponse{.status = 404, .body = "not here"};
      },
      ca);
  Settings s = settings();
  s.updateBaseUrl = offering.url();
  App app(s);

  json during, afterFirst, afterSecond;
  bool overlayPainted = false, firstAlert = false, secondAlert = false;
  auto ran = runDriven(windowFor(app), [&](PageDriver& page) {
    auto window = findWindowOf(getpid(), 10s);
    ASSERT_TRUE(window.has_value());
    // The alert is the program's own dialog, a window of its own titled "Corvane".
    auto alerts = [] {
      auto windows = windowsOf(getpid());
      return std::count_if(windows.begin(), windows.end(), [](const X11Window& w) { return w.title == "Corvane"; });
    };
    auto alertShown = [&] { return waitUntil([&] { return alerts() == 1; }, 30s); };
    const std::string state = "return [document.getElementById('updateBtn').disabled, " + textOf("updateBtn") +
                              ", getComputedStyle(document.getElementById('autoUpdateModal')).display];";

    ASSERT_TRUE(page.waitFor("document.getElementById('autoUpdateModalDesc')"));
    during = page.eval("return [" + textOf("verText") + ", document.getElementById('autoUpdateModalDesc').innerText];")
                 .value_or(nullptr);
    // The spinner's ring turns over a darkened page.
    overlayPainted = waitUntil([&] { return countColour(capturePixels(*window), 0x38bdf8) > 30; }, 10s);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    firstAlert = alertShown();
    pressKey("Return");
    afterFirst = page.eval(state).value_or(nullptr);

    // The first alert must be off the screen before the second is looked for.
    EXPECT_TRUE(waitUntil([&] { return alerts() == 0; }, 30s));
    page.eval("document.getElementById('updateBtn').click();");
    secondAlert = alertShown();
    pressKey("Return");
    afterSecond = page.eval(state).value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  EXPECT_EQ(during, json::array({"v" + app.GetAppVersion(),
                                 "v9.9.9 버전으로 업데이트를 다운로드하고 있습니다.\n완료되면 자동으로 재시작됩니다."}));
  EXPECT_TRUE(overlayPainted);
  EXPECT_TRUE(firstAlert);
  EXPECT_TRUE(secondAlert);
  EXPECT_EQ(afterFirst, json::array({false, "업데이트 중...", "none"}));
  EXPECT_EQ(afterSecond, afterFirst);
  std::vector<std::string> downloads;
  for (const auto& r : offering.requests()) {
    if (!r.target.starts_with("/api/")) downloads.push_back(r.target);
  }
  EXPECT_EQ(downloads, (std::vector<std::string>{"/Corvane.exe", "/Corvane.exe"}));
}
