#include "platform/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using platform::Process;

namespace {

// Waits for `file` to hold a line and returns it.
std::string waitForLine(const std::filesystem::path& file) {
  std::string line;
  waitUntil([&] {
    std::ifstream in(file);
    return std::getline(in, line) && !line.empty();
  }, 20s);
  return line;
}

}  // namespace

TEST(Process, ExitedChildIsReapedAndNoLongerKillable) {
  auto started = Process::start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(started) << started.error().detail;
  auto& child = *started;
  ASSERT_TRUE(child->waitExited(20s));
  ASSERT_TRUE(child->waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*child->waitStatus()) && WEXITSTATUS(*child->waitStatus()) == 3);
  // Reaped already: no zombie is left for anyone to collect.
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(child->kill());
  EXPECT_FALSE(child->killGroup());
}

TEST(Process, KillEndsTheChild) {
  auto child = Process::start("/bin/sleep", {"300"});
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->waitExited(100ms));
  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->waitExited(20s));
  EXPECT_TRUE(WIFSIGNALED(*(*child)->waitStatus()) && WTERMSIG(*(*child)->waitStatus()) == SIGKILL);
}

TEST(Process, KillGroupReachesHelpersOfASessionLeader) {
  TempDir dir;
  auto script = "sleep 300 & echo $! > " + (dir / "helper").string() + "; wait";
  auto leader = Process::start("/bin/sh", {"-c", script});
  ASSERT_TRUE(leader);
  pid_t helper = std::stoi(waitForLine(dir / "helper"));
  ASSERT_FALSE(processGone(helper));

  ASSERT_TRUE((*leader)->killGroup());
  EXPECT_TRUE((*leader)->waitExited(20s));
  EXPECT_TRUE(waitUntil([&] { return processGone(helper); }, 20s));

  // Without a session of its own the child shares our group, which must never be signalled.
  platform::SpawnOptions sameGroup;
  sameGroup.newSession = false;
  auto shared = Process::start("/bin/sleep", {"300"}, sameGroup);
  ASSERT_TRUE(shared);
  EXPECT_FALSE((*shared)->killGroup());
  ASSERT_TRUE((*shared)->kill());
  EXPECT_TRUE((*shared)->waitExited(20s));
}

TEST(Process, StartFailureIsAnErrorWithTheReason) {
  TempDir dir;
  writeFile(dir / "plain", "");
  for (const auto& program : {(dir / "missing").string(), (dir / "plain").string(), dir.path().string()}) {
    auto started = Process::start(program, {});
    ASSERT_FALSE(started) << program;
    EXPECT_NE(started.error().detail.find(program), std::string::npos) << started.error().detail;
  }
}

TEST(Process, WorkingDirectoryAndStandardStreams) {
  TempDir dir;
  auto out = dir / "out";
  platform::SpawnOptions options;
  options.workingDir = dir.path();
  auto child = Process::start("/bin/sh", {"-c", "pwd > " + out.string() + "; readlink /proc/self/fd/0 /proc/self/fd/2 >> " + out.string()},
                              options);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->waitExited(20s));
  EXPECT_EQ(readFile(out), dir.path().string() + "\n/dev/null\n/dev/null\n");
}

TEST(Process, EnvironmentOverridesReplaceInheritedVariables) {
  TempDir dir;
  ScopedEnv kept("CORVANE_TEST_KEPT", "kept");
  ScopedEnv replaced("CORVANE_TEST_REPLACED", "old");
  platform::SpawnOptions options;
  options.environment = {{"CORVANE_TEST_REPLACED", "new value"}, {"CORVANE_TEST_ADDED", "a=b"}};
  auto out = dir / "env";
  auto child = Process::start("/bin/sh", {"-c", "env | grep ^CORVANE_TEST_ | sort > " + out.string()}, options);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->waitExited(20s));
  EXPECT_EQ(readFile(out), "CORVANE_TEST_ADDED=a=b\nCORVANE_TEST_KEPT=kept\nCORVANE_TEST_REPLACED=new value\n");
}

// Found by a whole argument of their command line: the process, the helpers in the group it
// leads, and nothing else, not even a process whose argument merely starts the same way.
TEST(Process, KillProcessesWithArgumentReachesTheirGroupsAndNothingElse) {
  TempDir dir;
  const std::string mark = "--user-data-dir=" + (dir / "P").string();
  auto helperOf = [&](const std::string& name, const std::string& arg, bool newSession) {
    platform::SpawnOptions options;
    options.newSession = newSession;
    auto script = "sleep 300 & echo $! > " + (dir / name).string() + "; wait";
    auto started = Process::start("/bin/sh", {"-c", script, "sh", arg}, options);
    EXPECT_TRUE(started);
    return std::make_pair(*started, static_cast<pid_t>(std::stoi(waitForLine(dir / name))));
  };
  auto [leader, leaderHelper] = helperOf("a", mark, true);
  auto [second, secondHelper] = helperOf("b", "--other=1", true);  // a second mark below
  auto [prefix, prefixHelper] = helperOf("c", mark + "0", true);
  // Sharing this test's process group: killed alone, never its group.
  auto [member, memberHelper] = helperOf("d", mark, false);

  EXPECT_EQ(platform::killProcessesWithArgument({mark, "--other=1"}, 20s), 5u);
  EXPECT_TRUE(leader->waitExited(20s));
  EXPECT_TRUE(second->waitExited(20s));
  EXPECT_TRUE(member->waitExited(20s));
  EXPECT_TRUE(waitUntil([&] { return processGone(leaderHelper) && processGone(secondHelper); }, 20s));
  EXPECT_FALSE(prefix->hasExited());
  EXPECT_FALSE(processGone(prefixHelper));
  EXPECT_FALSE(processGone(memberHelper)) << "a helper outside the found process's own group";

  EXPECT_EQ(platform::killProcessesWithArgument({mark}, 20s), 0u);
  ASSERT_TRUE(prefix->killGroup());
  ::kill(memberHelper, SIGKILL);
}
