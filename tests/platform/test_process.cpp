#include "platform/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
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

// Found by a whole argument of their command line: the process, and below it the processes that
// run its executable, through a line of them; a program of another executable started anywhere
// below stays, and so does everything of a process whose argument merely starts the same way. The
// process group plays no part.
TEST(Process, KillProcessesWithArgumentEndsTheirOwnExecutablesBelowThem) {
  TempDir dir;
  const std::string mark = "--user-data-dir=" + (dir / "P").string();
  // A shell carrying `arg` that starts another shell (same executable, no mark), which starts a
  // sleep (another executable), and a sleep of its own; the PIDs go to files named after `name`.
  auto tree = [&](const std::string& name, const std::string& arg, bool newSession) {
    platform::SpawnOptions options;
    options.newSession = newSession;
    const std::string file = (dir / name).string();
    auto script = "/bin/sh -c 'sleep 301 & echo $! > " + file + ".inner; wait' & echo $! > " + file +
                  ".shell; sleep 300 & echo $! > " + file + ".sleep; wait";
    auto started = Process::start("/bin/sh", {"-c", script, "sh", arg}, options);
    EXPECT_TRUE(started);
    struct Tree {
      std::shared_ptr<Process> root;
      pid_t shell, inner, sleep;
    };
    auto pid = [&](const char* suffix) { return static_cast<pid_t>(std::stoi(waitForLine(file + suffix))); };
    Tree t{*started, pid(".shell"), pid(".inner"), pid(".sleep")};
    // A forked shell carries the mark until it has become the sleep.
    for (pid_t sleeper : {t.inner, t.sleep}) {
      EXPECT_TRUE(waitUntil([&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(sleeper) + "/exe", ec).filename() == "sleep";
      }, 20s));
    }
    return t;
  };
  auto marked = tree("a", mark, true);
  auto second = tree("b", "--other=1", true);
  auto prefix = tree("c", mark + "0", true);
  auto member = tree("d", mark, false);  // shares this test's process group

  // Each marked tree: its root and the shell below it.
  EXPECT_EQ(platform::killProcessesWithArgument({mark, "--other=1"}, 20s), 6u);
  for (const auto* t : {&marked, &second, &member}) {
    EXPECT_TRUE(t->root->waitExited(20s));
    EXPECT_TRUE(waitUntil([&] { return processGone(t->shell); }, 20s)) << "a helper of the same executable";
    EXPECT_FALSE(processGone(t->inner)) << "another program started below a helper";
    EXPECT_FALSE(processGone(t->sleep)) << "another program started by the process found";
  }
  EXPECT_FALSE(prefix.root->hasExited());
  EXPECT_FALSE(processGone(prefix.shell));

  EXPECT_EQ(platform::killProcessesWithArgument({mark}, 20s), 0u);
  ASSERT_TRUE(prefix.root->killGroup());
  for (const auto* t : {&marked, &second, &prefix, &member}) {
    for (pid_t pid : {t->shell, t->inner, t->sleep}) ::kill(pid, SIGKILL);
  }
}

TEST(Process, RunForOutputCollectsTheOutputOfAProgramThatEnds) {
  TempDir dir;
  auto run = [](const std::string& script, std::chrono::milliseconds limit = 20s, size_t cap = 1 << 16) {
    return platform::runForOutput("/bin/sh", {"-c", script}, limit, cap);
  };
  EXPECT_EQ(run("echo one; echo two >&2; echo three").value_or("<failed>"), "one\nthree\n");
  EXPECT_EQ(run("head -c 100000 /dev/zero | tr '\\0' x", 20s, 10).value_or("<failed>"), "xxxxxxxxxx");
  EXPECT_FALSE(run("echo partial; exit 3"));
  EXPECT_FALSE(platform::runForOutput((dir / "missing").string(), {}, 20s, 100));

  // One that does not end in time is killed with what it started, whether it holds its output
  // open or not.
  for (const std::string& hold : {std::string(), std::string("exec >/dev/null; ")}) {
    const auto pidFile = dir / "helper";
    std::filesystem::remove(pidFile);
    auto begun = std::chrono::steady_clock::now();
    auto hung = run(hold + "sleep 300 & echo $! > " + pidFile.string() + "; wait", 500ms);
    EXPECT_FALSE(hung) << hold;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << hold;
    pid_t helper = static_cast<pid_t>(std::stoi(waitForLine(pidFile)));
    EXPECT_TRUE(waitUntil([&] { return processGone(helper); }, 20s)) << hold;
  }
}
