// The Windows layer against the real system (under Wine in CI): processes and their command
// lines, Job objects, files and folders with Korean names, the lock across processes, and the
// search path.
#include <windows.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/fresh_file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "update/version_windows.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using platform::Process;
namespace fs = std::filesystem;

namespace {

const fs::path kChildHost = fs::path(CORVANE_TEST_HOSTS_DIR) / "child_host.exe";

std::string utf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path korean(const char8_t* name) { return fs::path(name); }

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string waitForLine(const fs::path& file) {
  std::string line;
  waitUntil([&] {
    std::ifstream in(file);
    return std::getline(in, line) && !line.empty();
  }, 20s);
  return line;
}

}  // namespace

// Each argument reaches the child whole, as its C runtime and CommandLineToArgvW read them back,
// in a working folder with a Korean name, with the standard streams on NUL and the environment
// overrides over the inherited variables.
TEST(Win32Process, ArgumentsFolderStreamsAndEnvironmentReachTheChild) {
  TempDir dir;
  fs::path work = dir.path() / korean(u8"작업 폴더");
  fs::create_directories(work);
  fs::path report = work / "report.txt";
  const std::vector<std::string> tricky = {
      "plain", "two words", "", "quote\"inside", "back\\slash", "trailing\\", "trailing space\\",
      "\\\\server\\share\\", "ends in quote\\\"", "탭\t과 한국어", "--user-data-dir=" + utf8(work / "P")};
  std::vector<std::string> args = {"report", utf8(report)};
  args.insert(args.end(), tricky.begin(), tricky.end());
  ScopedEnv kept("CORVANE_TEST_KEPT", "kept");
  ScopedEnv replaced("CORVANE_TEST_REPLACED", "old");
  platform::SpawnOptions options;
  options.workingDir = work;
  options.environment = {{"corvane_test_replaced", "new value"}, {"CORVANE_TEST_ADDED", "a=b"}};

  auto child = Process::start(utf8(kChildHost), args, options);
  ASSERT_TRUE(child) << child.error().detail;
  ASSERT_TRUE((*child)->waitExited(20s));
  EXPECT_EQ((*child)->waitStatus(), 0);

  std::vector<std::string> expected;
  for (const auto& arg : tricky) expected.push_back("arg " + arg);
  expected.push_back("cwd " + utf8(work));
  expected.push_back("stdio char char char");
  expected.push_back("env CORVANE_TEST_KEPT=kept");
  expected.push_back("env CORVANE_TEST_REPLACED=new value");
  expected.push_back("env CORVANE_TEST_ADDED=a=b");
  EXPECT_EQ(lines(report), expected);
}

TEST(Win32Process, ExitCodeKillAndFailures) {
  auto exited = Process::start(utf8(kChildHost), {"exit", "3"});
  ASSERT_TRUE(exited) << exited.error().detail;
  ASSERT_TRUE((*exited)->waitExited(20s));
  EXPECT_EQ((*exited)->waitStatus(), 3);
  EXPECT_FALSE((*exited)->kill());
  EXPECT_FALSE((*exited)->killGroup());

  auto sleeping = Process::start(utf8(kChildHost), {"sleep"});
  ASSERT_TRUE(sleeping);
  EXPECT_FALSE((*sleeping)->waitExited(100ms));
  ASSERT_TRUE((*sleeping)->kill());
  EXPECT_TRUE((*sleeping)->waitExited(20s));

  TempDir dir;
  writeFile(dir / "plain.exe", "not a program");
  struct Case {
    fs::path program;
    std::errc code;
  } cases[] = {{dir / "missing.exe", std::errc::no_such_file_or_directory},
               {dir / "plain.exe", std::errc::executable_format_error}};
  for (const auto& c : cases) {
    auto started = Process::start(utf8(c.program), {});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().code, c.code) << started.error().detail;
    EXPECT_NE(started.error().detail.find("start " + utf8(c.program)), std::string::npos) << started.error().detail;
  }
}

