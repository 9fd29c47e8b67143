#include "browser/browser.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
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

// The fake browser says it is Chromium 120.0.6099.224; this is what that build presents.
const std::string kFakeUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// Runs `work` on a thread that sees `dir` read-only, root or not: as root in a mount namespace of
// that thread's own, where `dir` is a read-only bind mount of itself; otherwise with the write bits
// taken away meanwhile. False when neither could be had.
template <class Work>
bool withReadOnlyFolder(const fs::path& dir, Work work) {
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    work();
    fs::permissions(dir, fs::perms::owner_all);
    return true;
  }
  bool made = false;
  std::thread([&] {
    made = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (made) work();
  }).join();
  return made;
}

// Without a known place the browser gets the machine's language.
std::vector<std::string> machineLanguageSwitches() {
  std::string language = machineLocale().language;
  return {"--lang=" + language, "--accept-lang=" + acceptLanguages(language)};
}

}  // namespace

void PrintTo(const DeviceSummary& d, std::ostream* out) {
  *out << '{' << d.browser << ' ' << d.version << ", " << d.platform << ", " << d.language << ", " << d.timeZone
       << ", " << d.userAgent << (d.running ? ", running}" : "}");
}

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

// No user-agent switch: the browser presents its own, which its client hints agree with.
TEST(BrowserArguments, InOrderWithLeakGuardsAndTheLanguageBeforeTheUrl) {
  const std::vector<std::string> head = {"--proxy-server=http://127.0.0.1:8080", "--user-data-dir=/t/P",
                                         "--no-first-run", "--no-default-browser-check"};
  const std::vector<std::string> leakGuards = {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                               "--webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic"};
  const std::vector<std::string> korean = {"--lang=ko-KR", "--accept-lang=ko-KR,ko,en-US,en"};
  struct Case {
    bool blockImages;
    std::string language;
    std::vector<std::string> images;  // between the fixed switches and the leak guards
    std::vector<std::string> place;   // between the leak guards and the URL
  };
  const Case cases[] = {
      {false, "", {}, {}},
      {true, "", {"--blink-settings=imagesEnabled=false"}, {}},
      {false, "ko-KR", {}, korean},
      {true, "ko-KR", {"--blink-settings=imagesEnabled=false"}, korean},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.images.begin(), c.images.end());
    expected.insert(expected.end(), leakGuards.begin(), leakGuards.end());
    expected.insert(expected.end(), c.place.begin(), c.place.end());
    expected.push_back("https://192.0.2.1/");
    LaunchSwitches switches{"127.0.0.1:8080", "/t/P", c.blockImages, c.language};
    EXPECT_EQ(browserArguments(switches, "https://192.0.2.1/"), expected) << c.blockImages << " " << c.language;
  }
}

// LaunchBrowser and ResetDeviceProfile through App, with the fake browser as the only candidate and
// the temporary directory and the config folder redirected to fresh folders.
class BrowserLaunch : public ::testing::Test {
 protected:
  using Run = FakeBrowserRun;

  void SetUp() override {
    app_ = std::make_unique<App>();
    app_->startup(nullptr);
    ASSERT_NE(app_->localProxy(), nullptr);
    app_->setBrowserCandidates({{FAKE_BROWSER}, {}});
  }

  // The record of the next fake browser that starts.
  Run nextRun() {
    auto run = runs_.next();
    if (!run) ADD_FAILURE() << "no fake browser started";
    return run.value_or(Run{});
  }

  // The device kept in the config folder, as {profile ID, user-agent}.
  std::pair<std::string, std::string> keptDevice() {
    auto j = nlohmann::json::parse(readFile(config_ / "corvane" / "device.json"), nullptr, false);
    if (!j.is_object()) return {};
    return {j.value("profile_id", ""), j.value("user_agent", "")};
  }
  void keepDevice(const std::string& id, std::string_view userAgent) {
    fs::create_directories(config_ / "corvane");
    writeFile(config_ / "corvane" / "device.json",
              nlohmann::json{{"profile_id", id}, {"user_agent", userAgent}}.dump());
  }

  std::string proxySwitch() { return "--proxy-server=http://" + app_->localProxy()->Addr(); }
  std::string dirSwitch(const std::string& name) { return "--user-data-dir=" + (tmp_ / name).string(); }

