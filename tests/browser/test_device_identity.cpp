#include "browser/device_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";

}  // namespace

TEST(DeviceIdentity, AFreshDeviceIsAWallClockReadingInDecimalWithoutAUserAgentYet) {
  DeviceIdentity identity = freshIdentity();
  EXPECT_EQ(identity.profileID.size(), 19u) << identity.profileID;
  EXPECT_EQ(identity.profileID.find_first_not_of("0123456789"), std::string::npos) << identity.profileID;
  EXPECT_NE(identity.profileID[0], '0');
  EXPECT_EQ(identity.userAgent, "");
}

TEST(DeviceIdentity, KeptPrivatelyAndReadBack) {
  TempDir dir;
  mode_t oldMask = ::umask(0);
  const fs::path fresh = dir / "fresh" / "corvane";
  const fs::path open = dir / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0755));
  DeviceIdentity device{"1700000000123456789", kUserAgent};
  for (const auto& folder : {fresh, open}) {
    ASSERT_TRUE(saveIdentity(folder, device)) << folder;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    EXPECT_EQ(fs::status(folder / "device.json").permissions() & fs::perms::all, fs::perms(0600)) << folder;
    EXPECT_EQ(loadIdentity(folder).value_or(DeviceIdentity{}), device) << folder;
  }
  ::umask(oldMask);

  // Saving again replaces the file whole.
  DeviceIdentity next{"1700000000123456790", ""};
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
      R"({"user_agent": )" + ua + "}",
      R"({"profile_id": 1700000000123456789, "user_agent": )" + ua + "}",
      R"({"profile_id": "default", "user_agent": )" + ua + "}",
      R"({"profile_id": "../../x", "user_agent": )" + ua + "}",
      R"({"profile_id": "", "user_agent": )" + ua + "}",
      R"({"profile_id": "123456789012345678901", "user_agent": )" + ua + "}",
      R"({"profile_id": "1700000000123456789", "user_agent": "a\nb"})",
      R"({"profile_id": "1700000000123456789", "user_agent": ")" + std::string(2000, 'a') + "\"}",
  };
  EXPECT_FALSE(loadIdentity(dir.path())) << "no file";
  for (const auto& text : cases) {
    writeFile(dir / "device.json", text);
    EXPECT_FALSE(loadIdentity(dir.path())) << text.substr(0, 80);
  }
  // The user-agent is a record of the last launch: none yet is a device all the same.
  const std::pair<std::string, DeviceIdentity> loaded[] = {
      {R"({"profile_id": "1700000000123456789", "user_agent": )" + ua + R"(, "more": 1})",
       {"1700000000123456789", "Mozilla/5.0 (X11) Z/1"}},
      {R"({"profile_id": "1700000000123456789", "user_agent": ""})", {"1700000000123456789", ""}},
      {R"({"profile_id": "1700000000123456789"})", {"1700000000123456789", ""}},
  };
  for (const auto& [text, device] : loaded) {
    writeFile(dir / "device.json", text);
    EXPECT_EQ(loadIdentity(dir.path()).value_or(DeviceIdentity{}), device) << text;
  }
}

TEST(DeviceIdentity, NotSavedWhereTheFolderIsNotTheUsers) {
  TempDir dir;
  DeviceIdentity device{"1700000000123456789", kUserAgent};
  writeFile(dir / "file", "");
  EXPECT_FALSE(saveIdentity(dir / "file", device));
  if (::geteuid() == 0) {
    fs::create_directories(dir / "foreign");
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(saveIdentity(dir / "foreign", device));
    EXPECT_FALSE(fs::exists(dir / "foreign" / "device.json"));
  }
}
