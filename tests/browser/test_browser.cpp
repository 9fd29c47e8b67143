#include "browser/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "fake_browser_runs.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool waitGone(pid_t pid) {
  return waitUntil([&] { return processGone(pid); }, std::chrono::seconds(20));
}

bool isDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

TEST(BrowserLocator, FixedPathsByExistenceThenSearchPathInOrder) {
  TempDir dir;
  fs::create_directories(dir / "bin1");
  fs::create_directories(dir / "bin2");
  auto makeExecutable = [](const fs::path& p) {
    writeFile(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms(0755));
  };
  makeExecutable(dir / "bin1" / "second");
  makeExecutable(dir / "bin2" / "first");
  makeExecutable(dir / "bin2" / "second");
  writeFile(dir / "bin1" / "first", "not executable");  // skipped on the search path
  fs::create_directories(dir / "dir-candidate");
  writeFile(dir / "plain-file", "");
  ScopedEnv path("PATH", (dir / "bin1").string() + ":" + (dir / "bin2").string());

  struct Case {
    std::vector<fs::path> paths;
    std::vector<std::string> names;
    fs::path expected;
  };
  const Case cases[] = {
      // Existence alone counts for fixed paths: a directory and a non-executable file qualify.
      {{dir / "missing", dir / "dir-candidate", dir / "plain-file"}, {"first"}, dir / "dir-candidate"},
      {{dir / "plain-file", dir / "dir-candidate"}, {}, dir / "plain-file"},
      // Names are tried in order, each with the usual search-path rules.
      {{dir / "missing"}, {"first", "second"}, dir / "bin2" / "first"},
      {{}, {"missing", "second"}, dir / "bin1" / "second"},
      {{dir / "missing"}, {"missing"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findBrowserExecutable({c.paths, c.names}), c.expected.string()) << c.expected;
  }
}

TEST(BrowserLocator, LooksAgainOnEveryCall) {
  TempDir dir;
  BrowserCandidates candidates{{dir / "browser"}, {}};
  EXPECT_EQ(findBrowserExecutable(candidates), "");
  writeFile(dir / "browser", "");
  EXPECT_EQ(findBrowserExecutable(candidates), (dir / "browser").string());
  fs::remove(dir / "browser");
  EXPECT_EQ(findBrowserExecutable(candidates), "");
}

TEST(LaunchUrl, Normalisation) {
  const std::string start = "https://start.example/";
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1/a", "https://192.0.2.1/a"},
      {"  http://192.0.2.1/a b \t\n", "http://192.0.2.1/a b"},
      {"https://192.0.2.1/p?q=1&r=2", "https://192.0.2.1/p?q=1&r=2"},
      {"", start},
      {" \t\r\n ", start},
      {"\u3000 192.0.2.1/a\u00A0\u2003", "https://192.0.2.1/a"},
      {"\u00A0\u3000", start},
      {"HTTP://192.0.2.1", "https://HTTP://192.0.2.1"},
      {"ftp://192.0.2.1", "https://ftp://192.0.2.1"},
      {"http:/192.0.2.1", "https://http:/192.0.2.1"},
      {"http://", "http://"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeLaunchUrl(in, start), out) << '"' << in << '"';
}

TEST(BrowserArguments, InOrderWithLeakGuardsAndTheLanguageOfAKnownPlaceBeforeTheUrl) {
  const std::vector<std::string> head = {"--proxy-server=http://127.0.0.1:8080", "--user-data-dir=/t/P",
                                         "--no-first-run", "--no-default-browser-check"};
  const std::vector<std::string> leakGuards = {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                               "--webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic"};
  const std::vector<std::string> korean = {"--lang=ko-KR", "--accept-lang=ko-KR"};
  const std::string ua = "Mozilla/5.0 (X; Y) Z/1";
  struct Case {
    std::string userAgent;
    bool blockImages;
    std::string language;  // of the route's known place; empty when direct or unknown
    std::vector<std::string> device;  // between the fixed switches and the leak guards
    std::vector<std::string> place;   // between the leak guards and the URL
  };
  const Case cases[] = {
      {"", false, "", {}, {}},
      {ua, false, "", {"--user-agent=" + ua}, {}},
      {"", true, "", {"--blink-settings=imagesEnabled=false"}, {}},
      {ua, true, "", {"--user-agent=" + ua, "--blink-settings=imagesEnabled=false"}, {}},
      {"", false, "ko-KR", {}, korean},
      {ua, true, "ko-KR", {"--user-agent=" + ua, "--blink-settings=imagesEnabled=false"}, korean},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.device.begin(), c.device.end());
    expected.insert(expected.end(), leakGuards.begin(), leakGuards.end());
    expected.insert(expected.end(), c.place.begin(), c.place.end());
    expected.push_back("https://192.0.2.1/");
    LaunchSwitches switches{"127.0.0.1:8080", "/t/P", c.userAgent, c.blockImages, c.language};
    EXPECT_EQ(browserArguments(switches, "https://192.0.2.1/"), expected)
        << c.userAgent << " " << c.blockImages << " " << c.language;
  }
}

