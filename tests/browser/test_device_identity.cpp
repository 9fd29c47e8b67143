/*
 * Tests how a device identity is made, kept as device.json in a config folder and read back.
 * freshIdentity gives a decimal profile ID with an empty user agent. saveIdentity creates any
 * missing folders, closes them and the file to the owner on POSIX, and replaces the file whole. It
 * refuses a path that is a file or a folder owned by another user. loadIdentity rejects any file
 * whose profile ID or user agent fails its checks, but accepts one with no user agent.
 */
#include "browser/device_identity.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// One full user-agent line shared by the save tests, so each round trip must return this exact
// value unchanged.
const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";

}  // namespace

TEST(DeviceIdentity, AFreshDeviceIsAWallClockReadingInDecimalWithoutAUserAgentYet) {
  DeviceIdentity identity = freshIdentity();
  // The fresh ID must be 19 characters, all digits, with a nonzero first digit. The load checks
  // below reject non-digit IDs and a 21-digit one, so a fresh ID has to pass them.
  EXPECT_EQ(identity.profileID.size(), 19u) << identity.profileID;
  EXPECT_EQ(identity.profileID.find_first_not_of("0123456789"), std::string::npos) << identity.profileID;
  EXPECT_NE(identity.profileID[0], '0');
  EXPECT_EQ(identity.userAgent, "");
}

TEST(DeviceIdentity, KeptAndReadBack) {
  TempDir dir;
  // The fresh folder is two levels below the temp dir and does not exist yet, so saving must
  // create its parents. The existing folder covers writing into a folder that is already there.
  const fs::path fresh = dir / "fresh" / "corvane";
  const fs::path existing = dir / "existing";
  fs::create_directories(existing);
  DeviceIdentity device{"1700000000123456789", kUserAgent};
  for (const auto& folder : {fresh, existing}) {
    ASSERT_TRUE(saveIdentity(folder, device)) << folder;
    EXPECT_EQ(loadIdentity(folder).value_or(DeviceIdentity{}), device) << folder;
  }

  // Saving again replaces the file whole.
  DeviceIdentity next{"1700000000123456790", ""};
  ASSERT_TRUE(saveIdentity(existing, next));
  EXPECT_EQ(loadIdentity(existing).value_or(DeviceIdentity{}), next);
}

TEST(DeviceIdentity, KeptForTheUserOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits: the folder and the file take the access of the user's own folder";
#else
  TempDir dir;
  // With the umask cleared, the modes seen below are the ones saveIdentity chooses rather than
  // what the runner's umask strips; the old mask is put back at the end.
  mode_t oldMask = ::umask(0);
  const fs::path fresh = dir / "fresh" / "corvane";
  const fs::path open = dir / "open";
  fs::create_directories(open);
  // Made 0755 beforehand, this folder shows that saving also tightens a folder that already
  // exists, not only one it creates.
  fs::permissions(open, fs::perms(0755));
  for (const auto& folder : {fresh, open}) {
    ASSERT_TRUE(saveIdentity(folder, DeviceIdentity{"1700000000123456789", kUserAgent})) << folder;
    // Masking with perms::all leaves out set-id and sticky bits, so only the nine access bits are
    // compared.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    EXPECT_EQ(fs::status(folder / "device.json").permissions() & fs::perms::all, fs::perms(0600)) << folder;
  }
  ::umask(oldMask);
#endif
}

TEST(DeviceIdentity, WhatHoldsNoDeviceIsNotLoaded) {
  TempDir dir;
  const std::string ua = R"("Mozilla/5.0 (X11) Z/1")";
  // Every case must fail to load: empty text, non-JSON, an array, a missing ID, a numeric ID, a
  // non-digit ID, a path-like ID, an empty ID, a 21-digit ID, a user agent with a newline, and a
  // 2000-character user agent.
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
  // A missing file is a failure too, not an empty identity.
  EXPECT_FALSE(loadIdentity(dir.path())) << "no file";
  for (const auto& text : cases) {
    // Each case overwrites the same file, so every load reads only that case's text.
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
  // An extra key is ignored, and an empty or absent user_agent loads as an empty string.
  for (const auto& [text, device] : loaded) {
    writeFile(dir / "device.json", text);
    EXPECT_EQ(loadIdentity(dir.path()).value_or(DeviceIdentity{}), device) << text;
  }
}

TEST(DeviceIdentity, NotSavedInAFile) {
  TempDir dir;
  writeFile(dir / "file", "");
  // The target is a regular file, so saveIdentity can neither use it as a folder nor create one
  // there.
  EXPECT_FALSE(saveIdentity(dir / "file", DeviceIdentity{"1700000000123456789", kUserAgent}));
}

TEST(DeviceIdentity, NotSavedInAnotherUsersFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no owner check: the folder is made inside the user's own, closed to others by its access";
#else
  // Only root can hand a folder to another user, so the test skips for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir dir;
  fs::create_directories(dir / "foreign");
  // The folder's owner and group become 65534 instead of the test's own user.
  ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(saveIdentity(dir / "foreign", DeviceIdentity{"1700000000123456789", kUserAgent}));
  // The refusal must come before any file is written.
  EXPECT_FALSE(fs::exists(dir / "foreign" / "device.json"));
#endif
}
