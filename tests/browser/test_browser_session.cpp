#include "browser/browser_session.hpp"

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
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  FakeBrowserRuns runs_;
  BrowserSession session_{config_.path(), BrowserCandidates{{FAKE_BROWSER}, {}}};
};

}  // namespace

TEST_F(SessionTest, AKnownPlaceGivesTheBrowserItsTimeZoneAndLanguage) {
  ScopedEnv machineZone("TZ", "Europe/Paris");
  struct Case {
    BrowserLocale locale;
    std::vector<std::string> tail;      // the arguments after the leak guards
    std::vector<std::string> tzValues;  // TZ in the browser's environment
  };
  const Case cases[] = {
      {{}, {"https://192.0.2.1"}, {"Europe/Paris"}},
      {{"Asia/Seoul", "ko-KR"}, {"--lang=ko-KR", "--accept-lang=ko-KR", "https://192.0.2.1"}, {"Asia/Seoul"}},
      {{"Asia/Tokyo", ""}, {"https://192.0.2.1"}, {"Asia/Tokyo"}},
      {{"", "ja-JP"}, {"--lang=ja-JP", "--accept-lang=ja-JP", "https://192.0.2.1"}, {"Europe/Paris"}},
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
  session_.resetDevice();
  EXPECT_FALSE(session_.keepsAnotherTimeZone("Asia/Seoul"));
}
