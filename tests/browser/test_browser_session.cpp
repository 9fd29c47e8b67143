#include "browser/browser_session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fake_browser_runs.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A session whose browser is the fake one and whose temporary directory is a fresh folder.
class SessionTest : public ::testing::Test {
 protected:
  LaunchContext context(BrowserLocale locale = {}) { return {"127.0.0.1:9", "https://start.test/", std::move(locale)}; }

  FakeBrowserRun launch(const LaunchContext& context, const std::string& url = "192.0.2.1") {
    auto launched = session_.launch(context, url, false);
    EXPECT_TRUE(launched) << launched.error().detail;
    auto run = runs_.next();
    if (!run) ADD_FAILURE() << "no fake browser started";
    return run.value_or(FakeBrowserRun{});
  }

  TempDir tmp_;
  TempDir config_;
  ScopedEnv tmpdir_{kTempDirVariable, tmp_.path().string()};
  FakeBrowserRuns runs_;
  BrowserSession session_{config_.path(), BrowserCandidates{{FAKE_BROWSER}, {}}};
};

}  // namespace

TEST_F(SessionTest, AKnownPlaceGivesTheBrowserItsTimeZoneAndLanguage) {
  ScopedEnv machineZone("TZ", "Europe/Paris");
  const std::string machine = machineLocale().language;
  const std::vector<std::string> machineTail = {"--lang=" + machine, "--accept-lang=" + acceptLanguages(machine),
                                                "https://192.0.2.1"};
  struct Case {
    BrowserLocale locale;
    std::vector<std::string> tail;      // the arguments after the leak guards
    std::vector<std::string> tzValues;  // TZ in the browser's environment
  };
  const Case cases[] = {
      {{}, machineTail, {"Europe/Paris"}},
      {{"Asia/Seoul", "ko-KR"}, {"--lang=ko-KR", "--accept-lang=ko-KR,ko,en-US,en", "https://192.0.2.1"}, {"Asia/Seoul"}},
      {{"Asia/Tokyo", ""}, machineTail, {"Asia/Tokyo"}},
      {{"", "ja-JP"}, {"--lang=ja-JP", "--accept-lang=ja-JP,ja,en-US,en", "https://192.0.2.1"}, {"Europe/Paris"}},
  };
  for (const auto& c : cases) {
    FakeBrowserRun run = launch(context(c.locale));
    auto guard = std::find(run.args.begin(), run.args.end(), "--disable-quic");
    ASSERT_NE(guard, run.args.end());
    EXPECT_EQ(std::vector<std::string>(guard + 1, run.args.end()), c.tail) << c.locale.timeZone;
    EXPECT_EQ(run.envValues("TZ"), c.tzValues) << c.locale.timeZone;
  }
}

TEST_F(SessionTest, TimeZoneNoticeFollowsTheRunningBrowser) {
  EXPECT_FALSE(session_.keepsAnotherTimeZone("Asia/Seoul")) << "no browser runs";

  FakeBrowserRun seoul = launch(context({"Asia/Seoul", "ko-KR"}));
  EXPECT_FALSE(session_.keepsAnotherTimeZone("Asia/Seoul"));
  EXPECT_TRUE(session_.keepsAnotherTimeZone("Asia/Tokyo"));
  EXPECT_FALSE(session_.keepsAnotherTimeZone("")) << "direct, or a place without a known zone";

  // A later launch into the same profile hands over to the running browser, which keeps its zone.
  launch(context({"Asia/Tokyo", "ja-JP"}), "fake-exit");
  EXPECT_TRUE(session_.keepsAnotherTimeZone("Asia/Tokyo"));

  // Once that browser is gone there is nothing to restart.
  runs_.end(seoul);
  ASSERT_TRUE(waitUntil([&] { return processGone(seoul.pid); }, 20s));
  EXPECT_TRUE(waitUntil([&] { return !session_.keepsAnotherTimeZone("Asia/Tokyo"); }, 20s));

  // A browser started without a zone runs in the machine's.
  launch(context());
  EXPECT_TRUE(session_.keepsAnotherTimeZone("Asia/Seoul"));
  ASSERT_TRUE(session_.resetDevice());
  EXPECT_FALSE(session_.keepsAnotherTimeZone("Asia/Seoul"));
}