// A child started in a session of its own is in a Job object: ending the group ends what it
// started too. Without one there is no group to end.
TEST(Win32Process, KillGroupEndsTheJobWithItsGrandchildren) {
  TempDir dir;
  auto leader = Process::start(utf8(kChildHost), {"spawn", utf8(dir / "grandchild")});
  ASSERT_TRUE(leader) << leader.error().detail;
  pid_t grandchild = std::stoi(waitForLine(dir / "grandchild"));
  ASSERT_FALSE(processGone(grandchild));

  ASSERT_TRUE((*leader)->killGroup());
  EXPECT_TRUE((*leader)->waitExited(20s));
  EXPECT_TRUE(waitUntil([&] { return processGone(grandchild); }, 20s));

  platform::SpawnOptions sameGroup;
  sameGroup.newSession = false;
  auto shared = Process::start(utf8(kChildHost), {"sleep"}, sameGroup);
  ASSERT_TRUE(shared);
  EXPECT_FALSE((*shared)->killGroup());
  ASSERT_TRUE((*shared)->kill());
}

// Found by a whole argument of their command line among the user's processes, with the processes
// they started; a process whose argument merely starts the same way stays.
TEST(Win32Process, KillProcessesWithArgumentReachesTheirChildrenAndNothingElse) {
  TempDir dir;
  const std::string mark = "--user-data-dir=" + utf8(dir.path() / korean(u8"프로필"));
  platform::SpawnOptions plain;
  plain.newSession = false;  // found by the command line, not through a Job of ours
  auto withChild = Process::start(utf8(kChildHost), {"spawn", utf8(dir / "grandchild"), mark}, plain);
  auto other = Process::start(utf8(kChildHost), {"sleep", "--other=1"}, plain);
  auto prefix = Process::start(utf8(kChildHost), {"sleep", mark + "0"}, plain);
  ASSERT_TRUE(withChild && other && prefix);
  pid_t grandchild = std::stoi(waitForLine(dir / "grandchild"));

  // Three at least: Wine gives console programs a console host process of their own, a child too.
  EXPECT_GE(platform::killProcessesWithArgument({mark, "--other=1"}, 20s), 3u);
  EXPECT_TRUE((*withChild)->waitExited(20s));
  EXPECT_TRUE((*other)->waitExited(20s));
  EXPECT_TRUE(waitUntil([&] { return processGone(grandchild); }, 20s));
  EXPECT_FALSE((*prefix)->hasExited());

  EXPECT_EQ(platform::killProcessesWithArgument({mark}, 20s), 0u);
  ASSERT_TRUE((*prefix)->kill());
}

TEST(Win32Files, KoreanNamesReplaceReadAndFreshFiles) {
  TempDir dir;
  fs::path folder = dir.path() / korean(u8"설정 폴더") / korean(u8"하위");
  ASSERT_TRUE(platform::makePrivateDirectory(folder));
  ASSERT_TRUE(platform::checkOwnDirectory(folder));
  fs::path file = folder / korean(u8"사용자.json");

  ASSERT_TRUE(platform::replaceFile(file, "첫 번째", 0600));
  ASSERT_TRUE(platform::replaceFile(file, "두 번째", 0600));
  EXPECT_EQ(platform::readWholeFile(file).value_or(""), "두 번째");
  // Windows refuses to replace a file a reader has open; the replacement waits for a brief one.
  {
    HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread closer([reader] {
      std::this_thread::sleep_for(200ms);
      CloseHandle(reader);
    });
    EXPECT_TRUE(platform::replaceFile(file, "세 번째", 0600));
    closer.join();
  }
  EXPECT_EQ(platform::readWholeFile(file).value_or(""), "세 번째");

  // What a killed replacement left beside the file goes; other names stay.
  writeFile(folder / korean(u8".사용자.json.abc123"), "stale");
  writeFile(folder / korean(u8".사용자.json.keep"), "other");
  platform::removeStaleTemporaries(file);
  EXPECT_FALSE(fs::exists(folder / korean(u8".사용자.json.abc123")));
  EXPECT_TRUE(fs::exists(folder / korean(u8".사용자.json.keep")));

  fs::path fresh = folder / korean(u8"업데이트.exe");
  writeFile(fresh, "old and longer");
  ASSERT_TRUE(platform::writeFreshFile(fresh, "new", 0666));
  EXPECT_EQ(readFile(fresh), "new");
}

