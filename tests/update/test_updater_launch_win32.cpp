// The Windows updater's hand-off: the script and its launcher written to the temporary folder and
// wscript.exe started on the launcher, here a stand-in found first on the search path that records
// its arguments (under Wine there is no Windows Script Host to run the files).
#include <gtest/gtest.h>

#include <fstream>

#include "processes.hpp"
#include "temp_dir.hpp"
#include "update/update_errors.hpp"
#include "update/updater_launch.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// In C++20, u8string holds char8_t, which does not convert to std::string implicitly. Copying the
// code units yields the same UTF-8 bytes, so the Hangul folder name keeps its bytes in the updater
// values.
std::string utf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TEST(WindowsUpdater, WritesBothFilesAndStartsWscriptOnTheLauncher) {
  TempDir dir;
  // A non-ASCII folder name with a space checks that paths keep their characters through writing
  // the files and quoting them in the launcher.
  fs::path temp = dir.path() / fs::path(u8"임시 폴더");
  fs::path bin = dir.path() / "bin";
  fs::create_directories(temp);
  fs::create_directories(bin);
  // child_host.exe is copied in as wscript.exe, in a folder placed first on PATH (joined with
  // ';'), so the updater's search finds it before any other. The test then reads the arguments it
  // recorded in wscript-args.txt.
  fs::copy_file(fs::path(CORVANE_TEST_HOSTS_DIR) / "child_host.exe", bin / "wscript.exe");
  const char* oldPath = std::getenv("PATH");
  ScopedEnv path("PATH", utf8(bin) + ";" + (oldPath ? oldPath : ""));

  UpdateInstall install{.values = {.tempLog = utf8(temp / "corvane_update.log"),
                                   .runLog = "C:\\Program Files\\Corvane\\corvane_update.log",
                                   .pid = 4242,
                                   .download = utf8(temp / "Corvane_update.exe"),
                                   .executable = "C:\\Program Files\\Corvane\\Corvane.exe",
                                   .runDir = "C:\\Program Files\\Corvane"},
                        .tempDir = temp};
  ASSERT_TRUE(startUpdater(install));

  std::string script = readFile(temp / "corvane_update.ps1");
  ASSERT_GE(script.size(), 3u);
  EXPECT_EQ(script.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(script.find("$targetPid = 4242"), std::string::npos);
  std::string launcher = readFile(temp / "corvane_update.vbs");
  EXPECT_EQ(launcher, "Set WshShell = CreateObject(\"WScript.Shell\")\r\n"
                      "WshShell.Run \"powershell.exe -NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File \"\"" +
                          utf8(temp / "corvane_update.ps1") + "\"\"\", 0, False\r\n");
  fs::path recorded = bin / "wscript-args.txt";
  // The child runs on its own, so poll for up to 20 s until the record exists and has content.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(recorded) && !readFile(recorded).empty(); }, 20s));
  // One argument per line: both switches, then the launcher path.
  EXPECT_EQ(readFile(recorded), "//B\n//NoLogo\n" + utf8(temp / "corvane_update.vbs") + "\n");
}

TEST(WindowsUpdater, NoScriptHostIsAStartFailure) {
  TempDir dir;
  // PATH names a folder that was never created, so no wscript.exe can be found.
  ScopedEnv path("PATH", utf8(dir.path() / "empty"));
  UpdateInstall install{.values = {.pid = 1}, .tempDir = dir.path()};
  auto started = startUpdater(install);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, UpdateErrc::updaterStartFailed);
  // The launcher exists even though the start failed, so the files are written before the start is
  // attempted.
  EXPECT_TRUE(std::filesystem::exists(dir / "corvane_update.vbs"));
}