  TempDir tmp_;
  TempDir config_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv configHome_{"XDG_CONFIG_HOME", config_.path().string()};
  FakeBrowserRuns runs_;
  std::unique_ptr<App> app_;
};

TEST_F(BrowserLaunch, FirstStartMakesANewDeviceAndLaunchesQuietlyWithIt) {
  ScopedEnv marker("CORVANE_TEST_MARKER", "marker value");
  // A descriptor without close-on-exec must still stay out of the browser.
  int stray = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 3);
  mode_t oldMask = ::umask(0);  // so the modes below are the ones asked for, not the umask's
  std::string result = app_->LaunchBrowser("  http://192.0.2.1/a ", false);
  ::umask(oldMask);
  ::close(stray);
  ASSERT_EQ(result, "OK");

  // Not a shared "default": a device of its own, kept where only this user can read it, with the
  // user-agent its browser presents.
  auto [id, userAgent] = keptDevice();
  ASSERT_TRUE(isDigits(id) && id.size() == 19) << id;
  EXPECT_EQ(userAgent, kFakeUserAgent);
  EXPECT_EQ(fs::status(config_ / "corvane").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(config_ / "corvane" / "device.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Run run = nextRun();
  std::vector<std::string> expected{proxySwitch(), dirSwitch("CorvaneProfile_" + id), "--no-first-run",
                                    "--no-default-browser-check",
                                    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                    "--webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic"};
  for (const auto& arg : machineLanguageSwitches()) expected.push_back(arg);
  expected.push_back("http://192.0.2.1/a");
  EXPECT_EQ(run.args, expected);
  EXPECT_EQ((fs::status(tmp_ / ("CorvaneProfile_" + id)).permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ(run.fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  EXPECT_EQ(run.cwd, fs::current_path().string());
  EXPECT_NE(std::find(run.env.begin(), run.env.end(), "CORVANE_TEST_MARKER=marker value"), run.env.end());
  EXPECT_EQ(run.sid, run.pid) << "the browser gets a session of its own";
}

TEST_F(BrowserLaunch, TheDeviceSurvivesARestartUntilItIsReset) {
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run first = nextRun();

  // The program restarts: the same profile directory and user-agent.
  app_ = std::make_unique<App>();
  app_->startup(nullptr);
  app_->setBrowserCandidates({{FAKE_BROWSER}, {}});
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", true), "OK");
  Run second = nextRun();
  EXPECT_EQ(second.args[1], first.args[1] + "_noimg");

  std::string id = app_->ResetDeviceProfile().value();
  EXPECT_EQ(keptDevice().first, id);
  app_ = std::make_unique<App>();
  app_->startup(nullptr);
  app_->setBrowserCandidates({{FAKE_BROWSER}, {}});
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run third = nextRun();
  EXPECT_EQ(third.args[1], dirSwitch("CorvaneProfile_" + id));
  EXPECT_EQ(keptDevice().second, kFakeUserAgent);
}

// An ID that is not digits would name another directory, which a reset would then remove.
TEST_F(BrowserLaunch, AKeptFileThatHoldsNoDeviceGivesANewOne) {
  fs::create_directories(tmp_ / "victim-dir");
  writeFile(tmp_ / "victim-dir" / "keep", "data");
  keepDevice("../../victim-dir", kFakeUserAgent);
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  auto [id, userAgent] = keptDevice();
  EXPECT_TRUE(isDigits(id)) << id;
  EXPECT_EQ(nextRun().args[1], dirSwitch("CorvaneProfile_" + id));
  app_->ResetDeviceProfile();
  EXPECT_TRUE(fs::exists(tmp_ / "victim-dir" / "keep"));
}

TEST_F(BrowserLaunch, AfterResetWithImagesBlockedUsesTheNewDeviceAndKeepsTheID) {
  std::string id = app_->ResetDeviceProfile().value();
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1/x", true), "OK");
  Run run = nextRun();
  ASSERT_EQ(run.args.size(), 11u);
  EXPECT_EQ(run.args[1], dirSwitch("CorvaneProfile_" + id + "_noimg"));
  EXPECT_EQ(run.args[4], "--blink-settings=imagesEnabled=false");
  EXPECT_EQ(run.args.back(), "https://192.0.2.1/x");

  // The stored ID did not take the suffix: the next launch without blocking uses the plain name.
  ASSERT_EQ(app_->LaunchBrowser("", false), "OK");
  Run next = nextRun();
  ASSERT_EQ(next.args.size(), 10u);
  EXPECT_EQ(next.args[1], dirSwitch("CorvaneProfile_" + id));
  EXPECT_EQ(next.args.back(), buildSettings().defaultStartPage);
}

TEST_F(BrowserLaunch, FailureTexts) {
  TempDir other;
  ScopedEnv noPath("PATH", other.path().string());

  App noProxy;  // start-up never ran
  noProxy.setBrowserCandidates({{other / "missing"}, {"missing"}});
  EXPECT_EQ(noProxy.LaunchBrowser("192.0.2.1", false), "로컬 프록시 서버가 실행 중이지 않습니다.");

  // Without a browser nothing is prepared: no device, no directory.
  app_->setBrowserCandidates({{other / "missing"}, {"missing"}});
  EXPECT_EQ(app_->LaunchBrowser("192.0.2.1", true), "Edge 또는 Chrome 실행 파일을 찾을 수 없습니다.");
  EXPECT_FALSE(fs::exists(config_ / "corvane" / "device.json"));
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("CorvaneProfile_")) << entry.path();
  }

  // A browser that runs, then a launch that cannot start: the first stays tracked.
  app_->setBrowserCandidates({{FAKE_BROWSER}, {}});
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run tracked = nextRun();

  writeFile(other / "not-executable", "");
  app_->setBrowserCandidates({{other / "not-executable"}, {}});
  std::string failed = app_->LaunchBrowser("192.0.2.1", false);
  EXPECT_TRUE(failed.starts_with("브라우저 실행 실패: ")) << failed;
  EXPECT_GT(failed.size(), std::string("브라우저 실행 실패: ").size());

  app_->ResetDeviceProfile();
  EXPECT_TRUE(waitGone(tracked.pid)) << "the reset still kills the browser of the last successful launch";
}

// A reset leaves nothing of the old device behind: every browser in either of its profile
// directories (tracked or not, started by this run or an earlier one) ends before both
// directories go. Browsers of other profiles are left alone.
TEST_F(BrowserLaunch, ResetEndsEveryBrowserOfTheDeviceAndRemovesBothItsDirectories) {
  const std::string oldID = "1700000000000000001";
  keepDevice(oldID, kFakeUserAgent);
  const fs::path plain = tmp_ / ("CorvaneProfile_" + oldID);
  const fs::path noimg = tmp_ / ("CorvaneProfile_" + oldID + "_noimg");
  // These browsers keep writing into their profile, as real ones do: a directory removed before
  // they end comes back.
  ScopedEnv writes("CORVANE_FAKE_BROWSER_WRITES", "1");

  // One left running by an earlier run of the program, then launches of this run: with images,
  // a quick second one into the same directory, and one without images.
  auto earlier = platform::Process::start(FAKE_BROWSER, {"--user-data-dir=" + plain.string(), "about:blank"});
  ASSERT_TRUE(earlier);
  std::vector<pid_t> device = {nextRun().pid};
  for (bool blockImages : {false, false, true}) {
    ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", blockImages), "OK");
    device.push_back(nextRun().pid);
  }
  // Not this device: another profile, and a name that merely starts like this device's.
  std::vector<pid_t> others;
  for (const fs::path& dir : {tmp_ / "CorvaneProfile_other", tmp_ / ("CorvaneProfile_" + oldID + "0")}) {
    auto started = platform::Process::start(FAKE_BROWSER, {"--user-data-dir=" + dir.string(), "about:blank"});
    ASSERT_TRUE(started);
    others.push_back(nextRun().pid);
  }
  ASSERT_TRUE(waitUntil([&] { return fs::exists(plain / "Cookies") && fs::exists(noimg / "Cookies"); }, 20s));

  std::string newID = app_->ResetDeviceProfile().value();
  for (pid_t pid : device) EXPECT_TRUE(processGone(pid)) << pid << " still runs after the reset";
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(noimg));
  for (pid_t pid : others) EXPECT_FALSE(processGone(pid));
  EXPECT_TRUE(fs::exists(tmp_ / "CorvaneProfile_other"));
  EXPECT_NE(newID, oldID);
  EXPECT_EQ(keptDevice().first, newID);

  // A second reset with nothing launched in between: nothing to kill, no directory to remove.
  std::string second = app_->ResetDeviceProfile().value();
  EXPECT_TRUE(isDigits(second));
  EXPECT_NE(second, newID);
  for (pid_t pid : others) EXPECT_FALSE(processGone(pid));
}

TEST_F(BrowserLaunch, ResetAfterTheBrowserHasExited) {
  ASSERT_EQ(app_->LaunchBrowser("fake-exit", false), "OK");
  Run gone = nextRun();
  ASSERT_TRUE(waitGone(gone.pid));
  std::string oldDir = gone.args[1].substr(std::string("--user-data-dir=").size());
  std::string id = app_->ResetDeviceProfile().value();
  EXPECT_TRUE(isDigits(id));
  EXPECT_FALSE(fs::exists(oldDir));

  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  EXPECT_EQ(nextRun().args[1], dirSwitch("CorvaneProfile_" + id));
}

// A Chromium-family browser started into a profile directory that a running instance uses hands
// the URL over and exits at once: the running one is still found and killed by a reset.
TEST_F(BrowserLaunch, ResetKillsTheBrowserThatTookOverALaterLaunch) {
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run running = nextRun();
  ASSERT_EQ(app_->LaunchBrowser("fake-exit", false), "OK");
  ASSERT_TRUE(waitGone(nextRun().pid));
  app_->ResetDeviceProfile();
  EXPECT_TRUE(waitGone(running.pid));
  EXPECT_FALSE(fs::exists(running.args[1].substr(std::string("--user-data-dir=").size())));
}

TEST_F(BrowserLaunch, PlantedProfileDirectoryIsNeitherUsedNorRemoved) {
  keepDevice("1700000000000000002", kFakeUserAgent);
  TempDir victim;
  writeFile(victim / "keep", "data");
  fs::create_directory_symlink(victim.path(), tmp_ / "CorvaneProfile_1700000000000000002");

  std::string result = app_->LaunchBrowser("192.0.2.1", false);
  EXPECT_TRUE(result.starts_with("브라우저 실행 실패: ")) << result;
  app_->ResetDeviceProfile();
  EXPECT_TRUE(fs::exists(victim / "keep"));

  if (::geteuid() == 0) {
    // A real directory that belongs to someone else.
    std::string id = app_->ResetDeviceProfile().value();
    fs::path foreign = tmp_ / ("CorvaneProfile_" + id);
    fs::create_directories(foreign);
    writeFile(foreign / "keep", "data");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    result = app_->LaunchBrowser("192.0.2.1", false);
    EXPECT_TRUE(result.starts_with("브라우저 실행 실패: ")) << result;
    app_->ResetDeviceProfile();
    EXPECT_TRUE(fs::exists(foreign / "keep"));
  }
}

// A reset that cannot keep its new device fails with the reason and changes nothing: the browser
// runs on in its profile, the kept device stays, and launches go on with it.
TEST_F(BrowserLaunch, AResetThatCannotKeepTheNewDeviceLeavesTheOldOneWhole) {
  ScopedEnv writes("CORVANE_FAKE_BROWSER_WRITES", "1");
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run running = nextRun();
  const auto before = keptDevice();
  const fs::path profile = tmp_ / ("CorvaneProfile_" + before.first);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(profile / "Cookies"); }, 20s));

  Result<std::string> reset;
  std::string relaunch;
  bool readOnly = withReadOnlyFolder(config_ / "corvane", [&] {
    reset = app_->ResetDeviceProfile();
    relaunch = app_->LaunchBrowser("fake-exit", false);
  });
  if (!readOnly) GTEST_SKIP() << "no read-only folder to be had";
  ASSERT_FALSE(reset) << "a reset answered " << *reset << " without keeping it";
  EXPECT_TRUE(reset.error().detail.starts_with("기기를 갱신하지 못했습니다. 새 기기를 저장할 수 없어 지금 기기를 그대로 사용합니다: "))
      << reset.error().detail;
  EXPECT_FALSE(processGone(running.pid));
  EXPECT_TRUE(fs::exists(profile / "Cookies"));
  EXPECT_EQ(keptDevice(), before);
  EXPECT_EQ(relaunch, "OK");
  EXPECT_EQ(nextRun().args[1], dirSwitch(profile.filename().string()));

  // Once the folder takes files again, the same reset goes through.
  std::string id = app_->ResetDeviceProfile().value();
  EXPECT_EQ(keptDevice().first, id);
  EXPECT_TRUE(processGone(running.pid));
  EXPECT_FALSE(fs::exists(profile));
}

