#include "browser/browser_build.hpp"

#include <gtest/gtest.h>

#include "executable/version_resource.hpp"
#include "pe_fixture.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

void PrintTo(const BrowserBuild& build, std::ostream* out) { *out << build.product << ' ' << build.version; }

TEST(BrowserBuild, ReadFromTheVersionLineTheBrowserPrints) {
  const std::pair<std::string, BrowserBuild> read[] = {
      {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)\n", {"Chromium", "156.0.8078.149"}},
      {"Google Chrome 131.0.6778.85 \n", {"Chrome", "131.0.6778.85"}},
      {"Google Chrome for Testing 131.0.6778.85\n", {"Chrome", "131.0.6778.85"}},
      {"Microsoft Edge 131.0.2903.70\r\n", {"Edge", "131.0.2903.70"}},
      {"Chromium 120.0.6099.224 snap", {"Chromium", "120.0.6099.224"}},
      // A wrapper's own line before the browser's.
      {"Using the system's profile\nChromium 156.0.8078.149\n", {"Chromium", "156.0.8078.149"}},
  };
  for (const auto& [output, build] : read) {
    auto parsed = parseVersionOutput(output);
    ASSERT_TRUE(parsed) << output;
    EXPECT_EQ(*parsed, build) << output;
  }
  const std::string unreadable[] = {
      "", "\n", "Chromium", "Chromium 156", "Chromium 156.0.8078", "156.0.8078.149", "Chromium 156.0.8078.149x",
      "Chromium 156.0.8078.1.2", "Chromium 1234567890.0.0.1",
      // Not one of the three the locator looks for: no user-agent of theirs is made up.
      "Mozilla Firefox 128.0.1.1", "Opera 110.0.5130.23",
  };
  for (const auto& output : unreadable) EXPECT_FALSE(parseVersionOutput(output)) << output;
}

TEST(BrowserBuild, PresentedUserAgentIsTheReducedOneOfTheBuildOnThisPlatform) {
#ifdef _WIN32
  const std::string platform = "Windows", mozilla = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
#else
  const std::string platform = "Linux", mozilla = "Mozilla/5.0 (X11; Linux x86_64)";
#endif
  const std::pair<BrowserBuild, std::string> cases[] = {
      {{"Chromium", "156.0.8078.149"},
       mozilla + " AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36"},
      {{"Chrome", "131.0.6778.85"},
       mozilla + " AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"},
      {{"Edge", "131.0.2903.70"},
       mozilla + " AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0"},
      // Before the reduction the whole version showed.
      {{"Chrome", "100.0.4896.127"},
       mozilla + " AppleWebKit/537.36 (KHTML, like Gecko) Chrome/100.0.4896.127 Safari/537.36"},
  };
  for (const auto& [build, userAgent] : cases) EXPECT_EQ(presentedUserAgent(build), userAgent) << build.version;
  EXPECT_EQ(platformName(), platform);
}

// How the Windows builds are read: their file version, and the product by the file's name.
TEST(BrowserBuild, FromTheVersionResourceOfAnExecutable) {
  TempDir dir;
  static constexpr VersionString kStrings[] = {{u"ProductName", u"Browser"}};
  const std::string resource = encodeVersionResource(
      {.fileVersion = {131, 0, 2903, 70}, .productVersion = {131, 0, 2903, 70}, .strings = kStrings});
  const std::pair<std::string, BrowserBuild> cases[] = {
      {"msedge.exe", {"Edge", "131.0.2903.70"}},
      {"CHROME.EXE", {"Chrome", "131.0.2903.70"}},
      {"chromium.exe", {"Chromium", "131.0.2903.70"}},
  };
  for (const auto& [name, build] : cases) {
    writeFile(dir / name, buildPe({.versionResource = resource}));
    auto read = buildFromVersionResource(dir / name);
    ASSERT_TRUE(read) << name << ": " << read.error().detail;
    EXPECT_EQ(*read, build) << name;
  }
  writeFile(dir / "bare.exe", buildPe({}));
  EXPECT_FALSE(buildFromVersionResource(dir / "bare.exe"));
  EXPECT_FALSE(buildFromVersionResource(dir / "missing.exe"));
}

TEST(BrowserBuild, ReadByRunningTheBrowserWithVersion) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows builds print nothing for --version: their version resource is read instead";
#endif
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    writeFile(dir / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / name, fs::perms(0755));
    return dir / name;
  };
  auto read = readBrowserBuild(script("browser", R"([ "$1" = --version ] && echo "Chromium 156.0.8078.149 built on Debian")"));
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, (BrowserBuild{"Chromium", "156.0.8078.149"}));
  EXPECT_FALSE(readBrowserBuild(script("failing", "echo Chromium 156.0.8078.149; exit 1")));
  EXPECT_FALSE(readBrowserBuild(dir / "missing"));
}