TEST(DeviceUserAgents, ReadingModuloFivePicksTheEntry) {
  for (uint64_t reading : {0ull, 1ull, 2ull, 3ull, 4ull, 1700000000123456789ull, 18446744073709551615ull}) {
    EXPECT_EQ(userAgentForReading(reading), kUserAgents[reading % 5]) << reading;
  }
}

TEST(DeviceIdentity, WallClockReachesEveryUserAgentAndGivesDecimalIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 20000 && seen.size() < kUserAgents.size(); ++i) {
    DeviceIdentity identity = freshIdentity();
    ASSERT_TRUE(isDigits(identity.profileID) && identity.profileID.size() == 19 && identity.profileID[0] != '0')
        << identity.profileID;
    seen.insert(identity.userAgent);
  }
  EXPECT_EQ(seen, std::set<std::string>(kUserAgents.begin(), kUserAgents.end()));
}

// LaunchBrowser and ResetDeviceProfile through App, with the fake browser as the only candidate and
// the temporary directory redirected to a fresh folder.
class BrowserLaunch : public ::testing::Test {
 protected:
  using Run = FakeBrowserRun;

  void SetUp() override {
    app_.startup(nullptr);
    ASSERT_NE(app_.localProxy(), nullptr);
    app_.setBrowserCandidates({{FAKE_BROWSER}, {}});
  }

  // The record of the next fake browser that starts.
  Run nextRun() {
    auto run = runs_.next();
    if (!run) ADD_FAILURE() << "no fake browser started";
    return run.value_or(Run{});
  }

  std::string proxySwitch() { return "--proxy-server=http://" + app_.localProxy()->Addr(); }
  std::string dirSwitch(const std::string& name) { return "--user-data-dir=" + (tmp_ / name).string(); }

  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  FakeBrowserRuns runs_;
  App app_;
};