// A reset ends the device's browser with the helpers of its own executable, and nothing the
// browser merely started: a program it opened (another executable) keeps running.
TEST_F(BrowserLaunch, AResetEndsTheBrowsersHelpersButNotAProgramItOpened) {
  ScopedEnv helpers("CORVANE_FAKE_BROWSER_HELPERS", "1");
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run browser = nextRun();
  auto started = nlohmann::json::parse(readFile(runs_.recordOf(browser)))["helpers"];
  ASSERT_EQ(started.size(), 2u);
  const pid_t helper = started[0], opened = started[1];
  ASSERT_GT(helper, 0);
  ASSERT_GT(opened, 0);
  ASSERT_FALSE(processGone(helper));

  (void)app_->ResetDeviceProfile().value();
  EXPECT_TRUE(processGone(browser.pid));
  EXPECT_TRUE(processGone(helper)) << "the browser's own helper outlived the reset";
  EXPECT_FALSE(processGone(opened)) << "the reset ended a program the browser had opened";
  ::kill(opened, SIGKILL);
}

// The device line's data: the browser the next launch starts, read afresh, with the place's
// language and zone, or the machine's; the running browser's own once it runs.
TEST_F(BrowserLaunch, TheSummaryTellsTheRunningBrowserElseTheNextLaunch) {
  const BrowserLocale machine = machineLocale();
  const DeviceSummary fresh{"Chromium", "120.0.6099.224", "Linux", machine.language, machine.timeZone, kFakeUserAgent, false};
  EXPECT_EQ(app_->GetDeviceSummary(), fresh);

  // An update between launches: the next launch reads and keeps the new build.
  ScopedEnv updated("CORVANE_FAKE_BROWSER_VERSION", "Chromium 121.0.6167.85 built on Debian");
  const std::string newUserAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36";
  DeviceSummary next = fresh;
  next.version = "121.0.6167.85";
  next.userAgent = newUserAgent;
  EXPECT_EQ(app_->GetDeviceSummary(), next);
  ASSERT_EQ(app_->LaunchBrowser("192.0.2.1", false), "OK");
  Run running = nextRun();
  next.running = true;
  EXPECT_EQ(app_->GetDeviceSummary(), next);
  EXPECT_EQ(keptDevice().second, newUserAgent);

  // What the browser found cannot say, or no browser at all.
  runs_.end(running);
  ASSERT_TRUE(waitGone(running.pid));
  ScopedEnv silent("CORVANE_FAKE_BROWSER_VERSION", "Something 1.2");
  DeviceSummary unknown{fs::path(FAKE_BROWSER).filename().string(), "", "Linux", machine.language, machine.timeZone, "", false};
  EXPECT_EQ(app_->GetDeviceSummary(), unknown);
  TempDir none;
  app_->setBrowserCandidates({{none / "missing"}, {}});
  unknown.browser = "";
  EXPECT_EQ(app_->GetDeviceSummary(), unknown);
}

TEST(BoundMethods, LaunchAndResetAreCallableByName) {
  TempDir tmp, config;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv configHome("XDG_CONFIG_HOME", config.path().string());
  App app;
  auto table = app.boundMethods();
  EXPECT_EQ(table.at("LaunchBrowser")(nlohmann::json::array({"192.0.2.1", false})).value(),
            "로컬 프록시 서버가 실행 중이지 않습니다.");
  EXPECT_FALSE(table.at("LaunchBrowser")(nlohmann::json::array({"192.0.2.1"})).has_value());
  auto id = table.at("ResetDeviceProfile")(nlohmann::json::array()).value();
  EXPECT_TRUE(id.is_string() && isDigits(id.get<std::string>()));
  EXPECT_EQ(table.at("GetTimeZoneNotice")(nlohmann::json::array()).value(), "");
  auto device = table.at("GetDeviceSummary")(nlohmann::json::array()).value();
  EXPECT_EQ(device["platform"], "Linux") << device.dump();
  for (const char* key : {"browser", "version", "language", "time_zone", "user_agent"}) {
    EXPECT_TRUE(device[key].is_string()) << key << " in " << device.dump();
  }
  EXPECT_EQ(device["running"], false);
}
