/*
 * Tests how the local proxy's port is kept between runs. loadKeptPort reads the "local_port" file
 * in a folder and yields 0 unless the text is a plain decimal port from 1 to 65535, with blanks
 * allowed around it. keepPort writes that file with owner-only permissions. App startup listens on
 * the kept port when it can, and otherwise on a port the system picks, which it then keeps in its
 * place.
 */
#include "app/kept_port.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_server.hpp"
#include "proxy_client.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(KeptPort, OnlyAPortIsTaken) {
  TempDir dir;
  EXPECT_EQ(loadKeptPort(dir.path()), 0) << "nothing kept";
  // Each case pairs the file's text with the port expected back, and 0 marks a refusal: "0"
  // itself, out-of-range values, signs, hex, trailing text and an embedded NUL all read back as 0.
  const std::pair<std::string, uint16_t> cases[] = {
      {"8080\n", 8080}, {" 8080 ", 8080}, {"65535", 65535}, {"1", 1},
      {"", 0}, {"\n", 0}, {"abc", 0}, {"0", 0}, {"65536", 0}, {"99999999999999999999", 0},
      {"-1", 0}, {"+80", 0}, {"80 80", 0}, {"8080x", 0}, {"0x50", 0}, {std::string("80\0", 3), 0},
  };
  for (const auto& [text, port] : cases) {
    writeFile(dir / "local_port", text);
    EXPECT_EQ(loadKeptPort(dir.path()), port) << '"' << text << '"';
  }
}

TEST(KeptPort, KeptPrivately) {
  TempDir dir;
  // With the mask at 0, the permissions checked below can only come from keepPort's own choice,
  // since no process mask strips group or other bits.
  mode_t oldMask = ::umask(0);
  auto kept = keepPort(dir / "corvane", 4321);
  ::umask(oldMask);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(fs::status(dir / "corvane").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "corvane" / "local_port").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(loadKeptPort(dir / "corvane"), 4321);
}

// The next run listens where the previous one did, so a browser it left open keeps working; a
// port that is taken meanwhile gives way to one the system chooses, which is then kept.
TEST(KeptPort, TheNextStartReusesThePortElseTheSystemChooses) {
  TempDir config;
  ScopedEnv configHome("XDG_CONFIG_HOME", config.path().string());
  const fs::path folder = config / "corvane";

  uint16_t first = 0;
  {
    // The scope ends this App before the next one starts, so the kept port is free again for
    // `again`.
    App app;
    app.startup(nullptr);
    ASSERT_NE(app.localProxy(), nullptr);
    first = portOf(app.GetBrowserProxyStatus().LocalAddr);
    EXPECT_EQ(loadKeptPort(folder), first);
    app.shutdown(nullptr);
  }

  App again;
  again.startup(nullptr);
  ASSERT_NE(again.localProxy(), nullptr);
  EXPECT_EQ(portOf(again.GetBrowserProxyStatus().LocalAddr), first);
  EXPECT_EQ(loadKeptPort(folder), first);

  // `again` still holds the kept port.
  App other;
  // `again` is still listening on the kept port, so this start must fall back, and the fallback
  // then replaces the kept port.
  other.startup(nullptr);
  ASSERT_NE(other.localProxy(), nullptr);
  uint16_t fallback = portOf(other.GetBrowserProxyStatus().LocalAddr);
  EXPECT_NE(fallback, first);
  EXPECT_TRUE(canConnect(fallback));
  EXPECT_EQ(loadKeptPort(folder), fallback);
}
