#include "browser/device_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "browser/browser.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(DeviceIdentity, WallClockReachesEveryUserAgentAndGivesDecimalIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 20000 && seen.size() < kUserAgents.size(); ++i) {
    DeviceIdentity identity = freshIdentity();
    ASSERT_EQ(identity.profileID.size(), 19u) << identity.profileID;
    ASSERT_EQ(identity.profileID.find_first_not_of("0123456789"), std::string::npos) << identity.profileID;
    ASSERT_NE(identity.profileID[0], '0');
    seen.insert(identity.userAgent);
  }
  EXPECT_EQ(seen, std::set<std::string>(kUserAgents.begin(), kUserAgents.end()));
}

TEST(DeviceIdentity, KeptPrivatelyAndReadBack) {
  TempDir dir;
  mode_t oldMask = ::umask(0);
  const fs::path fresh = dir / "fresh" / "corvane";
  const fs::path open = dir / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0755));
  DeviceIdentity device{"1700000000123456789", std::string(kUserAgents[3])};
  for (const auto& folder : {fresh, open}) {
    ASSERT_TRUE(saveIdentity(folder, device)) << folder;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    EXPECT_EQ(fs::status(folder / "device.json").permissions() & fs::perms::all, fs::perms(0600)) << folder;
    EXPECT_EQ(loadIdentity(folder).value_or(DeviceIdentity{}), device) << folder;
  }
  ::umask(oldMask);

  // Saving again replaces the file whole.
  DeviceIdentity next{"1700000000123456790", std::string(kUserAgents[0])};
  ASSERT_TRUE(saveIdentity(open, next));
  EXPECT_EQ(loadIdentity(open).value_or(DeviceIdentity{}), next);
}

TEST(DeviceIdentity, WhatHoldsNoDeviceIsNotLoaded) {
  TempDir dir;
  const std::string ua = R"("Mozilla/5.0 (X11) Z/1")";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"profile_id": "1700000000123456789"})",
      R"({"user_agent": )" + ua + "}",
      R"({"profile_id": 1700000000123456789, "user_agent": )" + ua + "}",
      R"({"profile_id": "default", "user_agent": )" + ua + "}",
      R"({"profile_id": "../../x", "user_agent": )" + ua + "}",
      R"({"profile_id": "", "user_agent": )" + ua + "}",
      R"({"profile_id": "123456789012345678901", "user_agent": )" + ua + "}",
      R"({"profile_id": "1700000000123456789", "user_agent": ""})",
      R"({"profile_id": "1700000000123456789", "user_agent": "a\nb"})",
      R"({"profile_id": "1700000000123456789", "user_agent": ")" + std::string(2000, 'a') + "\"}",
  };
  EXPECT_FALSE(loadIdentity(dir.path())) << "no file";
  for (const auto& text : cases) {
    writeFile(dir / "device.json", text);
    EXPECT_FALSE(loadIdentity(dir.path())) << text.substr(0, 80);
  }
  writeFile(dir / "device.json", R"({"profile_id": "1700000000123456789", "user_agent": )" + ua + R"(, "more": 1})");
  EXPECT_TRUE(loadIdentity(dir.path()));
}

TEST(DeviceIdentity, NotSavedWhereTheFolderIsNotTheUsers) {
  TempDir dir;
  DeviceIdentity device{"1700000000123456789", std::string(kUserAgents[0])};
  writeFile(dir / "file", "");
  EXPECT_FALSE(saveIdentity(dir / "file", device));
  if (::geteuid() == 0) {
    fs::create_directories(dir / "foreign");
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(saveIdentity(dir / "foreign", device));
    EXPECT_FALSE(fs::exists(dir / "foreign" / "device.json"));
  }
}