TEST(Win32Files, FailuresCarryTheSystemsCodeAndTheCall) {
  TempDir dir;
  const fs::path missing = dir / "missing", file = dir / "file", tree = dir / "tree";
  writeFile(file, "x");
  fs::create_directories(tree / "inside");
  auto errorOf = [](auto result) { return result ? Error{} : result.error(); };
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::errc code;
    std::string detailStart;
  } cases[] = {
      {"read a missing file", [&] { return errorOf(platform::readWholeFile(missing)); },
       std::errc::no_such_file_or_directory, "open " + utf8(missing)},
      {"read a directory", [&] { return errorOf(platform::readWholeFile(tree)); }, std::errc::is_a_directory,
       "read " + utf8(tree)},
      {"replace in a missing directory", [&] { return errorOf(platform::replaceFile(missing / "f", "x", 0600)); },
       std::errc::no_such_file_or_directory, "create temporary file for " + utf8(missing / "f")},
      {"fresh file in a missing directory", [&] { return errorOf(platform::writeFreshFile(missing / "f", "x", 0600)); },
       std::errc::no_such_file_or_directory, "open " + utf8(missing / "f")},
      {"fresh file over a directory", [&] { return errorOf(platform::writeFreshFile(tree, "x", 0600)); },
       std::errc::is_a_directory, "remove " + utf8(tree)},
      {"directories below a file", [&] { return errorOf(platform::makeDirectories(file / "sub", fs::perms::owner_all)); },
       std::errc::not_a_directory, "mkdir "},
      {"own directory that is a file", [&] { return errorOf(platform::checkOwnDirectory(file)); },
       std::errc::not_a_directory, utf8(file) + " is not a directory"},
  };
  for (const auto& c : cases) {
    Error error = c.run();
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.detail;
    EXPECT_TRUE(error.detail.starts_with(c.detailStart)) << c.name << ": " << error.detail;
  }
}

// The lock excludes another process until that process has gone.
TEST(Win32Files, LockHeldByAnotherProcessWaitsForIt) {
  TempDir dir;
  fs::path lockFile = dir.path() / korean(u8"목록.json.lock");
  auto holder = Process::start(utf8(kChildHost), {"lock", utf8(lockFile), utf8(dir / "ready")});
  ASSERT_TRUE(holder) << holder.error().detail;
  ASSERT_EQ(waitForLine(dir / "ready"), "locked");

  auto waiting = std::async(std::launch::async, [&] { return platform::FileLock::acquire(lockFile).has_value(); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "the lock was taken while another process held it";
  ASSERT_TRUE((*holder)->kill());
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(Win32Paths, FoldersAndTheSearchPath) {
  // The suites run with LOCALAPPDATA pointing at a folder of their own.
  const char* appData = std::getenv("LOCALAPPDATA");
  ASSERT_NE(appData, nullptr);
  EXPECT_EQ(platform::configFolder(), fs::path(appData) / "Corvane");
  EXPECT_EQ(platform::dataFileFolder(), platform::configFolder());

  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "test_win32_platform.exe");
  EXPECT_TRUE(self->is_absolute());

  // Found with PATHEXT's extensions, in any letter case, and as given with a folder.
  std::string cmd = platform::lookPath("CMD");
  EXPECT_TRUE(fs::path(cmd).is_absolute()) << cmd;
  EXPECT_EQ(fs::path(cmd).stem().string().size(), 3u) << cmd;
  EXPECT_EQ(platform::lookPath(utf8(kChildHost)), utf8(kChildHost));
  EXPECT_EQ(platform::lookPath("corvane-no-such-program"), "");
}

// version.dll reads the resource that windres built into the program, also at a Korean path.
TEST(Win32Version, VersionDllReadsTheBuiltProgram) {
  TempDir dir;
  fs::path copy = dir.path() / korean(u8"버전") / "child_host.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kChildHost, copy);
  const std::string expected = CORVANE_PROJECT_VERSION;
  EXPECT_EQ(getFileVersionInfo(utf8(kChildHost)), expected);
  EXPECT_EQ(getFileVersionInfo(utf8(copy)), expected);
  EXPECT_EQ(getRunningAppVersion(), expected);
  EXPECT_EQ(getFileVersionInfo(utf8(dir / "missing.exe")), "1.0.0");
}