TEST_F(SessionTest, TheSummaryShowsThePlaceTheNextLaunchTakesThenWhatTheBrowserGot) {
  const BrowserLocale seoul{"Asia/Seoul", "ko-KR"}, tokyo{"Asia/Tokyo", "ja-JP"};
  EXPECT_EQ(session_.summary(seoul).language, "ko-KR");
  EXPECT_EQ(session_.summary(seoul).timeZone, "Asia/Seoul");
  // A place known only in part: the machine's value for the rest.
  EXPECT_EQ(session_.summary({"", "ja-JP"}).timeZone, machineLocale().timeZone);

  FakeBrowserRun running = launch(context(seoul));
  DeviceSummary shown = session_.summary(tokyo);
  EXPECT_TRUE(shown.running);
  EXPECT_EQ(shown.language, "ko-KR") << "the running browser keeps what it was started with";
  EXPECT_EQ(shown.timeZone, "Asia/Seoul");
  runs_.end(running);
  ASSERT_TRUE(waitUntil([&] { return processGone(running.pid); }, 20s));
  EXPECT_TRUE(waitUntil([&] { return session_.summary(tokyo).timeZone == "Asia/Tokyo"; }, 20s));
}

// Two copies of the program on one config folder share one device: each launch and reset reads it
// from the kept file under the shared lock, so no copy launches a device the other has replaced.
TEST_F(SessionTest, TwoCopiesOnOneFolderAgreeOnTheDevice) {
  ScopedEnv writes("CORVANE_FAKE_BROWSER_WRITES", "1");
  BrowserSession other{config_.path(), BrowserCandidates{{FAKE_BROWSER}, {}}};
  FakeBrowserRun first = launch(context());
  const std::string oldID = session_.identity().profileID;
  ASSERT_EQ(other.identity().profileID, oldID);
  ASSERT_TRUE(other.launch(context(), "192.0.2.1", false));
  FakeBrowserRun second = runs_.next().value_or(FakeBrowserRun{});
  EXPECT_EQ(second.args, first.args);

  // One copy resets: the other's browser goes too, and its next launch is the new device.
  std::string newID = session_.resetDevice().value();
  EXPECT_TRUE(processGone(first.pid));
  EXPECT_TRUE(processGone(second.pid));
  ASSERT_TRUE(other.launch(context(), "192.0.2.1", false));
  FakeBrowserRun third = runs_.next().value_or(FakeBrowserRun{});
  EXPECT_EQ(third.args[1], "--user-data-dir=" + (tmp_ / ("CorvaneProfile_" + newID)).string());
  EXPECT_FALSE(fs::exists(tmp_ / ("CorvaneProfile_" + oldID)));

  // While a third copy holds the device (it is replacing it), a launch waits, then starts the
  // device the file holds by then; so does a reset, which then replaces that device.
  runs_.end(third);
  const std::string replacedBy = "1700000000000000042";
  std::thread waiting;
  {
    auto held = lockDevice(config_.path());
    ASSERT_TRUE(held);
    waiting = std::thread([&] { EXPECT_TRUE(other.launch(context(), "192.0.2.1", false)); });
    EXPECT_FALSE(runs_.next(500ms)) << "a launch went ahead while another copy held the device";
    ASSERT_TRUE(saveIdentity(config_.path(), {replacedBy, ""}));
  }
  waiting.join();
  FakeBrowserRun fourth = runs_.next().value_or(FakeBrowserRun{});
  EXPECT_EQ(fourth.args[1], "--user-data-dir=" + (tmp_ / ("CorvaneProfile_" + replacedBy)).string());

  Result<std::string> reset;
  {
    auto held = lockDevice(config_.path());
    ASSERT_TRUE(held);
    waiting = std::thread([&] { reset = session_.resetDevice(); });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(processGone(fourth.pid)) << "a reset went ahead while another copy held the device";
    EXPECT_EQ(loadIdentity(config_.path()).value_or(DeviceIdentity{}).profileID, replacedBy);
  }
  waiting.join();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(processGone(fourth.pid)) << "the reset left the browser of the device it replaced";
  EXPECT_EQ(other.identity().profileID, *reset);
  (void)session_.resetDevice();
}