TEST_F(BrowserLaunch, FirstLaunchPassesItsArgumentsAndAQuietInheritedEnvironment) {
  ScopedEnv marker("CORVANE_TEST_MARKER", "marker value");
  // A descriptor without close-on-exec must still stay out of the browser.
  int stray = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 3);
  mode_t oldMask = ::umask(0);  // so the mode below is the one asked for, not the umask's
  std::string result = app_.LaunchBrowser("  http://192.0.2.1/a ", false);
  ::umask(oldMask);
  ::close(stray);
  ASSERT_EQ(result, "OK");

  Run run = nextRun();
  EXPECT_EQ(run.args, (std::vector<std::string>{proxySwitch(), dirSwitch("CorvaneProfile_default"), "--no-first-run",
                                                "--no-default-browser-check",
                                                "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                                "--webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic",
                                                "http://192.0.2.1/a"}));
  EXPECT_EQ((fs::status(tmp_ / "CorvaneProfile_default").permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ(run.fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  EXPECT_EQ(run.cwd, fs::current_path().string());
  EXPECT_NE(std::find(run.env.begin(), run.env.end(), "CORVANE_TEST_MARKER=marker value"), run.env.end());
  EXPECT_EQ(run.sid, run.pid) << "the browser gets a session of its own";
}

TEST_F(BrowserLaunch, AfterResetWithImagesBlockedUsesTheNewDeviceAndKeepsTheID) {
  std::string id = app_.ResetDeviceProfile();
  ASSERT_EQ(app_.LaunchBrowser("192.0.2.1/x", true), "OK");
  Run run = nextRun();
  ASSERT_EQ(run.args.size(), 10u);
  EXPECT_EQ(run.args[1], dirSwitch("CorvaneProfile_" + id + "_noimg"));
  ASSERT_TRUE(run.args[4].starts_with("--user-agent="));
  std::string userAgent = run.args[4].substr(13);
  EXPECT_NE(std::find(kUserAgents.begin(), kUserAgents.end(), userAgent), kUserAgents.end()) << userAgent;
  EXPECT_EQ(run.args[5], "--blink-settings=imagesEnabled=false");
  EXPECT_EQ(run.args.back(), "https://192.0.2.1/x");

  // The stored ID did not take the suffix: the next launch without blocking uses the plain name,
  // with the same user-agent.
  ASSERT_EQ(app_.LaunchBrowser("", false), "OK");
  Run next = nextRun();
  ASSERT_EQ(next.args.size(), 9u);
  EXPECT_EQ(next.args[1], dirSwitch("CorvaneProfile_" + id));
  EXPECT_EQ(next.args[4], "--user-agent=" + userAgent);
  EXPECT_EQ(next.args.back(), buildSettings().defaultStartPage);
}

TEST_F(BrowserLaunch, FailureTexts) {
  TempDir other;
  ScopedEnv noPath("PATH", other.path().string());

  App noProxy;  // start-up never ran
  noProxy.setBrowserCandidates({{other / "missing"}, {"missing"}});
  EXPECT_EQ(noProxy.LaunchBrowser("192.0.2.1", false), "로컬 프록시 서버가 실행 중이지 않습니다.");

  // A browser that runs, then a launch that cannot start: the first stays tracked.
  ASSERT_EQ(app_.LaunchBrowser("192.0.2.1", false), "OK");
  Run tracked = nextRun();

  app_.setBrowserCandidates({{other / "missing"}, {"missing"}});
  EXPECT_EQ(app_.LaunchBrowser("192.0.2.1", true), "Edge 또는 Chrome 실행 파일을 찾을 수 없습니다.");
  EXPECT_FALSE(fs::exists(tmp_ / "CorvaneProfile_default_noimg")) << "nothing is prepared without a browser";

  writeFile(other / "not-executable", "");
  app_.setBrowserCandidates({{other / "not-executable"}, {}});
  std::string failed = app_.LaunchBrowser("192.0.2.1", false);
  EXPECT_TRUE(failed.starts_with("브라우저 실행 실패: ")) << failed;
  EXPECT_GT(failed.size(), std::string("브라우저 실행 실패: ").size());

  app_.ResetDeviceProfile();
  EXPECT_TRUE(waitGone(tracked.pid)) << "the reset still kills the browser of the last successful launch";
}

TEST(BrowserLaunchNoBrowser, LeavesTheProfileUntouched) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  App app;
  app.startup(nullptr);
  app.setBrowserCandidates({{tmp / "missing"}, {}});
  EXPECT_EQ(app.LaunchBrowser("", false), "Edge 또는 Chrome 실행 파일을 찾을 수 없습니다.");
  // Had the ID become "default", this reset would remove that directory.
  fs::create_directories(tmp / "CorvaneProfile_default");
  app.ResetDeviceProfile();
  EXPECT_TRUE(fs::exists(tmp / "CorvaneProfile_default"));
}

TEST_F(BrowserLaunch, ResetKillsOnlyTheLastBrowserAndRemovesOnlyItsDirectory) {
  ASSERT_EQ(app_.LaunchBrowser("192.0.2.1", true), "OK");
  Run earlier = nextRun();
  ASSERT_EQ(app_.LaunchBrowser("192.0.2.1", false), "OK");
  Run last = nextRun();
  writeFile(tmp_ / "CorvaneProfile_default" / "Cookies", "state");
  fs::create_directories(tmp_ / "CorvaneProfile_other");

  std::string id = app_.ResetDeviceProfile();
  EXPECT_TRUE(waitGone(last.pid));
  EXPECT_FALSE(processGone(earlier.pid)) << "an untracked browser keeps running";
  EXPECT_FALSE(fs::exists(tmp_ / "CorvaneProfile_default"));
  EXPECT_TRUE(fs::exists(tmp_ / "CorvaneProfile_default_noimg"));
  EXPECT_TRUE(fs::exists(tmp_ / "CorvaneProfile_other"));

  // A second reset with nothing launched in between: nothing to kill, a missing directory.
  std::string second = app_.ResetDeviceProfile();
  EXPECT_TRUE(isDigits(second));
  EXPECT_NE(second, id);
  EXPECT_FALSE(processGone(earlier.pid));
}

TEST_F(BrowserLaunch, ResetAfterTheBrowserHasExited) {
  ASSERT_EQ(app_.LaunchBrowser("fake-exit", false), "OK");
  Run gone = nextRun();
  ASSERT_TRUE(waitGone(gone.pid));
  std::string id = app_.ResetDeviceProfile();
  EXPECT_TRUE(isDigits(id));
  EXPECT_FALSE(fs::exists(tmp_ / "CorvaneProfile_default"));

  ASSERT_EQ(app_.LaunchBrowser("192.0.2.1", false), "OK");
  EXPECT_EQ(nextRun().args[1], dirSwitch("CorvaneProfile_" + id));
}

// A Chromium-family browser started into a profile directory that a running instance uses hands
// the URL over and exits at once: the running one stays the browser a reset kills.
TEST_F(BrowserLaunch, ResetKillsTheBrowserThatTookOverALaterLaunch) {
  ASSERT_EQ(app_.LaunchBrowser("192.0.2.1", false), "OK");
  Run running = nextRun();
  ASSERT_EQ(app_.LaunchBrowser("fake-exit", false), "OK");
  ASSERT_TRUE(waitGone(nextRun().pid));
  app_.ResetDeviceProfile();
  EXPECT_TRUE(waitGone(running.pid));
  EXPECT_FALSE(fs::exists(tmp_ / "CorvaneProfile_default"));
}

TEST_F(BrowserLaunch, PlantedProfileDirectoryIsNeitherUsedNorRemoved) {
  TempDir victim;
  writeFile(victim / "keep", "data");
  fs::create_directory_symlink(victim.path(), tmp_ / "CorvaneProfile_default");

  std::string result = app_.LaunchBrowser("192.0.2.1", false);
  EXPECT_TRUE(result.starts_with("브라우저 실행 실패: ")) << result;
  app_.ResetDeviceProfile();
  EXPECT_TRUE(fs::exists(victim / "keep"));

  if (::geteuid() == 0) {
    // A real directory that belongs to someone else.
    std::string id = app_.ResetDeviceProfile();
    fs::path foreign = tmp_ / ("CorvaneProfile_" + id);
    fs::create_directories(foreign);
    writeFile(foreign / "keep", "data");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    result = app_.LaunchBrowser("192.0.2.1", false);
    EXPECT_TRUE(result.starts_with("브라우저 실행 실패: ")) << result;
    app_.ResetDeviceProfile();
    EXPECT_TRUE(fs::exists(foreign / "keep"));
  }
}

TEST(BoundMethods, LaunchAndResetAreCallableByName) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  App app;
  auto table = app.boundMethods();
  EXPECT_EQ(table.at("LaunchBrowser")(nlohmann::json::array({"192.0.2.1", false})).value(),
            "로컬 프록시 서버가 실행 중이지 않습니다.");
  EXPECT_FALSE(table.at("LaunchBrowser")(nlohmann::json::array({"192.0.2.1"})).has_value());
  auto id = table.at("ResetDeviceProfile")(nlohmann::json::array()).value();
  EXPECT_TRUE(id.is_string() && isDigits(id.get<std::string>()));
  EXPECT_EQ(table.at("GetTimeZoneNotice")(nlohmann::json::array()).value(), "");
}
